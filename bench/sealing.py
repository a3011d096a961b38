#!/usr/bin/env python3
"""Sealed against plain uploads, side by side: the same file, to the same server, alternating
sealed and plain (-U), on loopback and through impair's model of a 50 ms, 100 Mbit/s path with a
50 ms drop-tail queue. Prints, per row and mode, the median and the spread of the wall time, the
rate, and the client's and the server's processor time per GB.

    python3 bench/sealing.py [--build build/default] [--reps 3] [--loopback-mb 200] [--path-mb 50]
                             [--rows loopback,path]

Given --build more than once (`--build /tmp/main/build/default --build build/default`), it
compares the builds side by side in one run: each build's client uploads to its own build's
server, and their runs alternate rep by rep, so that the machine's noise falls on all of them.
"""
import argparse
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    """The user and system time of `pid` so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def start(argv, port_line):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in proc.stdout:
        m = re.search(port_line, line)
        if m:
            # What it writes from now on is read and dropped, so that it never blocks on a pipe.
            threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
            return proc, int(m.group(1))
    raise RuntimeError(f"{argv[0]} did not start")


def upload(build, port, src, name, plain):
    argv = [f"{build}/upload/upload", "-q", "-r", "sr", "-p", str(port), "-s", src, "-n", name]
    if plain:
        argv.append("-U")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    done = subprocess.run(argv, capture_output=True, text=True)
    status = done.returncode
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if status != 0:
        raise RuntimeError(f"upload failed with status {status}: {done.stdout}{done.stderr}")
    return wall, cpu


def row(label, targets, src, size, reps):
    """`targets`: (build, server, port) for each build compared; their runs alternate."""
    results = [{True: [], False: []} for _ in targets]
    for rep in range(reps):
        for k, (build, server, port) in enumerate(targets):
            for plain in (False, True):
                slug = re.sub(r"[^a-z0-9]+", "-", label.lower())
                name = f"{slug}-{rep}-{'plain' if plain else 'sealed'}.bin"
                s0 = cpu_of(server.pid)
                wall, client_cpu = upload(build, port, src, name, plain)
                time.sleep(0.2)  # the server's last lines and its rename
                server_cpu = cpu_of(server.pid) - s0
                results[k][plain].append((wall, client_cpu, server_cpu))
    gb = size / 1e9
    for k, (build, _, _) in enumerate(targets):
        shown = label if len(targets) == 1 else f"{label}, {build}"
        for plain in (False, True):
            walls = [r[0] for r in results[k][plain]]
            rates = [size * 8 / w / 1e6 for w in walls]
            c = [r[1] / gb for r in results[k][plain]]
            s = [r[2] / gb for r in results[k][plain]]
            print(f"| {shown} | {'plain (-U)' if plain else 'sealed'} | "
                  f"{statistics.median(walls):.2f} s ({min(walls):.2f}–{max(walls):.2f}) | "
                  f"{statistics.median(rates):.1f} Mbit/s ({min(rates):.1f}–{max(rates):.1f}) | "
                  f"{statistics.median(c):.2f} s/GB ({min(c):.2f}–{max(c):.2f}) | "
                  f"{statistics.median(s):.2f} s/GB ({min(s):.2f}–{max(s):.2f}) |")
        # results[k][True] holds the plain runs, results[k][False] the sealed ones.
        ratio = [results[k][False][i][0] / results[k][True][i][0] for i in range(reps)]
        print(f"|  | sealed ÷ plain time | {statistics.median(ratio):.2f} "
              f"({min(ratio):.2f}–{max(ratio):.2f}) | | | |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append",
                    help="a build directory; given more than once, the builds are compared side "
                         "by side, each client with its own build's server, their runs "
                         "alternating (default: build/default)")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--loopback-mb", type=int, default=200)
    ap.add_argument("--path-mb", type=int, default=50)
    ap.add_argument("--rows", default="loopback,path",
                    help="which rows to run, comma-separated: loopback, path")
    a = ap.parse_args()
    builds = a.build or ["build/default"]
    rows = set(a.rows.split(","))
    if not rows or not rows <= {"loopback", "path"}:
        ap.error("--rows takes loopback, path or both, comma-separated")
    with tempfile.TemporaryDirectory() as tmp:
        servers = []
        try:
            for k, build in enumerate(builds):
                servers.append(start([f"{build}/server/upload-server", "-p", "0", "-d",
                                      f"{tmp}/up-{k}"], r"Escuchando en 127\.0\.0\.1:(\d+)"))
            print("| path | mode | time, median (spread) | rate | client CPU | server CPU |")
            print("|---|---|---|---|---|---|")
            for label, mb, via_path in (("loopback", a.loopback_mb, False),
                                        ("50 ms, 100 Mbit/s", a.path_mb, True)):
                if ("path" if via_path else "loopback") not in rows:
                    continue
                src = f"{tmp}/src-{mb}.bin"
                with open(src, "wb") as f:
                    f.write(os.urandom(mb << 20))
                if not via_path:
                    row(label, [(b, srv, port) for b, (srv, port) in zip(builds, servers)], src,
                        mb << 20, a.reps)
                    continue
                relays = []
                try:
                    for build, (_, port) in zip(builds, servers):
                        relays.append(start(
                            [f"{build}/tools/impair/impair", "-l", "0", "-t",
                             f"127.0.0.1:{port}", "--rate", "100", "--delay-ms", "25",
                             "--queue-ms", "50"],
                            r"escuchando en [\d.]+:(\d+)"))
                    row(label, [(b, srv, relay_port) for b, (srv, _), (_, relay_port)
                                in zip(builds, servers, relays)], src, mb << 20, a.reps)
                finally:
                    for relay, _ in relays:
                        relay.terminate()
                        relay.wait()
        finally:
            for server, _ in servers:
                server.terminate()
                server.wait()


if __name__ == "__main__":
    sys.exit(main())
