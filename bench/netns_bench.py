#!/usr/bin/env python3
"""qmevo.batch across hosts with and without a delay on the links, side by side in one run.

    sudo PYTHONPATH=build/release/python python3 bench/netns_bench.py [--files N] [--workers W] [--threads T]
                                                                    [--delay MS] [--rounds R]

A TLS scheduler, W workers of T threads and the client each get a network
namespace of their own on this machine (python/tests/netns_support.py: veth
pairs with netem, or a delaying relay of TUN devices on kernels without
netem), and N files (default 3,000, CSV of 50 to 5,000 features,
log-uniform) are generated in a temporary folder that every namespace sees
(removed at the end). On the same cluster, alternating, the links get no
delay and then MS milliseconds one way (default 3), and each time:

  command:   `python3 -m qmevo.batch FOLDER --scheduler ...` as a whole,
             Python's start, dask's import and the TLS connection included;
  connected: qmevo.batch.write() from a client connected before the clock
             starts, at the default chunk size and at 256 KiB (32 times the
             tasks, each with its round trips to hide), and at 256 KiB with
             64 tasks in flight instead of the default limit (two a thread,
             at least 8), to tell that limit from other costs of the delay.

The efficiency is the time without delay over the time with it (medians of
R rounds, default 3); the issue's target is at least 0.85. Every output is
compared with the first (sha256) and, when the tool is built, with one
`qmevo-features --json` process. Nothing is judged: the figures are printed.
"""
import argparse
import hashlib
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python" / "tests"))
import netns_support  # noqa: E402

HEADER = "x,y,angle,weight,magnitude,flag\n"

# The client of the "connected" runs: connects once, then runs write() for each line of its input
# ("CHUNK_BYTES IN_FLIGHT OUTPUT", 0 for the default in-flight limit) and answers with the seconds it took.
CLIENT = r"""
import json, sys, time
from distributed import Client
from qmevo import batch
client = Client(sys.argv[1], timeout=30)
client.wait_for_workers(int(sys.argv[3]), timeout=60)
files = batch.feature_files([sys.argv[2]])
print("ready", flush=True)
for line in sys.stdin:
    chunk_bytes, in_flight, output = line.split()
    start = time.perf_counter()
    with open(output, "w") as out:
        code = batch.write(client, files, out, chunk_bytes=int(chunk_bytes), in_flight=int(in_flight) or None)
    print(json.dumps([time.perf_counter() - start, code]), flush=True)
"""


