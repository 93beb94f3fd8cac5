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


def test_unknown_columns_are_refused_by_name_unless_ignored(tmp_path):
    """A CSV column or a .npz array of a name the readers do not know: refused
    naming it and the option, or skipped with ignore_unknown=True."""
    np = pytest.importorskip("numpy")
    csv = tmp_path / "label.csv"
    csv.write_text("x,label,y,score\n1.5,cat,-2,0.9\n3,dog,4,\n")
    npz = tmp_path / "label.npz"
    np.savez(npz, x=np.array([1.5, 3.0]), y=np.array([-2.0, 4.0]), label=np.array(["cat", "dog"]))
    for path, found in ((csv, f"{csv}:1:3: expected a column name (x, y, angle, weight, magnitude, flag), "
                              "found the column 'label'"),
                        (npz, "found the member 'label.npy'")):
        with pytest.raises(ValueError) as e:
            qmevo.read(path)
        assert found in str(e.value) and str(e.value).endswith("(--ignore-columns, ignore_unknown=True, skips it)")
        s = qmevo.read(path, ignore_unknown=True)
        assert s.features[["x", "y"]].tolist() == [(1.5, -2.0), (3.0, 4.0)]


def test_npz_as_numpy_saves_a_feature_set(tmp_path):
    """What np.savez and savez_compressed hold of a set reads back as that set:
    its features and chains, np.savez's unnamed array, one array per column."""
    np = pytest.importorskip("numpy")
    s = qmevo.FeatureSet.from_arrays(np.array([1.5, 3.0, -7.0]), np.array([-2.0, 4.0, 0.5]),
                                     angle=np.array([0.25, 0.0, -1.0]), weight=2.0, flag=np.array([0, 1, -1]),
                                     chains=[(0, 2, 1), (2, 1, 0)])
    np.savez_compressed(tmp_path / "set.npz", features=s.features, chains=s.chains)
    back = qmevo.read(tmp_path / "set.npz")
    assert back.features.tobytes() == s.features.tobytes() and back.chains.tolist() == s.chains.tolist()
    contour = np.array([[[1, -2]], [[3, 4]]], dtype=np.int32)  # cv2.findContours' int32 (N, 1, 2)
    np.savez(tmp_path / "contour.npz", contour)
    assert qmevo.read(tmp_path / "contour.npz").features[["x", "y"]].tolist() == [(1.0, -2.0), (3.0, 4.0)]
    np.savez(tmp_path / "columns.npz", x=s.features["x"], y=s.features["y"], angle=s.features["angle"],
             weight=np.float32(2.0), flag=s.features["flag"], chains=s.chains)
    cols = qmevo.read(tmp_path / "columns.npz")
    assert cols.features.tobytes() == s.features.tobytes() and cols.chains.tolist() == s.chains.tolist()
    np.savez(tmp_path / "other.npz", pts=contour)
    with pytest.raises(ValueError, match=r"other\.npz: expected the arrays features \(or points, or arr_0\)"):
        qmevo.read(tmp_path / "other.npz")
