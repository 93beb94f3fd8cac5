"""examples/python/batch.py on a two-process cluster gives the single-process results, in order."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import qmevo

pytest.importorskip("dask.distributed")

SOURCE = os.environ.get("QMEVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "examples", "python"))
import batch  # noqa: E402


def test_cluster_results_equal_single_process_results(tmp_path):
    rng = np.random.default_rng(7)
    for i in range(5):
        n = 50 + 40 * i
        records = np.zeros(n, qmevo.FEATURE_DTYPE)
        records["x"] = rng.normal(0, 10 + i, n)
        records["y"] = rng.normal(5, 3, n) + 0.5 * records["x"]
        records["weight"] = rng.choice([1.0, 0.0], n)
        if i % 2:
            np.save(tmp_path / f"f{i}.npy", records)
        else:
            with open(tmp_path / f"f{i}.csv", "w") as out:
                out.write("# generated\nx,y,angle,weight,magnitude,flag\n")
                for r in records:
                    out.write(f"{float(r['x'])!r},{float(r['y'])!r},0,{float(r['weight'])!r},1,0\n")
                out.write("start,length,closed\n0,3,1\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run(
        [sys.executable, os.path.join(SOURCE, "examples", "python", "batch.py"), str(tmp_path), "--workers", "2",
         "--weighted"],
        check=True, capture_output=True, text=True, env=env, timeout=240,
    )
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    expected = [batch.summarize(p, weighted=True) for p in batch.feature_files(str(tmp_path))]
    assert [line["file"] for line in lines] == ["f0.csv", "f1.npy", "f2.csv", "f3.npy", "f4.csv"]
    assert lines == json.loads(json.dumps(expected))
    assert lines[0]["chains"] == 1 and lines[1]["chains"] == 0
