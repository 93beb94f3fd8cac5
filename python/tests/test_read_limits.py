"""qmevo.read's memory limit: max_memory= in bytes or as text, MemoryError
naming it when a file would exceed it, and MemoryError (not ValueError) when
the machine's memory runs out first."""
import resource
import subprocess
import sys
import textwrap
import zlib

import pytest

import qmevo


def gzip_of_lines(path, lines, chunk=1 << 18):
    """A gzip of a header and `lines` lines "1,2", deflated as it is made."""
    z = zlib.compressobj(1, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    block = b"1,2\n" * chunk
    with open(path, "wb") as f:
        f.write(z.compress(b"x,y\n"))
        for _ in range(lines // chunk):
            f.write(z.compress(block))
        f.write(z.flush())
    return path


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("1x", ValueError, "max_memory: expected a size such as '512M' or '2G', found '1x'"),
        ("", ValueError, "max_memory: expected a size such as '512M' or '2G', found ''"),
        (0, ValueError, "max_memory: expected a size of 1 byte or more, found 0"),
        (-5, ValueError, "max_memory: expected a size of 1 byte or more, found -5"),
        (1.5, TypeError, "max_memory: expected bytes as an int or a str such as '2G', found float"),
        (True, TypeError, "max_memory: expected bytes as an int or a str such as '2G'"),
    ],
)
def test_a_limit_that_is_no_size_is_refused(tmp_path, value, error, message):
    path = tmp_path / "f.csv"
    path.write_text("x,y\n1,2\n")
    with pytest.raises(error) as raised:
        qmevo.read(path, max_memory=value)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "limit, refused",
    [
        ("9M", True),
        (9 << 20, True),
        ("9MiB", True),
        ("64M", False),
        (None, False),
        (1 << 80, False),  # more than any machine: no limit to speak of
    ],
)
def test_a_file_over_the_limit_raises_memory_error_naming_it(tmp_path, limit, refused):
    path = gzip_of_lines(tmp_path / "lines.csv.gz", 600000, chunk=1 << 14)
    if not refused:
        assert len(qmevo.read(path, max_memory=limit)) == 600000 // (1 << 14) * (1 << 14)
        return
    with pytest.raises(MemoryError) as raised:
        qmevo.read(path, max_memory=limit)
    assert str(raised.value) == (
        f"{path}:16386:1: reading more than 16384 features exceeds the memory limit of 9 MiB (max_memory)"
    )


@pytest.mark.parametrize(
    "limit, message",
    [
        ("1T", ": out of memory"),  # no limit to speak of: the address space runs out first
        (None, "exceeds the memory limit of 768 MiB (max_memory)"),  # the default: half the address space
    ],
)
def test_running_out_of_memory_raises_memory_error(tmp_path, limit, message):
    # 100 million lines in a few MB of gzip, under an address space of 1.5 GB.
    path = gzip_of_lines(tmp_path / "bomb.csv.gz", 100 * (1 << 20))
    script = textwrap.dedent(
        f"""
        import qmevo
        try:
            qmevo.read({str(path)!r}, max_memory={limit!r})
        except MemoryError as e:
            print("MemoryError:", e)
        except Exception as e:
            print(type(e).__name__ + ":", e)
        """
    )

    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (1536 << 20, 1536 << 20))

    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, preexec_fn=limit_address_space, timeout=120
    )
    assert run.stdout.startswith(f"MemoryError: {path}"), run.stdout + run.stderr
    assert message in run.stdout, run.stdout
