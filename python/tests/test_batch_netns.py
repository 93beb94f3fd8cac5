"""qmevo.batch across hosts: a TLS scheduler, workers and the command each in a network namespace of its own,
on links that delay every packet, reading one folder that all of them see. The output is byte for byte that
of one qmevo-features --json process, with every worker taking part, and with a worker host lost mid-run
(killed, or cut off from the network).

Needs root, iproute2 and netem or a TUN device (see netns_support); skips and says why otherwise.
"""
import hashlib
import os
import signal
import subprocess
import time

import numpy as np
import pytest

import qmevo
from batch_support import DASK_MISSING, HEADER, TOOL, csv_text, fifo_readers, open_writer, release, wait_dead, \
    write_all

import netns_support

pytest.importorskip("dask.distributed", reason=DASK_MISSING)

DELAY_MS = 3  # one way, between any two hosts


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    reason, kind = netns_support.why_not()
    if reason:
        pytest.skip(reason)
    if not os.path.exists(TOOL):
        pytest.skip("the output is compared with qmevo-features, which is not built")
    net = netns_support.Network(kind, delay_ms=DELAY_MS)
    try:
        # The scheduler fetches the results for the command. A fetch from a host cut off ends only when the
        # connect timeout does: made longer than any wait here, a line that waited on one is a run that hangs.
        c = netns_support.Cluster(net, tmp_path_factory.mktemp("netns"),
                                  scheduler_config={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "600s"})
        started = [c.start_worker(f"worker{i}") for i in (1, 2)]
        for proc, log in started:
            netns_support.wait_for_text(log, "Registered to:", proc)
        yield c
    finally:
        net.close()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def tool(paths):
    run = subprocess.run([TOOL, "--json", *map(str, paths)], capture_output=True, timeout=120)
    return run.stdout, run.returncode


def mixed_files(folder, count):
    """CSV and .npy files of 1 to 20,000 features and three that cannot be read, written in the folder; their paths,
    sorted."""
    rng = np.random.default_rng(7)
    for i in range(count):
        n = int(rng.integers(1, 20_000)) if i % 10 == 0 else int(rng.integers(1, 400))
        if i % 3 == 0:
            records = np.zeros(n, qmevo.FEATURE_DTYPE)
            records["x"], records["y"] = rng.normal(500, 120, n), rng.normal(300, 40, n)
            records["weight"] = rng.choice([1.0, 0.0, -1.0], n)
            np.save(folder / f"f{i:03d}.npy", records)
        else:
            (folder / f"f{i:03d}.csv").write_text(csv_text(n, i, chains=n >= 3))
    (folder / "f050_garbage.csv").write_bytes(b"\x89PNG\r\n\x1a\n\xff\xff")
    (folder / "f100_empty.csv").write_text("")
    (folder / "f150_chain.csv").write_text(HEADER + "1,2,0,1,1,0\nstart,length,closed\n0,5,0\n")
    return sorted(folder.iterdir())


def test_the_links_delay_every_packet(cluster):
    # A TCP handshake is one round trip: twice the delay, at least, every time.
    rtt = netns_support.handshake_seconds(cluster.net, "client", cluster.net.address("scheduler"), netns_support.PORT)
    assert rtt >= 2 * DELAY_MS / 1000


def test_the_lines_across_hosts_are_the_tools(cluster, tmp_path):
    paths = mixed_files(tmp_path, 240) + [tmp_path / "nowhere.csv"]
    size = sum(os.path.getsize(p) for p in paths[:-1])
    before = {name: netns_support.bytes_read(proc) for name, proc in cluster.workers.items()}
    # Small tasks, so that many go back and forth over the delayed links.
    run = cluster.batch(tmp_path, tmp_path / "nowhere.csv", "--chunk-bytes", 100_000)
    expected, code = tool(paths)
    assert run.stdout.count(b"\n") == len(paths), run.stderr.decode()[-3000:]
    assert sha256(run.stdout) == sha256(expected)
    assert run.returncode == code == 1, run.stderr.decode()[-3000:]
    # Every worker read a share of the files (besides what it reads anyway, a few hundred kB of modules).
    shares = {name: (netns_support.bytes_read(proc) - before[name]) / size for name, proc in cluster.workers.items()}
    assert all(share > 0.15 for share in shares.values()), shares


@pytest.mark.parametrize("how", ["killed", "cut off"])
def test_a_worker_host_lost_mid_run_changes_no_line(cluster, tmp_path, how):
    # Killed, its kernel closes its connections at once; cut off (frozen, its link down), nothing
    # tells the others: its silence must, within the timeout.
    folder = tmp_path / "in"
    folder.mkdir()
    names = [f"f{i:02d}.csv" for i in range(40)]
    for i, name in enumerate(names):
        if i != 17:
            (folder / name).write_text(csv_text(30 + i, i))
    gate = str(folder / names[17])
    os.mkfifo(gate)
    content = csv_text(47, 17)
    out = tmp_path / "out.jsonl"
    proc = cluster.batch(folder, "--chunk-bytes", 30_000, "--timeout", 4, popen_output=out)
    victim = None
    try:
        fd = open_writer(gate)
        # The whole host goes, nanny and worker, holding the gate's chunk and the lines of its others.
        (holder,) = fifo_readers(gate)
        (victim,) = [n for n, p in cluster.workers.items() if holder in netns_support.group_pids(p)]
        (survivor,) = set(cluster.workers) - {victim}
        alive = sorted(netns_support.group_pids(cluster.workers[survivor]))  # its nanny and its worker
        if how == "killed":
            netns_support.kill(cluster.workers[victim])
            wait_dead(holder)
        else:
            os.killpg(cluster.workers[victim].pid, signal.SIGSTOP)  # it reads the gate no more
            cluster.net.cut(victim)
        end = time.monotonic() + 60
        while not set(fifo_readers(gate)) - {holder}:  # the chunk again, on the other host
            assert time.monotonic() < end, "the lost worker's chunk did not run again"
            assert proc.poll() is None, (tmp_path / "out.jsonl.err").read_text()[-3000:]
            time.sleep(0.02)
        write_all(fd, content)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("the run did not end: a line waits on the lost host\n"
                        + (tmp_path / "out.jsonl.err").read_text()[-3000:])
    finally:
        release(gate)
        netns_support.kill(proc)
        if victim is not None:  # back for the tests after this one
            netns_support.kill(cluster.workers[victim])
            cluster.net.reconnect(victim)
            p, log = cluster.start_worker(victim)
            netns_support.wait_for_text(log, "Registered to:", p)
    err = (tmp_path / "out.jsonl.err").read_text()
    assert proc.returncode == 0, err[-3000:]
    # Nothing was held against the host that stayed: its worker was not taken out (and restarted).
    assert sorted(netns_support.group_pids(cluster.workers[survivor])) == alive
    os.remove(gate)
    (folder / names[17]).write_text(content)
    expected, code = tool([folder / n for n in names])
    got = out.read_bytes()
    assert got.count(b"\n") == len(names)
    assert sha256(got) == sha256(expected) and code == 0
