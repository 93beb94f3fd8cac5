import pytest


@pytest.fixture(scope="module")
def cluster():
    """Two workers of one thread each, on loopback, as the command starts its own; one cluster a test file."""
    distributed = pytest.importorskip("dask.distributed")
    from qmevo import batch

    with batch._local_cluster(2, 1) as c, distributed.Client(c) as client:
        yield c, client
