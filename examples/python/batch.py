#!/usr/bin/env python3
"""Queries a folder of feature files on a dask.distributed cluster with qmevo.batch.

    python3 examples/python/batch.py FOLDER [SCHEDULER_ADDRESS]

Prints each file's principal rectangle, or why it has none, in the order of
the file names. Without an address a local cluster of two processes is
started, on loopback. The whole command is ``python3 -m qmevo.batch``.
"""
import json
import sys

from dask.distributed import Client, LocalCluster

import qmevo.batch


def main(folder, address=None):
    cluster = None if address else LocalCluster(
        n_workers=2, threads_per_worker=1, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0")
    worst = 0
    with Client(address or cluster) as client:
        files = qmevo.batch.feature_files([folder])  # absolute: the workers must see the same paths
        for source, line, code in qmevo.batch.results(client, files, timeout=60):
            result = json.loads(line)
            worst = max(worst, code)
            rect = result.get("principalRect")
            if rect is not None:
                print(f"{source}: centre {rect['center']}, sides {rect['xLength']:.3f} x {rect['yLength']:.3f}")
            else:
                print(f"{source}: {result.get('error') or result['principalRectStatus']}")
    if cluster is not None:
        cluster.close()
    return worst


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
