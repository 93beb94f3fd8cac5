#!/usr/bin/env python3
"""Maps qmevo over a folder of feature files on a dask.distributed cluster.

    python3 examples/python/batch.py FOLDER [--scheduler ADDRESS] [--workers N] [--weighted]

Feature files are the command-line tool's CSV format (``*.csv``) or numpy
files of qmevo.FEATURE_DTYPE records (``*.npy``). One JSON line per file is
written to standard output, in the order of the sorted file names. Without
``--scheduler`` a LocalCluster of N worker processes is started.
"""
import argparse
import json
import os
import sys

import numpy as np

import qmevo


def read_features(path):
    """The records of one file, as a FEATURE_DTYPE array, and its chains."""
    if path.endswith(".npy"):
        records = np.load(path, allow_pickle=False)
        if records.dtype != qmevo.FEATURE_DTYPE:
            raise ValueError(f"{path}: expected an array of FEATURE_DTYPE, got {records.dtype}")
        return records, None
    features, chains, rows = [], [], None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.replace(" ", "") == "x,y,angle,weight,magnitude,flag":
                rows = features
                continue
            if line.replace(" ", "") == "start,length,closed":
                rows = chains
                continue
            if rows is None:
                raise ValueError(f"{path}:{number}: expected the header 'x,y,angle,weight,magnitude,flag'")
            rows.append(tuple(line.split(",")))
    records = np.array([tuple(float(v) for v in r[:5]) + (int(r[5]),) for r in features], qmevo.FEATURE_DTYPE)
    chain_array = np.array([tuple(int(v) for v in c) for c in chains], qmevo.CHAIN_DTYPE) if chains else None
    return records, chain_array


def summarize(path, weighted=False):
    """The queries on one file, as a dict ready for JSON."""
    records, chains = read_features(path)
    s = qmevo.FeatureSet.from_records(records, chains=chains)
    out = {"file": os.path.basename(path), "features": len(s), "chains": len(s.chains)}
    out["bounding_box"] = s.bounding_box(weighted)._asdict()
    out["bounding_box_exact"] = s.bounding_box_exact(weighted)._asdict()
    try:
        r = s.principal_rect(weighted)
        out["principal_rect"] = {
            "center": list(r.center),
            "x_length": r.x_length,
            "y_length": r.y_length,
            "angle": r.angle,
            "corners": r.corners.tolist(),
        }
    except qmevo.Error as e:
        out["principal_rect"] = None
        out["error"] = str(e)
    return out


def feature_files(folder):
    names = sorted(n for n in os.listdir(folder) if n.endswith((".csv", ".npy")))
    return [os.path.join(folder, n) for n in names]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--scheduler", help="address of a running dask scheduler")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--weighted", action="store_true", help="queries over the features whose weight is not <= 0")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    files = feature_files(args.folder)
    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        futures = client.map(summarize, files, weighted=args.weighted)
        for result in client.gather(futures):  # in input order
            sys.stdout.write(json.dumps(result) + "\n")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
