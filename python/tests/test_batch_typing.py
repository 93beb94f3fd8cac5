"""qmevo.batch as a strictly typed program sees it: mypy --strict passes on a script that uses the module.

dask.distributed has no annotations of its own, so the script is given a
client rather than calling Client() itself; the package's other modules are
followed for their types but not judged. dask and distributed themselves are
not followed: qmevo.batch takes what they give as Any, and analysing them
would take nine tenths of mypy's time.
"""
import os
import re
import subprocess
import sys

import pytest

import qmevo

SCRIPT = '''
import io
from typing import List, Tuple

from distributed import Client

import qmevo.batch


def run(client: Client, folder: str) -> Tuple[int, int]:
    files: List[str] = qmevo.batch.feature_files([folder])
    worst = 0
    try:
        for source, line, code in qmevo.batch.results(client, files, weighted=True, timeout=30.0,
                                                      max_memory="1G"):
            worst = max(worst, code)
            print(source + line)
        worst = max(worst, qmevo.batch.write(client, files, io.StringIO(), chunk_bytes=1 << 20, in_flight=4))
    except qmevo.batch.BatchError as e:
        return e.done, qmevo.batch.EXIT_UNFINISHED
    line, code = qmevo.batch.summarize(files[0], max_memory=1 << 30)
    return len(line), max(worst, code, qmevo.batch.main(["--help"]))
'''


def mypy(*args, cwd):
    config = os.path.join(cwd, "mypy.ini")
    with open(config, "w") as f:
        f.write("[mypy]\n[mypy-distributed.*]\nfollow_imports = skip\n[mypy-dask.*]\nfollow_imports = skip\n")
    return subprocess.run([sys.executable, "-m", "mypy", "--config-file", config, "--strict", "--follow-imports=silent",
                           "--no-incremental", "--cache-dir", os.devnull, "--no-error-summary", *args],
                          capture_output=True, text=True,
                          cwd=cwd,
                          env={**os.environ, "MYPYPATH": os.path.dirname(os.path.dirname(qmevo.__file__))},
                          timeout=300)


def test_mypy_strict_passes_on_a_script_that_uses_qmevo_batch(tmp_path):
    if subprocess.run([sys.executable, "-c", "import mypy"], capture_output=True).returncode != 0:
        pytest.skip("needs mypy (python3-mypy)")
    (tmp_path / "use_batch.py").write_text(SCRIPT)
    # The module itself is checked too: a function of it left partly
    # annotated gives Any to the script, which mypy would not blame there.
    run = mypy("-m", "qmevo.batch", "-m", "use_batch", cwd=tmp_path)
    # Only the errors of these two: the package's other modules are not what this checks.
    errors = [line for line in run.stdout.splitlines() if re.match(r"(.*/qmevo/batch\.py|use_batch\.py):", line)]
    assert errors == [] and "error" not in run.stderr, run.stdout + run.stderr
    assert run.returncode in (0, 1), run.stderr  # 2: mypy itself failed
