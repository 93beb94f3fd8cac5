"""qmevo.read's docstring and qmevo.batch's folders held to the readers' table of formats."""
import pytest

import qmevo
from qmevo import _qmevo

FORMATS = _qmevo._input_formats


def sentence(items):
    """Items as the readers list them in a sentence: "a, b or c"."""
    items = list(items)
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " or " + items[-1]


def test_read_names_every_format_and_what_a_chains_file_holds():
    doc = " ".join(qmevo.read.__doc__.split())
    assert "{" not in doc and "}" not in doc
    assert f"{sentence(f['name'] for f in FORMATS)}, gzip-compressed or not" in doc
    chained = [f for f in FORMATS if f["chains"] == "chains file"]
    assert (f"the chains of a {sentence(f['name'] for f in chained)} feature file "
            f"({sentence(f['chains_file'] for f in chained)})") in doc


def test_a_folder_yields_its_files_of_every_format_plain_and_gzipped(tmp_path):
    batch = pytest.importorskip("qmevo.batch")
    suffixes = [s + gz for gz in ("", ".gz") for f in FORMATS for s in f["suffixes"]]
    assert batch.SUFFIXES == tuple(suffixes)
    for s in suffixes + [".txt", ".gz", ".csv.bz2"]:
        (tmp_path / f"a{s}").write_bytes(b"")
    assert batch.feature_files([tmp_path]) == sorted(str(tmp_path / f"a{s}") for s in suffixes)
