#!/usr/bin/env python3
"""Floods upload-server with handshakes it refuses while its standard output is a pipe that
nobody reads, then checks whether it still accepts a real handshake and how fast SIGTERM stops it.

  python3 bench/refusal_flood.py SERVER_BINARY [--seconds 5] [--shape empty|control_engine] [-q]

Prints: datagrams sent, handshakes the server refused (its own count, read from its last line
after the pipe is drained), refusals per second, ERROR replies and their size against the
request's, whether a real handshake was answered after the flood, and the time SIGTERM took.
"""
import argparse
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum((data[i] << 8) | data[i + 1] for i in range(0, len(data), 2))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def packet(flags: int, payload: bytes = b"", seq: int = 0, ack: int = 0) -> bytes:
    header = seq.to_bytes(2, "big") + ack.to_bytes(2, "big") + len(payload).to_bytes(2, "big")
    header += bytes([flags])
    cs = checksum(header + b"\0\0" + payload)
    return header + cs.to_bytes(2, "big") + payload


HANDSHAKE, ACK, ERROR = 0x08, 0x02, 0x10


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--shape", default="empty", choices=["empty", "control_engine"])
    ap.add_argument("-q", action="store_true")
    args = ap.parse_args()

    request = packet(HANDSHAKE) if args.shape == "empty" else packet(
        HANDSHAKE, b"UPLOAD|x|" + b"\x1b" * 300)
    with tempfile.TemporaryDirectory() as tmp:
        port_file = os.path.join(tmp, "port")
        cmd = [args.server, "-p", "0", "-d", os.path.join(tmp, "up")]
        has_port_file = b"--port-file" in subprocess.run([args.server, "-h"], capture_output=True).stdout
        if has_port_file:
            cmd += ["--port-file", port_file]
        if args.q:
            cmd.append("-q")
        server = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if has_port_file:
            while not (os.path.exists(port_file) and open(port_file).read().endswith("\n")):
                time.sleep(0.01)
            port = int(open(port_file).read())
        else:
            line = server.stdout.readline().decode()
            port = int(line.rsplit(":", 1)[1])
        addr = ("127.0.0.1", port)

        flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        flood.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        replies = []
        stop = threading.Event()

        def receive():
            flood.settimeout(0.2)
            while not stop.is_set():
                try:
                    data = flood.recv(65536)
                except socket.timeout:
                    continue
                if len(data) >= 9 and data[6] & ERROR:
                    replies.append(len(data))

        receiver = threading.Thread(target=receive)
        receiver.start()
        sent = 0
        start = time.monotonic()
        while time.monotonic() - start < args.seconds:
            for _ in range(100):
                try:
                    flood.sendto(request, addr)
                    sent += 1
                except OSError:
                    pass
        flood_time = time.monotonic() - start

        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.settimeout(2.0)
        answered = False
        try:
            probe.sendto(packet(HANDSHAKE, b"UPLOAD|probe.bin|sr"), addr)
            answered = bool(probe.recv(65536)[6] & ACK)
        except socket.timeout:
            pass
        time.sleep(0.5)
        stop.set()
        receiver.join()

        t0 = time.monotonic()
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=5.0)
            stop_time = f"{time.monotonic() - t0:.3f} s"
        except subprocess.TimeoutExpired:
            stop_time = "not within 5 s"
        # Drain whatever the server wrote, so that it can end, and read its count.
        out = b""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            r, _, _ = select.select([server.stdout], [], [], 0.5)
            if r:
                chunk = os.read(server.stdout.fileno(), 1 << 20)
                if not chunk:
                    break
                out += chunk
            elif server.poll() is not None:
                break
        server.wait()
        m = re.search(rb"(\d+) handshakes rechazados", out)
        refused = int(m.group(1)) if m else None
        print(f"shape {args.shape}: request {len(request)} bytes, sent {sent} in {flood_time:.2f} s")
        if refused is not None:
            print(f"refused by the server: {refused} ({refused / flood_time:.0f}/s)")
        else:
            print("refused by the server: no summary line")
        if replies:
            print(f"ERROR replies: {len(replies)}, largest {max(replies)} bytes, "
                  f"ratio {max(replies) / len(request):.2f} (payloads), "
                  f"{(max(replies) + 28) / (len(request) + 28):.2f} (with IP+UDP headers); "
                  f"reply bytes / request bytes {sum(replies) / (sent * len(request)):.4f}")
        else:
            print("ERROR replies: 0")
        print(f"log output: {len(out)} bytes; probe handshake answered after the flood: {answered}")
        print(f"SIGTERM to exit: {stop_time}")


if __name__ == "__main__":
    main()
