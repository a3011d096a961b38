#!/usr/bin/env python3
"""Our upload beside one TCP flow on one emulated link, and each alone: `impair --ip` joins two
network namespaces of its own through a path of `--rate` Mbit/s each way, a drop-tail queue of
`--queue-ms` and `--delay-ms` each way, so that iperf3's TCP and our UDP share the bottleneck.
For each TCP congestion control the kernel has (cubic, bbr), per run: iperf3 starts, our upload
starts two seconds later, and the table gives our rate and TCP's mean rate over the seconds
while ours ran; then each alone, and the TCP upload a user would pick instead (curl's PUT to
nginx's WebDAV, whole command, with each control). Then our uploads among themselves: 32 of
5 MiB started together (each one's rate, Jain's index over them, the last over the first, all
together), and a 10 MiB upload started 3 s after a 50 MiB one. Needs root (namespaces), iperf3,
nginx and curl.

    sudo python3 bench/neighbour.py [--build build/default] [--runs 3] [--mb 50] [--loss P]
                                    [--rows tcp,curl,many,late]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

LINK = ["--rate", "100", "--queue-ms", "50", "--delay-ms", "25", "--seed", "1"]
FAR = "10.77.0.2"
PORT = "9000"
LEAD = 2.0  # seconds TCP runs before our upload starts
MANY = 32
MANY_MIB = 5
LATE_START = 3.0
LATE_MIB = 10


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


NGINX_CONF = """daemon off; master_process off; worker_processes 1;
pid {tmp}/nginx.pid; error_log {tmp}/nginx-error.log;
events {{}}
http {{
  access_log off; client_body_temp_path {tmp}/body; client_max_body_size 0;
  server {{
    listen {host}:8080;
    root {root};
    location / {{ dav_methods PUT; create_full_put_path on; }}
  }}
}}
"""


def start_nginx(ns, tmp):
    root = os.path.join(tmp, "dav")
    os.mkdir(root)
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(tmp=tmp, host=FAR, root=root))
    return subprocess.Popen(inside(ns, ["nginx", "-e", os.path.join(tmp, "nginx-early.log"),
                                        "-c", conf]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def curl_put(ns, control, src, name):
    """curl's PUT of `src` from namespace `ns` under TCP `control`: Mbit/s over the command."""
    # A route of its own picks the control: /proc/sys may be read-only where this runs.
    subprocess.run(["ip", "-n", ns, "route", "replace", f"{FAR}/32", "dev", "impair0", "congctl",
                    control], check=True)
    start = time.monotonic()
    out = subprocess.run(inside(ns, ["curl", "-sS", "--fail", "-T", src,
                                     f"http://{FAR}:8080/{name}", "-o", "/dev/null"]),
                         capture_output=True, text=True, check=False)
    end = time.monotonic()
    if out.returncode != 0:
        raise RuntimeError("curl falló: " + out.stdout + out.stderr)
    return os.path.getsize(src) * 8 / (end - start) / 1e6


def start_upload(build, ns, src, name):
    return subprocess.Popen(inside(ns, [f"{build}/upload/upload", "-H", FAR, "-p", PORT, "-r",
                                        "sr", "-q", "-s", src, "-n", name]),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def many_together(build, ns, src, count, run):
    """`count` uploads of `src` started together: each one's seconds, and all of them's."""
    start = time.monotonic()
    procs = [start_upload(build, ns, src, f"many-{run}-{i}.bin") for i in range(count)]
    ends = [0.0] * count
    outs = [""] * count

    def wait(i):
        outs[i], _ = procs[i].communicate(timeout=300)
        ends[i] = time.monotonic() - start

    waiters = [threading.Thread(target=wait, args=(i,)) for i in range(count)]
    for w in waiters:
        w.start()
    for w in waiters:
        w.join()
    for proc, out in zip(procs, outs):
        if proc.returncode != 0:
            raise RuntimeError("upload falló: " + out)
    return ends, max(ends)


def late_joiner(build, ns, big, small, run):
    """A `small` upload started LATE_START s after a `big` one: the small one's Mbit/s."""
    first = start_upload(build, ns, big, f"early-{run}.bin")
    time.sleep(LATE_START)
    _, _, rate = upload(build, ns, small, f"late-{run}.bin")
    out, _ = first.communicate(timeout=300)
    if first.returncode != 0:
        raise RuntimeError("upload falló: " + out)
    return rate


def jain(rates):
    return sum(rates) ** 2 / (len(rates) * sum(r * r for r in rates))


def spread3(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f}–{max(values):.3f})"