def make_files(folder, n):
    rng = np.random.default_rng(3)
    counts = np.exp(rng.uniform(np.log(50), np.log(5000), n)).astype(int)
    x, y = rng.normal(500, 120, 5000), rng.normal(300, 40, 5000)
    pool = [f"{x[i]:.6f},{y[i]:.6f},0.25,1,1,{i % 4}\n" for i in range(5000)]
    for i, c in enumerate(counts):
        with open(folder / f"s{i:05d}.csv", "w") as f:
            f.write(HEADER + "".join(pool[:c]))
    return int(counts.sum())


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--delay", type=float, default=3.0, help="milliseconds, one way")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--worker-saturation", metavar="X",
                        help="the scheduler's distributed.scheduler.worker-saturation (dask's default 1.1: about "
                        "one task beyond a worker's threads is sent ahead; `inf` sends all)")
    args = parser.parse_args()

    reason, kind = netns_support.why_not()
    if reason:
        sys.exit(f"netns_bench: {reason}")
    from qmevo import batch

    small = 256 << 10
    chunk_sizes = [batch.DEFAULT_CHUNK_BYTES, small]
    work = Path(tempfile.mkdtemp(prefix="qmevo-netns-bench-"))
    net = netns_support.Network(kind)
    client = None
    try:
        data = work / "data"
        data.mkdir()
        features = make_files(data, args.files)
        size = sum(p.stat().st_size for p in data.iterdir())
        config = {}
        if args.worker_saturation:
            config["DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION"] = args.worker_saturation
        cluster = netns_support.Cluster(net, work, config)
        started = [cluster.start_worker(f"worker{i}", args.threads) for i in range(1, args.workers + 1)]
        for proc, log in started:
            netns_support.wait_for_text(log, "Registered to:", proc)
        # Page cache warm, for every run alike.
        for p in data.iterdir():
            p.read_bytes()

        client = subprocess.Popen(
            ["ip", "netns", "exec", net.hosts["client"][0], sys.executable, "-c", CLIENT, cluster.address,
             str(data), str(args.workers)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=cluster.env, text=True, start_new_session=True)
        if client.stdout.readline() != "ready\n":
            sys.exit("netns_bench: the connected client did not start")

        def connected(chunk_bytes, in_flight, output):
            client.stdin.write(f"{chunk_bytes} {in_flight} {output}\n")
            client.stdin.flush()
            seconds, code = json.loads(client.stdout.readline())
            return seconds, code

        def command(output):
            start = time.perf_counter()
            run = net.run("client", [sys.executable, "-m", "qmevo.batch", str(data), "--scheduler", cluster.address,
                                     "--output", str(output)], env=cluster.env, timeout=600)
            return time.perf_counter() - start, run.returncode

        # The small chunks also with more tasks in flight than the default limit: whether that limit is
        # what keeps the workers waiting on the links.
        cases = [("command", None, 0)] + [("connected", c, 0) for c in chunk_sizes] + [("connected", small, 64)]
        times = {(*case, d): [] for case in cases for d in (0, args.delay)}
        digests, codes = set(), set()
        rtts = {0: [], args.delay: []}
        for r in range(args.rounds):
            # Without, with, with, without, ...: a drift of the machine's load weighs on both alike.
            for delay in ((0, args.delay) if r % 2 == 0 else (args.delay, 0)):
                net.set_delay(delay)
                rtts[delay].append(netns_support.handshake_seconds(net, "client", net.address("scheduler"),
                                                                   netns_support.PORT))
                for name, c, in_flight in cases:
                    output = work / "out.jsonl"
                    seconds, code = command(output) if name == "command" else connected(c, in_flight, output)
                    times[(name, c, in_flight, delay)].append(seconds)
                    digests.add(digest(output))
                    codes.add(code)
        net.set_delay(0)

        tool = Path(batch.__file__).resolve().parent.parent.parent / "tool" / "qmevo-features"
        if tool.exists():
            ref = subprocess.run([str(tool), "--json", *sorted(map(str, data.iterdir()))], capture_output=True)
            same_as_tool = "yes" if {hashlib.sha256(ref.stdout).hexdigest()} == digests else "NO"
        else:
            same_as_tool = "not built"

        print(f"links: {kind}, one-way delay {args.delay:g} ms between any two hosts; a TCP handshake from the "
              f"client to the scheduler (least of 5) took {1e3 * min(rtts[0]):.2f} ms without the delay and "
              f"{1e3 * min(rtts[args.delay]):.2f} ms with it")
        print(f"cluster: {args.workers} workers x {args.threads} threads, TLS; each in its own network namespace, "
              f"the scheduler and the client too; worker-saturation {args.worker_saturation or 'default (1.1)'}")
        print(f"files: {args.files} CSV, {features:,} features, {size / 1e6:.1f} MB; rounds: {args.rounds} "
              "(medians)")
        print(f"{'run':<46}{'no delay s':>12}{'delay s':>12}{'efficiency':>12}  target")
        limit = max(8, 2 * args.workers * args.threads)
        for name, c, in_flight in cases:
            label = "command (whole)" if name == "command" else \
                f"connected, {c >> 10} KiB chunks, {in_flight or limit} in flight"
            base = statistics.median(times[(name, c, in_flight, 0)])
            slow = statistics.median(times[(name, c, in_flight, args.delay)])
            print(f"{label:<46}{base:>12.3f}{slow:>12.3f}{base / slow:>12.2f}  >= 0.85")
        print(f"outputs: {len(digests)} distinct sha256 over all runs; exit codes {sorted(codes)}; "
              f"same as qmevo-features --json: {same_as_tool}")
    finally:
        if client is not None:
            netns_support.kill(client)
        net.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
