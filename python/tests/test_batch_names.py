"""File names in the lines of the tool and of qmevo.batch: every name's bytes come back from its line
(os.fsencode of the source), two names never give the same source, and --resume reads an output of a
million lines in bounded time and memory, without stat()ing the files it already has."""
import json
import os
import subprocess

import pytest

from batch_support import TOOL, command, csv_text
from qmevo import batch

# Names that are not UTF-8, or whose UTF-8 needs escapes in JSON, beside plain ones.
NAMES = [
    b"bad\xfe.csv",
    b"bad\xff.csv",  # differs from the one above in a byte that is not UTF-8
    b"cut\xe2\x82.csv",  # a sequence cut short
    b"surrogate\xed\xa0\x80.csv",  # a surrogate encoded in UTF-8: not valid
    b"overlong\xc0\xaf.csv",
    "caf\u00e9 \u6f22 \U0001f600.csv".encode(),  # valid UTF-8 stands as it is
    b'esc\x1b[31m "quote" back\\slash\nnewline\t.csv',
]


def _tool(*args):
    if not os.path.exists(TOOL):
        pytest.skip("the tool is not built")
    return subprocess.run([TOOL, *args], capture_output=True)


@pytest.fixture
def named(tmp_path):
    folder = os.fsencode(tmp_path)
    paths = [os.path.join(folder, n) for n in NAMES]
    for k, p in enumerate(paths):
        with open(p, "w") as f:
            f.write(csv_text(5 + k, k))
    return paths


def test_every_name_comes_back_from_the_tools_lines_and_the_batchs_are_the_same_bytes(named, tmp_path):
    missing = os.path.join(os.fsencode(tmp_path), "gon\u00e9".encode() + b"\xfe.csv")
    run = _tool("--json", *named, missing)
    assert run.returncode == 1
    lines = run.stdout.splitlines()
    sources = [os.fsencode(json.loads(line)["source"]) for line in lines]
    assert sources == named + [missing]
    assert json.loads(lines[-1])["error"] == os.fsdecode(missing) + ": cannot open: No such file or directory"
    assert b"\\ufffd" not in run.stdout and "\ufffd".encode() not in run.stdout
    assert "caf\u00e9".encode() in run.stdout  # not \u00e9: as nlohmann-json writes the rest
    # The batch's lines are the tool's, and the lines it writes itself (an error) are written as the tool's.
    for path, line in zip(named + [missing], lines):
        assert batch.summarize(os.fsdecode(path))[0].encode() == line
    name = os.fsdecode(missing)
    assert batch.error_line(name, f"{name}: cannot open: No such file or directory", 1).encode() == lines[-1]


def test_the_table_escapes_control_characters_and_bytes_that_are_not_utf8(named):
    run = _tool(named[0], named[-1])
    assert run.returncode == 0
    assert b"\x1b" not in run.stdout and b"\xfe" not in run.stdout
    header = [line for line in run.stdout.splitlines() if line.startswith(b"qmevo-features:")]
    assert len(header) == 2
    assert b"from " + os.path.dirname(named[0]).replace(b"\\", b"\\\\") in header[0]
    assert header[0].split(b"/")[-1].startswith(b"bad\\xfe.csv;")
    assert header[1].split(b"/")[-1].startswith(b'esc\\x1b[31m "quote" back\\\\slash\\x0anewline\\x09.csv;')


def test_resume_recognises_every_name(named, tmp_path, cluster):
    out = tmp_path / "out.jsonl"
    address = cluster[0].scheduler_address
    full = command(*map(os.fsdecode, named), "--output", out, scheduler=address)
    assert full.returncode == 0, full.stderr
    complete = out.read_bytes()
    assert len(complete.splitlines()) == len(named)
    run = command(*map(os.fsdecode, named), "--output", out, "--resume", scheduler=address)
    assert run.returncode == 0, run.stderr
    assert out.read_bytes() == complete
    assert f"{len(named)} files already in" in run.stderr


def _old_sources(data):
    """The sources as the whole-file json.loads of every line reads them."""
    return {os.fsencode(json.loads(line)["source"]) for line in data.splitlines()}


@pytest.mark.parametrize("piece", [7, 64, 1 << 20])
def test_written_sources_are_those_of_every_complete_line_across_pieces(tmp_path, monkeypatch, piece):
    monkeypatch.setattr(batch, "_READ_BYTES", piece)
    names = [os.fsdecode(b"/d/" + n) for n in NAMES] + [f"/d/f{k}.csv" for k in range(50)]
    lines = [batch.error_line(n, f"{n}: x", 1) for n in names]
    out = tmp_path / "out.jsonl"
    cut = lines[-1][:30]  # a last line cut short: removed, and its file not counted
    out.write_bytes(("\n".join(lines[:-1]) + "\n" + cut).encode())
    written = batch._written_sources(out)
    assert out.read_bytes() == ("\n".join(lines[:-1]) + "\n").encode()
    expected = _old_sources(out.read_bytes())
    assert len(written[0]) == len(expected) == len(names) - 1
    assert batch._not_written(names, written) == names[-1:]
    assert batch._not_written(names[::-1], written) == names[-1:]


def test_resume_does_not_stat_the_files_already_written(tmp_path, monkeypatch):
    folder = tmp_path / "in"
    folder.mkdir()
    files = []
    for k in range(4):
        p = folder / f"f{k}.csv"
        p.write_text(csv_text(5, k))
        files.append(str(p))
    out = tmp_path / "out.jsonl"
    out.write_text("".join(batch.error_line(f, "x", 1) + "\n" for f in files))
    seen = []
    real = os.stat

    def stat(path, *args, **kwargs):
        seen.append(os.fsdecode(path))
        return real(path, *args, **kwargs)

    monkeypatch.setattr(os, "stat", stat)
    assert batch.main([str(folder), "--output", str(out), "--resume"]) == 0
    assert not set(files) & set(seen)


def test_resume_finds_the_sources_as_the_pattern_of_a_line_start_defines_them():
    # What --resume takes from a line: after '\n{"source":"', up to the first
    # quote not escaped; a backslash escapes any byte but a newline; a source
    # whose quote comes at or after `stop` is not taken. Checked against that
    # definition written as a regular expression, on buffers made of the
    # pieces that can confuse a scanner.
    import random
    import re

    from qmevo._qmevo import _line_sources

    pattern = re.compile(rb'\n\{"source":"([^"\\]*(?:\\.[^"\\]*)*)"')
    cases = [
        (b'\n{"source":"a.csv","x":1}\n{"source":"b\\"c.csv"}', None, [b"a.csv", b'b\\"c.csv']),
        (b'\n{"source":"a\\\\"}', None, [b"a\\\\"]),
        (b'\n{"source":"cut', None, []),
        (b'\n{"source":"a\\\n{"source":"b"', None, [b"b"]),  # a backslash before a newline escapes nothing
        (b'\n{"source":"a.csv"', 17, []),  # its quote at `stop`
    ]
    for data, stop, expected in cases:
        stop = len(data) if stop is None else stop
        assert _line_sources(bytearray(data), stop) == expected == pattern.findall(data, 0, stop), data
    rng = random.Random(1)
    pieces = [b'\n{"source":"', b'"', b"\\", b"\n", b"a", b"\xff", b"{", b'"source":"']
    for _ in range(20_000):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randint(0, 14)))
        stop = rng.randint(0, len(data))
        assert _line_sources(bytearray(data), stop) == pattern.findall(data, 0, stop), (data, stop)
