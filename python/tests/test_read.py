"""qmevo.read, the tool's readers from Python: its records, chains and messages, read without the GIL.
None of it needs dask.
"""
import errno
import json
import os
import subprocess
import threading
import time

import numpy as np
import pytest

import qmevo
from batch_support import HEADER, TOOL
from qmevo import batch  # summarize only, which needs no dask


def test_read_gives_the_tools_records_and_chains(tmp_path):
    (tmp_path / "a.csv").write_text("\ufeff# comment\n" + HEADER + "1,2,0.5,1,3,2\n\n4,5,0,0,1,0\r\n"
                                    "start,length,closed\n0,2,1\n", encoding="utf-8")
    s = qmevo.read(tmp_path / "a.csv")
    assert s.features.tolist() == [(1.0, 2.0, 0.5, 1.0, 3.0, 2), (4.0, 5.0, 0.0, 0.0, 1.0, 0)]
    assert s.chains.tolist() == [(0, 2, 1)]
    assert s.rect == (0, 0, 0, 0) and s.transform is None  # as every constructor leaves them
    # float64 (N, 2) and (N, 6) .npy, refused by the old example's reader; chains from their own file.
    np.save(tmp_path / "p.npy", np.array([[1.0, 2.0], [3.0, 4.0]]))
    np.save(tmp_path / "c.npy", np.array([[0, 2, 0]], np.int32))
    s = qmevo.read(str(tmp_path / "p.npy"), chains=tmp_path / "c.npy")
    assert s.features.tolist() == [(1.0, 2.0, 0.0, 1.0, 1.0, 0), (3.0, 4.0, 0.0, 1.0, 1.0, 0)]
    assert s.chains.tolist() == [(0, 2, 0)]
    np.save(tmp_path / "six.npy", np.array([[1.0, 2.0, 0.5, 2.0, 3.0, 7.0]]))
    assert qmevo.read(tmp_path / "six.npy").features.tolist() == [(1.0, 2.0, 0.5, 2.0, 3.0, 7)]
    (tmp_path / "nan.csv").write_text(HEADER + "nan,1,0,1,1,0\n")
    assert np.isnan(qmevo.read(tmp_path / "nan.csv", allow_nonfinite=True).features["x"][0])


@pytest.mark.parametrize(
    "name, content, kind, message",
    [
        ("missing.csv", None, FileNotFoundError, "{p}: cannot open: No such file or directory"),
        ("folder", "dir", IsADirectoryError, "{p}: is a directory"),
        ("cr.csv", HEADER + "1,2,0,1,1,0\r3,4,0,1,1,0\n", ValueError, "{p}:2:"),
        ("nan.csv", HEADER + "1,2,0,1,1,0\nnan,2,0,1,1,0\n", ValueError, "{p}:3:1: x: expected a finite position"),
        ("chain.csv", HEADER + "1,2,0,1,1,0\nstart,length,closed\n0,2,0\n", ValueError, "{p}:4:"),
        ("empty.csv", "", ValueError, "{p}"),
        ("garbage.csv", b"\xff\xfe\x00junk\n", ValueError, "{p}:1:1:"),
    ],
)
def test_read_raises_the_tools_message(tmp_path, name, content, kind, message):
    p = tmp_path / name
    if content == "dir":
        p.mkdir()
    elif isinstance(content, bytes):
        p.write_bytes(content)
    elif content is not None:
        p.write_text(content)
    with pytest.raises(kind) as e:
        qmevo.read(p)
    assert type(e.value) is kind and str(e.value).startswith(message.format(p=p))
    if issubclass(kind, OSError):
        assert e.value.errno == {FileNotFoundError: errno.ENOENT, IsADirectoryError: errno.EISDIR}[kind]
    if os.path.exists(TOOL):
        tool = subprocess.run([TOOL, str(p)], capture_output=True, text=True)
        # The same words, but for the option each names its users' way.
        python_words = str(e.value).replace("allow_nonfinite=True accepts it", "--allow-nonfinite accepts it")
        assert tool.stderr == f"qmevo-features: {python_words}\n"


@pytest.mark.parametrize("count", [
    lambda path: len(qmevo.read(path)),
    lambda path: json.loads(batch.summarize(path)[0])["features"],  # a worker's threads read side by side
], ids=["read", "summarize"])
def test_reading_releases_the_gil(tmp_path, count):
    # A writer process feeds the FIFO two features once this thread has made
    # the file "go" while the read is blocked, or one feature after 5 s. With
    # the GIL held by the read, this thread could not run until the read ends.
    fifo = tmp_path / "fifo.csv"
    os.mkfifo(fifo)
    (tmp_path / "two.csv").write_text(HEADER + "1,2,0,1,1,0\n3,4,0,1,1,0\n")
    (tmp_path / "one.csv").write_text(HEADER + "1,2,0,1,1,0\n")
    writer = subprocess.Popen(["sh", "-c", "for i in $(seq 50); do [ -e go ] && break; sleep 0.1; done; "
                               "if [ -e go ]; then cat two.csv > fifo.csv; else cat one.csv > fifo.csv; fi"],
                              cwd=tmp_path)
    got = []
    reader = threading.Thread(target=lambda: got.append(count(str(fifo))))
    reader.start()
    time.sleep(0.3)
    (tmp_path / "go").touch()
    reader.join(20)
    writer.wait(20)
    assert got == [2]
