#!/usr/bin/env python3
"""Our upload beside one TCP flow on one emulated link, and each alone: `impair --ip` joins two
network namespaces of its own through a path of `--rate` Mbit/s each way, a drop-tail queue of
`--queue-ms` and `--delay-ms` each way, so that iperf3's TCP and our UDP share the bottleneck.
For each TCP congestion control the kernel has (cubic, bbr), per run: iperf3 starts, our upload
starts two seconds later, and the table gives our rate and TCP's mean rate over the seconds
while ours ran; then each alone. Needs root (namespaces) and iperf3.

    sudo python3 bench/neighbour.py [--build build/default] [--runs 3] [--mb 50]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

LINK = ["--rate", "100", "--queue-ms", "50", "--delay-ms", "25", "--seed", "1"]
FAR = "10.77.0.2"
PORT = "9000"
LEAD = 2.0  # seconds TCP runs before our upload starts


def inside(ns, argv):
    return ["ip", "netns", "exec", ns] + argv


def start_link(impair, name):
    proc = subprocess.Popen([impair, "--ip", "--name", name] + LINK, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    for line in proc.stdout:
        if "espacios de red" in line:
            return proc
    raise RuntimeError("impair --ip no arrancó: " + proc.stderr.read())


def upload(build, ns, src, name):
    """Our upload from namespace `ns`: (start, end) on the monotonic clock, and Mbit/s."""
    start = time.monotonic()
    out = subprocess.run(inside(ns, [f"{build}/upload/upload", "-H", FAR, "-p", PORT, "-r", "sr",
                                     "-s", src, "-n", name]),
                         capture_output=True, text=True, check=False)
    end = time.monotonic()
    if out.returncode != 0:
        raise RuntimeError("upload falló: " + out.stdout + out.stderr)
    size = os.path.getsize(src)
    return start, end, size * 8 / (end - start) / 1e6


def tcp(ns, control, seconds):
    """iperf3 from namespace `ns` with `control` for `seconds`: the process, and its start."""
    proc = subprocess.Popen(inside(ns, ["iperf3", "-c", FAR, "-C", control, "-t", str(seconds),
                                        "-i", "1", "-J"]),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return proc, time.monotonic()


def tcp_rates(proc):
    """The receiver-side rate of each one-second interval of iperf3's report, Mbit/s."""
    out, err = proc.communicate(timeout=120)
    report = json.loads(out)
    return [(i["sum"]["start"], i["sum"]["end"], i["sum"]["bits_per_second"] / 1e6)
            for i in report["intervals"]]


def mean_over(intervals, t0, t1):
    """TCP's mean rate over [t0, t1] (seconds from iperf3's start), intervals weighted by overlap."""
    total = weight = 0.0
    for start, end, rate in intervals:
        overlap = max(0.0, min(end, t1) - max(start, t0))
        total += rate * overlap
        weight += overlap
    return total / weight if weight > 0 else 0.0


def spread(values):
    return f"{statistics.median(values):.1f} ({min(values):.1f}–{max(values):.1f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--mb", type=int, default=50)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("neighbour.py necesita root: crea espacios de red")
    # BBR is a module on Debian's kernels: loaded when the machine can.
    try:
        subprocess.run(["modprobe", "tcp_bbr"], capture_output=True, check=False)
    except FileNotFoundError:
        pass
    available = open("/proc/sys/net/ipv4/tcp_available_congestion_control").read().split()
    controls = [c for c in ("cubic", "bbr") if c in available]
    name = f"nb{os.getpid()}"
    impair = f"{args.build}/tools/impair/impair"
    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(args.mb << 20))
        store = os.path.join(tmp, "store")
        os.mkdir(store)
        link = start_link(impair, name)
        near, far = name + "-a", name + "-b"
        server = subprocess.Popen(inside(far, [f"{args.build}/server/upload-server", "-H", FAR,
                                               "-p", PORT, "-d", store, "-q"]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        iperf_server = subprocess.Popen(inside(far, ["iperf3", "-s"]), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        try:
            for run in range(args.runs):
                _, _, alone = upload(args.build, near, src, f"solo-{run}.bin")
                rows.setdefault("upload alone", {}).setdefault("ours", []).append(alone)
                for control in controls:
                    proc, t_start = tcp(near, control, 12)
                    rates = tcp_rates(proc)
                    rows.setdefault(f"TCP {control} alone", {}).setdefault("tcp", []).append(
                        mean_over(rates, 2.0, 12.0))
                    proc, t_start = tcp(near, control, 30)
                    time.sleep(LEAD)
                    start, end, ours = upload(args.build, near, src, f"{control}-{run}.bin")
                    rates = tcp_rates(proc)
                    row = rows.setdefault(f"upload beside TCP {control}", {})
                    row.setdefault("ours", []).append(ours)
                    row.setdefault("tcp", []).append(
                        mean_over(rates, start - t_start, end - t_start))
                    row.setdefault("tcp after", []).append(
                        mean_over(rates, end - t_start, end - t_start + 5.0))
        finally:
            for proc in (iperf_server, server):
                proc.terminate()
                proc.wait(timeout=10)
            link.terminate()
            link.wait(timeout=10)
    print(f"# Beside TCP on one link ({' '.join(LINK)}), {args.mb} MiB, {args.runs} runs")
    print()
    print("| row | ours, Mbit/s | TCP while ours ran, Mbit/s | TCP in the 5 s after, Mbit/s |")
    print("|---|---|---|---|")
    for label, row in rows.items():
        cells = [spread(row[k]) if k in row else "" for k in ("ours", "tcp", "tcp after")]
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()
    print("Median (spread) over the runs; TCP's rates are iperf3's one-second intervals, weighted"
          " by their overlap with the window named.")


if __name__ == "__main__":
    main()