def spread(values):
    return f"{statistics.median(values):.1f} ({min(values):.1f}–{max(values):.1f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--loss", type=float, default=0.0, help="random loss each way, 0 to 1")
    parser.add_argument("--rows", default="tcp,curl,many,late")
    args = parser.parse_args()
    wanted = set(args.rows.split(","))
    if args.loss > 0:
        LINK.extend(["--loss", str(args.loss)])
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
    many = {}
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(args.mb << 20))
        small = os.path.join(tmp, "small.bin")
        with open(small, "wb") as f:
            f.write(os.urandom(MANY_MIB << 20))
        late = os.path.join(tmp, "late.bin")
        with open(late, "wb") as f:
            f.write(os.urandom(LATE_MIB << 20))
        store = os.path.join(tmp, "store")
        os.mkdir(store)
        link = start_link(impair, name)
        near, far = name + "-a", name + "-b"
        server = subprocess.Popen(inside(far, [f"{args.build}/server/upload-server", "-H", FAR,
                                               "-p", PORT, "-d", store, "-q", "-m", "64",
                                               "--no-source-limit"]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        iperf_server = subprocess.Popen(inside(far, ["iperf3", "-s"]), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        nginx = start_nginx(far, tmp) if "curl" in wanted else None
        time.sleep(1.0)
        try:
            for run in range(args.runs):
                if wanted & {"tcp", "curl", "alone"}:
                    _, _, alone = upload(args.build, near, src, f"solo-{run}.bin")
                    rows.setdefault("upload alone", {}).setdefault("ours", []).append(alone)
                for control in controls if "curl" in wanted else ():
                    rows.setdefault(f"curl PUT to nginx, TCP {control}, alone", {}).setdefault(
                        "tcp", []).append(curl_put(near, control, src, f"curl-{run}.bin"))
                for control in controls if "tcp" in wanted else ():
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
                if "many" in wanted:
                    ends, whole = many_together(args.build, near, small, MANY, run)
                    rates = [(MANY_MIB << 20) * 8 / e / 1e6 for e in ends]
                    many.setdefault("jain", []).append(jain(rates))
                    many.setdefault("spread", []).append(max(ends) / min(ends))
                    many.setdefault("first", []).append(min(ends))
                    many.setdefault("last", []).append(max(ends))
                    many.setdefault("together", []).append(
                        MANY * (MANY_MIB << 20) * 8 / whole / 1e6)
                if "late" in wanted:
                    rows.setdefault(f"{LATE_MIB} MiB upload {LATE_START:.0f} s after a {args.mb} MiB one",
                                    {}).setdefault("ours", []).append(
                                        late_joiner(args.build, near, src, late, run))
        finally:
            for proc in (p for p in (nginx, iperf_server, server) if p is not None):
                proc.terminate()
                proc.wait(timeout=10)
            link.terminate()
            link.wait(timeout=10)
    print(f"# On one link ({' '.join(LINK)}), {args.mb} MiB, {args.runs} runs")
    print()
    print("| row | ours, Mbit/s | TCP while ours ran, Mbit/s | TCP in the 5 s after, Mbit/s |")
    print("|---|---|---|---|")
    for label, row in rows.items():
        cells = [spread(row[k]) if k in row else "" for k in ("ours", "tcp", "tcp after")]
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()
    print("Median (spread) over the runs; TCP's rates are iperf3's one-second intervals, weighted"
          " by their overlap with the window named; curl's and ours are over the whole command.")
    if many:
        print()
        print(f"{MANY} uploads of {MANY_MIB} MiB started together: Jain's index over their rates "
              f"{spread3(many['jain'])}, the last over the first {spread3(many['spread'])} "
              f"(first {spread(many['first'])} s, last {spread(many['last'])} s), "
              f"{spread(many['together'])} Mbit/s together.")


if __name__ == "__main__":
    main()
