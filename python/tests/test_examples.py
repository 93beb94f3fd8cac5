"""The examples under examples/python, run as a user runs them, on a small folder of feature files."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import qmevo
from batch_support import DASK, HEADER, csv_text

pytest.importorskip("dask.distributed", reason="examples/python/batch.py needs " + DASK)
from qmevo import batch  # noqa: E402

SOURCE = os.environ.get("QMEVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE = os.path.join(SOURCE, "examples", "python", "batch.py")


def test_the_batch_example_prints_each_files_rectangle_or_why_it_has_none(tmp_path):
    (tmp_path / "a.csv").write_text(csv_text(40, 1))
    records = np.zeros(30, qmevo.FEATURE_DTYPE)
    records["x"] = np.linspace(0, 10, 30)
    records["y"] = 2 * records["x"] + 1
    np.save(tmp_path / "b.npy", records)
    (tmp_path / "c_no_features.csv").write_text(HEADER)
    (tmp_path / "d_bad.csv").write_text(HEADER + "1,2,0,1,1,0\n3,x,0,1,1,0\n")
    run = subprocess.run([sys.executable, EXAMPLE, str(tmp_path)], capture_output=True, text=True, timeout=120)
    expected, worst = [], 0
    for path in sorted(str(p) for p in tmp_path.iterdir()):
        line, code = batch.summarize(path)
        worst = max(worst, code)
        result = json.loads(line)
        rect = result.get("principalRect")
        if rect is not None:
            expected.append(f"{path}: centre {rect['center']}, sides {rect['xLength']:.3f} x {rect['yLength']:.3f}")
        else:
            expected.append(f"{path}: {result.get('error') or result['principalRectStatus']}")
    assert run.stdout.splitlines() == expected, run.stderr[-2000:]
    # Two with a rectangle, one without, one that cannot be read: the worst code, 3, is the exit code.
    assert [("sides" in e, "d_bad.csv:3:" in e) for e in expected] == [
        (True, False), (True, False), (False, False), (False, True)]
    assert run.returncode == worst == 3, run.stderr[-2000:]
