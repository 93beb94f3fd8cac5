import pytest

from batch_support import DASK_MISSING


@pytest.fixture(scope="module")
def cluster():
    """Two workers of one thread each, on loopback, as the command starts its own; one cluster a test file.
    Without dask.distributed the tests that take it skip, and say why."""
    distributed = pytest.importorskip("dask.distributed", reason=DASK_MISSING)
    from qmevo import batch

    with batch._local_cluster(2, 1) as c, distributed.Client(c) as client:
        yield c, client
