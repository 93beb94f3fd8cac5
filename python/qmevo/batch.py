"""Feature files on a dask.distributed cluster: one JSON line per file, in input order.

    python3 -m qmevo.batch FOLDER|FILES... [--scheduler ADDRESS] [--workers N] [--threads T]
                           [--weighted] [--allow-nonfinite] [--max-memory SIZE] [--output FILE [--resume]]
                           [--timeout S] [--connect-timeout S] [--chunk-bytes B]

Each file is read and queried on a worker by the qmevo-features tool's own
code (its readers, as ``qmevo.read``, and its report); its line is the tool's
``--json`` output, or the tool's error object ``{"source", "error",
"exitCode"}`` when it cannot be read or finished. ``source`` is the file's
absolute path: paths are made absolute here, so the workers must see the
files under the same paths. Without ``--scheduler`` a local cluster of
processes is started, listening on 127.0.0.1 only, with TLS and credentials
made for the run, so that no other local user can run code in it.

Files go to the workers in chunks of about ``chunk_bytes`` (each file counted
as its size plus ``FILE_COST_BYTES``, sized by the workers), with a bounded
number of chunks in flight and of finished lines waiting for an earlier one;
a chunk's lines come back as one byte string, written as it stands. The
client holds the names of the folder being run (some 12 bytes a file), not
a line or an object per file. A file that makes no progress within the
timeout becomes an error line, and the rest of its chunk goes again. A chunk whose
worker died too often is split the same way, so only the file that kills the
workers fails. A worker that stops answering is taken out of the scheduler,
and its chunks run elsewhere: no file is blamed for it.

Exit codes: 0 every file done; 1 some file could not be read; 2 bad usage;
3 a query failed on some file (including no feature taking part), as the
tool; 4 the output could not be written; 5 some file needed more memory than
--max-memory allows, or some file or the run could not be finished (no progress within the timeout, workers dying, no workers, the
scheduler lost); 130 interrupted. The output written before a failure of the
run is kept; a reader that goes away ends the command by SIGPIPE, as the tool.

From Python, with a client of your own::

    from dask.distributed import Client
    import qmevo.batch
    with Client("tcp://scheduler:8786") as client:
        for source, line, code in qmevo.batch.results(client, qmevo.batch.feature_files(["data/"])):
            print(line)
"""
import argparse
import collections
import io
import itertools
import json
import logging
import math
import os
import re
import signal
import sys
import threading
import time
import uuid
from typing import (TYPE_CHECKING, Any, Callable, Deque, Dict, Iterable, Iterator, List, NamedTuple, Optional,
                    Sequence, Set, TextIO, Tuple, Union)

from qmevo._qmevo import (  # type: ignore[import]
    _folder_feature_names, _input_suffixes, _line_sources, _map_large_blocks, _summarize, _summarize_files)

if TYPE_CHECKING:
    import numpy as np
    from distributed import Client

__all__ = [
    "DEFAULT_TIMEOUT",
    "DEFAULT_CHUNK_BYTES",
    "BatchError",
    "feature_files",
    "summarize",
    "results",
    "write",
    "main",
]

# No progress for this long ends a task: well beyond the longest read seen
# (about 0.4 s for a 62 MB, million-feature CSV), yet short enough that a
# stuck read or a paused worker shows up within minutes.
DEFAULT_TIMEOUT = 120.0
DEFAULT_CHUNK_BYTES = 16 << 20
# Reaching a running scheduler takes milliseconds; a wrong address should not
# wait for the file timeout to say so.
DEFAULT_CONNECT_TIMEOUT = 10.0
# What one file costs beyond its bytes (opening it, the queries, its line),
# in bytes of reading: it keeps chunks of tiny files from holding thousands.
FILE_COST_BYTES = 4 << 10
# Lines complete but waiting for an earlier one, at most (about 750 bytes each).
HELD_LINES = 50_000
# A folder's feature files: those whose names end as the readers' formats say.
SUFFIXES: Tuple[str, ...] = tuple(_input_suffixes)
# The first chunks are small, so that the first lines come at once; the
# chunks after them grow to the size the files' cost gives.
FIRST_CHUNK_FILES = 16
# Until the first results say what the files cost, the chunks double up to
# this many files. Much more, and the first wave's chunks of small files run
# over the budget: the rest of each goes again, ahead of every chunk sent
# after it, whose lines the client then holds (70 MB of them, at the start of
# a million small files).
FIRST_CHUNKS_GROW_TO = 256

EXIT_OK, EXIT_BAD_INPUT, EXIT_USAGE, EXIT_QUERY, EXIT_OUTPUT, EXIT_UNFINISHED = 0, 1, 2, 3, 4, 5
EXIT_INTERRUPTED = 128 + 2  # as a shell reports a command that SIGINT ended

MaxMemory = Union[None, int, str]


class BatchError(RuntimeError):
    """The run could not go on (no workers, the scheduler lost); ``done`` files were given out before."""

    def __init__(self, message: str, done: int) -> None:
        super().__init__(message)
        self.done = done


class _Unlisted(str):
    """A folder that could not be listed, in the list of files: its error line goes out in its place."""

    line: str

    def __new__(cls, path: str, line: str) -> "_Unlisted":
        self = super().__new__(cls, path)
        self.line = line
        return self


def _unlisted_line(folder: str, e: OSError) -> str:
    # As the tool's reader words a file it cannot open.
    return error_line(folder, f"{folder}: cannot open: {e.strerror}", EXIT_BAD_INPUT)


def _folder_names(folder: bytes, output: Optional[os.stat_result] = None) -> "np.ndarray[Any, Any]":
    """The names (bytes) of a folder's feature files, sorted as Python sorts their str: one array of
    fixed-width byte strings, some 12 bytes a file instead of a list of objects of some 70. Raises _IsInput if
    the existing file `output` is one of them."""
    import numpy as np

    found: "np.ndarray[Any, Any]"
    found, suspects = _folder_feature_names(folder, None if output is None else output.st_ino)  # by their bytes
    if output is not None:  # its inode number, or links: only those are stat()ed
        _refuse_the_output([os.path.join(folder, name) for name in suspects], output)
    if len(found) and found.view(np.uint8).max() >= 0x80:
        # By the str of the names (U+DC80 to U+DCFF for bytes that are not
        # UTF-8), as sorted() does: not the order of their bytes.
        found = np.array(sorted(found.tolist(), key=os.fsdecode), dtype=bytes)
    return found


def feature_files(inputs: Iterable[Union[str, bytes, "os.PathLike[Any]"]]) -> List[str]:
    """Absolute paths: each folder's files ending in one of SUFFIXES, sorted by name; files as given.

    A folder that cannot be listed stays in the list, as a path that gives its error line instead of being read.
    """
    files: List[str] = []
    for block in _input_blocks(inputs):
        if block.line is not None:
            files.append(_Unlisted(block.path(0), block.line))
        else:
            prefix = os.fsdecode(block.prefix)  # one decode for the folder, not one per file
            files.extend([prefix + os.fsdecode(n) for n in block.names])
    return files


class _Block:
    """Consecutive files of the run: a folder's (its path and the names in it) or files given as paths. A
    folder that could not be listed is a block of one name with its error line."""

    __slots__ = ("prefix", "names", "line")

    def __init__(self, prefix: bytes, names: "Union[np.ndarray[Any, Any], List[bytes]]", line: Optional[str] = None) -> None:
        self.prefix = prefix
        self.names = names
        self.line = line

    def path(self, k: int) -> str:
        return os.fsdecode(self.prefix + bytes(self.names[k]))

    def joined(self, start: int, stop: int) -> bytes:
        names = self.names[start:stop]
        return b"\0".join(names if isinstance(names, list) else names.tolist())  # no name holds a NUL


# Files given as paths go in blocks of at most this many: a long list is looked at a block at a time.
_BLOCK_FILES = 4096


def _input_blocks(inputs: Iterable[Union[str, bytes, "os.PathLike[Any]"]],
                  output: Optional[os.stat_result] = None) -> Iterator[_Block]:
    """The run's blocks for folders and files as the command takes them, each folder listed once the run
    reaches it. Raises _IsInput if the existing file `output` is in a folder (the files given as paths are
    _guarded's)."""
    files: List[bytes] = []
    for item in inputs:
        path = os.path.abspath(os.fsdecode(item))
        if os.path.isdir(path):
            if files:
                yield _Block(b"", files)
                files = []
            try:
                names = _folder_names(os.fsencode(path), output)
            except OSError as e:
                yield _Block(b"", [os.fsencode(path)], _unlisted_line(path, e))
                continue
            yield _Block(os.fsencode(os.path.join(path, "")), names)
        else:
            files.append(os.fsencode(path))
            if len(files) == _BLOCK_FILES:
                yield _Block(b"", files)
                files = []
    if files:
        yield _Block(b"", files)


def _path_blocks(files: Iterable[str]) -> Iterator[_Block]:
    """The run's blocks for a sequence of paths (as feature_files gives them), taken as they come."""
    names: List[bytes] = []
    for path in files:
        line = getattr(path, "line", None)
        raw = os.fsencode(path)
        if b"\0" in raw and line is None:  # as open() refuses it; the C++ reader would stop there
            line = error_line(os.fsdecode(raw), "embedded null byte", EXIT_BAD_INPUT)
        if line is not None:
            if names:
                yield _Block(b"", names)
                names = []
            yield _Block(b"", [raw.replace(b"\0", b"")], line)
            continue
        names.append(raw)
        if len(names) == _BLOCK_FILES:
            yield _Block(b"", names)
            names = []
    if names:
        yield _Block(b"", names)


_SURROGATE = re.compile("[\ud800-\udfff]")


def dumps(obj: Any) -> str:
    """One line of strict JSON, as the tool writes it: a NaN or infinity left anywhere raises instead of writing
    Infinity; text other than ASCII stands as it is, and a name's bytes that are not UTF-8 (U+DC80 to U+DCFF
    from os.fsdecode) are written as their escapes, so that the line is UTF-8 and
    os.fsencode(json.loads(line)["source"]) gives the bytes again."""
    text = json.dumps(obj, allow_nan=False, separators=(",", ":"), ensure_ascii=False)
    return _SURROGATE.sub(lambda m: "\\u%04x" % ord(m.group()), text)


def error_line(source: str, message: str, code: int) -> str:
    return dumps({"source": source, "error": message, "exitCode": code})


def summarize(path: Union[str, bytes, "os.PathLike[Any]"], weighted: bool = False, allow_nonfinite: bool = False,
              max_memory: MaxMemory = None) -> Tuple[str, int]:
    """One file's line, as qmevo-features --json writes it, and its exit code.

    The tool's own reading, queries, conversion and JSON (its C++ code, run
    without the GIL, so that threads of one process read files side by side).
    A file that cannot be read gives the tool's error object with exit code
    1; a failing query is named in the line, with exit code 3; a file that
    needs more memory than ``max_memory`` (bytes, or text such as ``"2G"``;
    by default half the machine's) is refused with exit code 5, as the tool
    refuses it under --max-memory.
    """
    raw = os.fsencode(path)
    if b"\0" in raw:  # as open() refuses it; the C++ reader would stop there
        return error_line(os.fsdecode(raw), "embedded null byte", EXIT_BAD_INPUT), EXIT_BAD_INPUT
    line, code = _summarize(raw, bool(weighted), bool(allow_nonfinite), max_memory)
    return str(line), int(code)


# On a worker process: the chunks running there, and a thread that reports,
# every `interval` seconds, which file each is on and for how long. The client
# learns from it which file of a chunk makes no progress, even while that
# file's read blocks the task's thread.
_running: Dict[str, List[Any]] = {}  # key -> [worker, topic, interval, last report, progress (see _run_chunk)]
# The reports are also the worker's heartbeat: a file whose read blocks still
# has them coming, with its time on that file growing; a worker that stops
# (paused, swapping, its event loop blocked) has them stop.
_running_lock = threading.Lock()
_watcher: List[threading.Thread] = []


def _watch() -> None:
    while True:
        time.sleep(0.1)
        now = time.monotonic()
        with _running_lock:
            entries = list(_running.items())
        for key, e in entries:
            worker, topic, interval, last, progress = e
            if now - last >= interval:
                e[3] = now
                # Written by the chunk's thread as it goes (its index, then
                # the time): the same index on both sides of the time holds.
                index = int(progress[0])
                since = int(progress[1]) / 1e9
                if int(progress[0]) != index:
                    continue  # moved on meanwhile: the next look
                try:
                    worker.log_event(topic, (key, "at", index, now - since, worker.address))
                except Exception:
                    pass


def _current_worker() -> Any:
    try:
        from distributed import get_worker

        return get_worker()
    except (ImportError, ValueError):
        return None


def _run_chunk(key: str, prefix: bytes, names: bytes, weighted: bool, allow_nonfinite: bool, max_memory: MaxMemory,
               topic: str, interval: float, budget: int) -> Tuple[bytes, bytes, int]:
    """On a worker: the lines of a chunk's files (`names` joined by NUL, each after `prefix`), as long as
    their cost (see FILE_COST_BYTES) stays under `budget`; at least one file.

    Returns the lines joined by newlines (a line of JSON holds none), ready to
    be written; their exit codes, a byte each; and their cost. Dask sends byte
    strings as they stand, where a list of pairs is walked and pickled on the
    worker's event loop and unpacked by the client one by one. The files are
    sized here, by the workers side by side, not by the client before the work
    begins; those beyond the budget go back to the client, which sends them
    again.
    """
    import numpy as np

    worker = _current_worker()
    progress = np.array([0, time.monotonic_ns()], dtype=np.int64)  # see _summarize_files
    if worker is not None:
        worker.log_event(topic, (key, "start", 0, 0.0, worker.address))
        with _running_lock:
            _running[key] = [worker, topic, interval, time.monotonic(), progress]
            if not _watcher or not _watcher[0].is_alive():
                _watcher[:] = [threading.Thread(target=_watch, name="qmevo-batch-watch", daemon=True)]
                _watcher[0].start()
    try:
        text, codes, cost = _summarize_files(prefix, names, budget, FILE_COST_BYTES, weighted, allow_nonfinite,
                                             max_memory, progress)
        return text, codes, cost  # typed: what the module returns is Any to mypy
    finally:
        if worker is not None:
            with _running_lock:
                _running.pop(key, None)


class _Chunk:
    """Consecutive files of one block, names[start:stop], the run's files first, first + 1, ..."""

    __slots__ = ("first", "block", "start", "stop", "key", "future", "since", "started", "worker", "file",
                 "elapsed", "heard", "excused")

    def __init__(self, first: int, block: _Block, start: int, stop: int) -> None:
        self.first = first  # index of its first file in the run
        self.block = block
        self.start, self.stop = start, stop
        self.key = ""
        self.future: Any = None
        self.since = 0.0  # when it was submitted
        self.started = False  # its worker said it started
        self.worker: Optional[str] = None  # the address of that worker
        self.file = 0  # which of its files runs, by the last report
        self.elapsed = 0.0  # for how long, by the worker's clock in that report
        self.heard = 0.0  # when the last report came
        self.excused = 0.0  # of `elapsed`, the time its worker was silent

    def __len__(self) -> int:
        return self.stop - self.start

    def part(self, k0: int, k1: int) -> "_Chunk":
        """Its files k0 to k1 (excluded), as a chunk of their own."""
        return _Chunk(self.first + k0, self.block, self.start + k0, self.start + k1)


class _Feed:
    """The run's files, chunk by chunk, from its blocks; a block is opened (a folder listed) when the chunks
    reach it, and the one after it then, so that the number of files is known once the last is open."""

    def __init__(self, blocks: Iterable[_Block]) -> None:
        self._blocks = iter(blocks)
        self._block: Optional[_Block] = None
        self._next: Optional[_Block] = None
        self._at = 0
        self.first = 0  # index of the next chunk's first file
        self.exhausted = False
        self._ended = False
        self._pull()
        self._open()

    def _pull(self) -> None:
        self._next = next(self._blocks, None)
        if self._next is None:
            self._ended = True

    def _open(self) -> None:
        self._block, self._at = self._next, 0
        if self._block is not None:
            self._pull()

    def total(self) -> Optional[int]:
        """The number of files of the run, once every block is open."""
        if not self._ended:
            return None
        return self.first + (len(self._block.names) - self._at if self._block is not None else 0)

    def take(self, count: int) -> Optional[_Chunk]:
        while self._block is not None and self._at >= len(self._block.names):
            self._open()
        block = self._block
        if block is None:
            self.exhausted = True
            return None
        n = 1 if block.line is not None else min(count, len(block.names) - self._at)
        chunk = _Chunk(self.first, block, self._at, self._at + n)
        self._at += n
        self.first += n
        return chunk


# dask.distributed has no type annotations: what it is given and gives back
# is Any here, so that a strictly typed program that uses this module passes.
def _distributed() -> Any:
    import distributed

    return distributed


def _command_distributed() -> Any:
    """dask.distributed as the command's own client process uses it: see _no_code_for_the_dashboard and
    _versions_without_pandas. What a program that calls results() has is left alone."""
    distributed = _distributed()
    _no_code_for_the_dashboard()
    _versions_without_pandas(distributed.versions)
    return distributed


def _no_code_for_the_dashboard() -> None:
    # Each submission also sends the source of the code that made it, for
    # the dashboard: the first non-dask frame up the stack, here qmevo.batch's
    # own, whose lookup takes 20 ms the first time (a walk of every module).
    # The command has no code of the user's to show.
    import dask

    key = "distributed.diagnostics.computations.ignore-modules"
    ignored = dask.config.get(key, default=None)
    if isinstance(ignored, list) and "qmevo" not in ignored:  # anything else is the user's to mend, as dask says
        dask.config.set({key: ignored + ["qmevo", "runpy", "__main__"]})


def _versions_without_pandas(versions: Any) -> None:
    """dask's handshake reports the versions of the packages it finds, and finds them by importing them: pandas
    alone, which the client never uses, is 24 MB of its memory and a fifth of a second. Its version is read
    from its installed metadata instead, unless pandas is imported already."""
    package_info: Optional[Callable[..., Dict[str, Any]]] = getattr(versions, "get_package_info", None)
    if package_info is None or getattr(package_info, "_qmevo_batch", False):
        return
    original: Callable[..., Dict[str, Any]] = package_info

    def get_package_info(pkgs: Iterable[Any]) -> Dict[str, Any]:
        imported: List[Any] = []
        read: Dict[str, Any] = {}
        for pkg in pkgs:
            name = pkg[0] if isinstance(pkg, (tuple, list)) else pkg
            if name == "pandas" and name not in sys.modules:
                import importlib.metadata  # 15 ms: not at the command's start

                try:
                    read[name] = importlib.metadata.version(name)
                except Exception:  # not installed: as the import would report it
                    read[name] = None
            else:
                imported.append(pkg)
        found = original(imported)
        found.update(read)
        return found

    get_package_info._qmevo_batch = True  # type: ignore[attr-defined]
    versions.get_package_info = get_package_info


def _import_distributed_quietly() -> None:
    try:
        # The client's handshake imports what its version report needs: now,
        # beside the listing, not then.
        _command_distributed().versions.get_versions()
    except BaseException:
        pass


def _threads(client: Any) -> int:
    try:
        return sum(client.nthreads().values())
    except Exception:
        return 0


def _heartbeats(client: Any) -> Dict[str, Any]:
    """Each worker's last heartbeat as the scheduler saw it, from the client's copy of the scheduler's state."""
    try:
        return {a: w.get("last_seen") for a, w in client.scheduler_info()["workers"].items()}
    except Exception:
        return {}


# The client's copy of the heartbeats is refreshed every 2 s and the workers
# of a large cluster beat every few seconds: a shorter silence than this says
# nothing. It is also the least
# silence for which a worker is taken out at all: on a loaded machine a
# healthy worker's reports can lag by seconds, and under a short --timeout it
# would be taken out with the rest of the run's workers.
HEARTBEAT_SILENCE = 15.0


def _remove_worker(client: Any, address: str) -> None:
    """Takes a worker that stopped answering out of the scheduler, as the scheduler itself does after its
    worker-ttl (5 minutes by default): the tasks it held go to the other workers. It is not told to close, which
    would shut down its nanny too; once it answers again it finds itself unknown and restarts under its nanny."""

    # Defined here, so that it goes to the scheduler by value: the scheduler
    # need not have qmevo installed.
    async def remove(dask_scheduler: Any, address: str, stimulus_id: str) -> Any:
        return await dask_scheduler.remove_worker(address, stimulus_id=stimulus_id, safe=False, close=False)

    try:
        client.run_on_scheduler(remove, address=address, stimulus_id=f"qmevo-batch-silent-{time.time()}")
    except Exception:
        pass


class _Piece(NamedTuple):
    """Lines given out: those of block.names[start:start + len(codes)], joined by newlines, and their codes."""

    block: _Block
    start: int
    text: bytes
    codes: bytes


def _pieces(client: Any, blocks: Iterable[_Block], *, weighted: bool = False, allow_nonfinite: bool = False,
            max_memory: MaxMemory = None, timeout: float = DEFAULT_TIMEOUT, chunk_bytes: int = DEFAULT_CHUNK_BYTES,
            in_flight: Optional[int] = None, held_lines: int = HELD_LINES) -> Iterator[_Piece]:
    """The run of results(), its lines given out a piece (a chunk's, or part of one) at a time."""
    distributed = _distributed()
    KilledWorker, as_completed = distributed.KilledWorker, distributed.as_completed

    if not timeout > 0:
        raise ValueError("timeout: expected a positive number of seconds")
    if chunk_bytes < 1:
        raise ValueError("chunk_bytes: expected a positive number of bytes")
    feed = _Feed(blocks)  # lists the first folder: the workers may join meanwhile
    done = 0
    if feed.total() == 0:
        return
    run_id = uuid.uuid4().hex[:12]
    topic = f"qmevo-batch-{run_id}"
    interval = min(1.0, timeout / 4.0)
    silence = max(timeout, HEARTBEAT_SILENCE)  # see HEARTBEAT_SILENCE
    unstarted = max(2 * timeout, silence + timeout)
    reports: List[Tuple[float, str, str, int, float, str]] = []  # (client time, key, kind, index, seconds, worker)
    lock = threading.Lock()

    def of_total() -> str:
        total = feed.total()
        return f"{done} of {total} files done" if total is not None else f"{done} files done"

    def on_event(event: Any) -> None:
        _, (key, kind, index, elapsed, address) = event
        with lock:
            reports.append((time.monotonic(), key, kind, index, elapsed, address))

    client.subscribe_topic(topic, on_event)
    abandoned: Dict[str, Any] = {}  # key -> future
    try:
        started = time.monotonic()
        threads = _threads(client)  # a round trip to the scheduler: once, not twice, before the first task
        while threads == 0:
            if time.monotonic() - started > timeout:
                raise BatchError(f"no workers joined the cluster within {timeout:g} s; {of_total()}", 0)
            time.sleep(0.1)
            threads = _threads(client)
        # Follows the cluster's threads as workers come and go (counted again
        # below). Two a thread: one running and one waiting keeps it busy, and
        # each holds a result of some 1,200 lines on its way to the client.
        limit = in_flight or max(8, 2 * threads)
        # Submitted a few at a time: each call costs the client milliseconds.
        per_submit = max(1, threads)
        # Files a chunk: the first ones few, then as many as the budget takes
        # at the files' mean cost so far (the workers stop at the budget and
        # give back the rest).
        most = max(1, chunk_bytes // FILE_COST_BYTES)
        count = min(FIRST_CHUNK_FILES, most)
        cost_seen, files_seen = 0, 0
        queue: Deque[_Chunk] = collections.deque()  # parts of chunks that go again, ahead of the fresh ones
        running: Dict[str, _Chunk] = {}  # key -> chunk
        # Chunks given up on a stuck file (in `abandoned`). Their futures are
        # kept, so that the scheduler counts the threads they hold as busy and
        # sends the other work elsewhere; they are let go once they end or
        # start again.
        held: Dict[int, _Piece] = {}  # index of a piece's first file -> piece, complete but not yet given out
        held_count = 0
        counter = itertools.count()
        last_completion = time.monotonic()
        idle_since: Optional[float] = None
        heard: Dict[str, float] = {}  # worker -> when its last report came
        beats: Dict[str, Tuple[Any, float]] = {}  # worker -> (its last heartbeat, when we saw that change)
        # Workers taken out for their silence: what they send once they wake
        # up is about chunks that run elsewhere now, with their paused time
        # counted as time on a file.
        removed: Set[str] = set()

        # Results are fetched in the background as the chunks complete.
        completed = as_completed(with_results=True, raise_errors=False)

        def submit(chunks: List[_Chunk]) -> None:
            # One call for several chunks. Earlier files go first on the
            # scheduler too, so that a part that goes again does not wait
            # behind later chunks.
            now = time.monotonic()
            keys = [f"qmevo-batch-{run_id}-{next(counter)}" for _ in chunks]
            futures = client.map(
                _run_chunk, keys, [c.block.prefix for c in chunks], [c.block.joined(c.start, c.stop) for c in chunks],
                key=keys, pure=False, weighted=bool(weighted), allow_nonfinite=bool(allow_nonfinite),
                max_memory=max_memory, topic=topic, interval=interval, budget=chunk_bytes,
                priority=-min(c.first for c in chunks),
            )
            for chunk, key, future in zip(chunks, keys, futures):
                chunk.key, chunk.since, chunk.future = key, now, future
                running[key] = chunk
                completed.add(future)

        def again(*parts: _Chunk) -> None:
            for chunk in reversed([c for c in parts if len(c)]):
                queue.appendleft(chunk)

        def settle(chunk: _Chunk, text: bytes, codes: bytes) -> None:
            nonlocal held_count
            held[chunk.first] = _Piece(chunk.block, chunk.start, text, codes)
            held_count += len(codes)

        def fail(chunk: _Chunk, message: str) -> None:
            paths = [chunk.block.path(k) for k in range(chunk.start, chunk.stop)]
            text = "\n".join(error_line(p, f"{p}: {message}", EXIT_UNFINISHED) for p in paths)
            settle(chunk, text.encode(), bytes([EXIT_UNFINISHED]) * len(paths))

        last_count = time.monotonic()
        while True:
            # A slow chunk holds back the lines after it, not the workers:
            # fresh chunks go on until held_lines lines wait behind it. The
            # earliest missing line is always in a running chunk or in the
            # queue, so the queue is never held back: the lines it alone can
            # release would otherwise keep the limit reached for ever.
            batch: List[_Chunk] = []
            requeued = False
            while len(running) + len(batch) < limit:
                if queue:
                    chunk, part = queue.popleft(), True
                elif feed.exhausted or held_count >= held_lines:
                    break
                else:
                    fresh = feed.take(count)
                    if fresh is None:
                        break
                    chunk, part = fresh, False
                    if not files_seen:
                        count = min(2 * count, most, FIRST_CHUNKS_GROW_TO)
                    if chunk.block.line is not None:  # a folder that could not be listed: its line, never sent
                        settle(chunk, chunk.block.line.encode(), bytes([EXIT_BAD_INPUT]))
                        continue
                if batch and part != requeued:  # parts that go again have their own, higher priority
                    submit(batch)
                    batch = []
                requeued = part
                batch.append(chunk)
                if len(batch) == per_submit:
                    submit(batch)
                    batch = []
            if batch:
                submit(batch)

            while done in held:
                piece = held.pop(done)
                held_count -= len(piece.codes)
                done += len(piece.codes)
                yield piece
            if feed.exhausted and not running and not queue and not held:
                return

            finished = completed.next_batch(block=False)
            if not finished:
                time.sleep(0.002)
            if client.status not in ("running", "newly-created"):
                raise BatchError(f"lost the scheduler; {of_total()}", done)
            now = time.monotonic()
            with lock:
                news, reports[:] = list(reports), []
            for when, key, kind, index, elapsed, address in news:
                if address in removed:
                    continue
                heard[address] = when
                reported = running.get(key)
                if reported is None:
                    if kind == "start" and key in abandoned:  # its worker died: it would block another thread
                        abandoned.pop(key).cancel()
                    continue
                if kind == "start":  # also when it starts again on another worker
                    reported.started, reported.worker = True, address
                elif address != reported.worker:  # from a worker it ran on before
                    continue
                # A report after a silence longer than the timeout: the worker
                # was stopped (paused, swapping) but not for long enough to be
                # taken out. The time on its file counts from now.
                excused = reported.excused if index == reported.file and kind != "start" else 0.0
                if reported.heard and when - reported.heard > timeout:
                    excused = elapsed
                reported.file, reported.elapsed, reported.heard, reported.excused = index, elapsed, when, excused

            for f, result in finished:
                ended = running.pop(f.key, None)
                if ended is None:  # given up on, or cancelled here
                    abandoned.pop(f.key, None)
                    f.release()
                    continue
                if f.status == "cancelled":
                    raise BatchError(f"lost the scheduler; {of_total()}", done)
                chunk = ended
                last_completion = now
                error = None if f.status == "finished" else result
                if isinstance(error, tuple):  # (type, exception, traceback)
                    error = error[1]
                f.release()
                if error is None:
                    text, codes, cost = result
                    n = len(codes)
                    cost_seen, files_seen = cost_seen + cost, files_seen + n
                    count = max(1, min(most, math.ceil(chunk_bytes * files_seen / max(1, cost_seen))))
                    if n < len(chunk):  # beyond the budget: the rest goes again, first
                        again(chunk.part(n, len(chunk)))
                        chunk = chunk.part(0, n)
                    settle(chunk, text, codes)
                elif len(chunk) > 1:  # which file it was is not known: each goes alone
                    again(*[chunk.part(k, k + 1) for k in range(len(chunk))])
                elif isinstance(error, KilledWorker):
                    fail(chunk, "the workers running it died (killed, or out of memory)")
                else:
                    fail(chunk, f"the task failed: {type(error).__name__}: {error}")

            # A worker silent for long: neither a report nor a heartbeat. Its
            # files are not at fault (a stuck read still has its reports
            # coming), so its chunks go to the other workers, whole. The
            # reports on a chunk alone say nothing: they end when its task
            # does, and its result can still be long in coming (below), or its
            # task be running again elsewhere and not have said so yet.
            silent: Set[str] = set()
            if now - last_count > 0.5:  # calls to the scheduler, or its state as the client last had it
                threads, last_count = _threads(client), now
                limit = in_flight or max(8, 2 * threads)
                per_submit = max(1, threads)
                seen = _heartbeats(client)
                for address in list(beats):
                    if address not in seen:
                        del beats[address]
                for address, beat in seen.items():
                    if address not in beats or beats[address][0] != beat:
                        beats[address] = (beat, now)
                    elif now - max(beats[address][1], heard.get(address, 0.0)) > silence:
                        silent.add(address)
            for address in silent - removed:
                removed.add(address)
                # The client fetches results a batch of keys at a time, each
                # batch whole: a result finished on the lost worker and still
                # to be fetched holds up its batch (with the results of other
                # workers that joined it) until dask's connect timeout, 30 s
                # by default, even once the scheduler has it again elsewhere.
                # Those chunks go again under keys of their own. Which they
                # are is known only now: once the worker is out, the
                # scheduler has them as waiting again.
                unfetched = sorted((c for c in running.values() if c.future.status == "finished"), key=lambda c: c.first)
                _remove_worker(client, address)
                for chunk in unfetched:
                    del running[chunk.key]
                    chunk.future.cancel()
                again(*[c.part(0, len(c)) for c in unfetched])
                for chunk in running.values():
                    if chunk.worker == address:
                        chunk.started, chunk.worker, chunk.since = False, None, now
                last_completion = now

            for key, chunk in list(running.items()):
                if chunk.started:
                    if chunk.elapsed - chunk.excused < timeout:
                        continue
                    # Its worker, still reporting, has been on one file for
                    # the timeout: that file's read makes no progress. It holds
                    # its thread; the other files go again.
                    k = chunk.file
                    fail(chunk.part(k, k + 1), f"no progress within {timeout:g} s")
                    again(chunk.part(0, k), chunk.part(k + 1, len(chunk)))
                    abandoned[key] = chunk.future
                    del running[key]
                    last_completion = now
                    continue
                # A silent worker holding it is taken out first; one that
                # finished it has started it.
                if now - max(chunk.since, last_completion) > unstarted and chunk.future.status != "finished":
                    fail(chunk, f"not started within {unstarted:g} s (no free worker: stuck files or paused workers)")
                    del running[key]
                    chunk.future.cancel()
                    last_completion = now

            if threads <= len(abandoned):
                idle_since = idle_since or now
                if now - idle_since > timeout:
                    why = "no workers" if threads == 0 else f"all {threads} worker threads held by files that are stuck"
                    raise BatchError(f"{why} for {timeout:g} s; {of_total()}", done)
            else:
                idle_since = None
    finally:
        for future in abandoned.values():
            future.cancel()
        try:
            client.unsubscribe_topic(topic)
        except Exception:
            pass


def results(client: "Client", files: Iterable[str], *, weighted: bool = False, allow_nonfinite: bool = False,
            max_memory: MaxMemory = None, timeout: float = DEFAULT_TIMEOUT, chunk_bytes: int = DEFAULT_CHUNK_BYTES,
            in_flight: Optional[int] = None, held_lines: int = HELD_LINES) -> Iterator[Tuple[str, str, int]]:
    """Yields (source, line, exit code) for every path of `files`, in their order, as the chunks complete.

    `files` should be absolute paths the workers can open (see feature_files);
    they are taken as the run reaches them, so a generator is not held whole.
    Files go in chunks of about `chunk_bytes` (each file counted as its size
    plus FILE_COST_BYTES, sized by the workers). At most `in_flight` chunks
    (default: twice the cluster's threads, at least 8, counted again as
    workers come and go) are in flight, and no fresh chunk is submitted while
    `held_lines` lines wait for an earlier one; the parts of chunks that go
    again (which hold the earliest missing lines) always go, and go first. A
    file whose worker reports no progress on it for `timeout` seconds gives an
    error line, and the other files of its chunk go again. A worker that stops
    reporting (and heart-beating) for `timeout` seconds, and at least
    HEARTBEAT_SILENCE, is taken out of the scheduler, so that its chunks run
    elsewhere; no file is blamed for it. A chunk not started for as long again
    as that after the last completion gives error lines. A chunk whose workers
    died too often goes again file by file. `max_memory` is what reading one
    file may take (see summarize). Raises BatchError when the cluster has had
    no worker, or only threads held by stuck files, for `timeout` seconds, or
    when the scheduler is lost; its ``done`` counts the files given out before.
    """
    for piece in _pieces(client, _path_blocks(files), weighted=weighted, allow_nonfinite=allow_nonfinite,
                         max_memory=max_memory, timeout=timeout, chunk_bytes=chunk_bytes, in_flight=in_flight,
                         held_lines=held_lines):
        block, start = piece.block, piece.start
        for k, (line, code) in enumerate(zip(piece.text.decode().split("\n"), piece.codes)):
            yield block.path(start + k), line, code


# The output is read in pieces of this many bytes by --resume.
_READ_BYTES = 1 << 20
# Names hashed at a time, by --resume: the names are not all held at once.
_HASH_NAMES = 10_000


def _name_keys(names: Sequence[bytes]) -> "Tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]":
    """What --resume keeps of each name (its bytes): two 64-bit hashes (Python's keyed SipHash of the bytes and
    of a newline and the bytes), 16 bytes a name where a set of the names took some 150; 128 bits, so that two
    of a million names agree by chance with odds of about 1e-27. Returns two int64 arrays."""
    import numpy as np

    n = len(names)
    first = np.fromiter(map(hash, names), dtype=np.int64, count=n)
    second = np.fromiter(map(hash, map(b"\n".__add__, names)), dtype=np.int64, count=n)
    return first, second


def _written_sources(path: Union[str, "os.PathLike[str]"]) -> "Tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]":
    """The keys (see _name_keys) of the sources of an earlier output's complete lines, sorted; a last line cut
    short is removed first.

    Only each line's start is looked at, the "source" that the tool writes first, and the file is read in
    pieces: a complete output of a million lines (some 850 MB) is neither held nor parsed whole."""
    import numpy as np

    names: List[bytes] = []
    keys: Tuple[List[Any], List[Any]] = ([], [])
    try:
        f = open(path, "r+b")
    except FileNotFoundError:
        f = None
    if f is not None:
        with f:
            size = f.seek(0, os.SEEK_END)
            # A cut-short last line: back to the last newline, in pieces.
            end = size
            while end > 0:
                start = max(0, end - _READ_BYTES)
                f.seek(start)
                piece = f.read(end - start)
                if end == size and piece.endswith(b"\n"):
                    break
                at = piece.rfind(b"\n")
                if at >= 0:
                    end = start + at + 1
                    break
                end = start
            if end < size:
                f.truncate(end)
            f.seek(0)
            # The pieces are read into one buffer, not each into a fresh byte
            # string joined to the rest of the piece before (two copies of
            # every piece, in memory mapped afresh): 1.43 s instead of 1.57 s
            # for a million lines.
            buf = bytearray(b"\n")  # each piece starts with the newline that ends the line before
            have = 1  # the bytes of buf in use
            left = end
            while left > 0:
                want = min(_READ_BYTES, left)
                if len(buf) < have + want:
                    buf.extend(bytes(have + want - len(buf)))
                got = f.readinto(memoryview(buf)[have:have + want])
                if not got:  # cut short meanwhile
                    break
                left -= got
                have += got
                cut = buf.rfind(b"\n", 0, have)  # the lines before it are complete
                found = _line_sources(buf, cut)
                if buf.find(b"\\", 0, have) < 0:  # no escapes: each name is its bytes as they stand
                    names += found
                else:
                    for raw in found:
                        if b"\\" in raw:  # escapes: the name as JSON reads it, then its bytes
                            try:
                                raw = os.fsencode(json.loads(b'"' + raw + b'"'))
                            except (ValueError, UnicodeError):
                                continue
                        names.append(raw)
                buf[:have - cut] = buf[cut:have]
                have -= cut
                if len(names) >= _HASH_NAMES:  # hashed as they come
                    for k, h in zip(keys, _name_keys(names)):
                        k.append(h)
                    names = []
    for k, h in zip(keys, _name_keys(names)):
        k.append(h)
    # Each array let go as soon as its successor is made: at a million
    # names, 32 MB at most instead of 56.
    first = np.concatenate(keys[0])
    keys[0].clear()
    second = np.concatenate(keys[1])
    keys[1].clear()
    order = np.argsort(first)  # _unwritten looks through the names of equal first hashes in any order
    first = first[order]
    second = second[order]
    return first, second


def _unwritten(blocks: Iterable[_Block], written: "Tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]",
               skipped: Optional[List[int]] = None) -> Iterator[_Block]:
    """The blocks without the files whose names have a key in `written` (see _written_sources), as they come;
    `skipped[0]` counts the files left out."""
    import numpy as np

    first, second = written
    for block in blocks:
        if len(first) == 0 or block.line is not None:
            yield block
            continue
        names = block.names
        keep = []
        for i in range(0, len(names), _HASH_NAMES):  # by slices: the names' bytes are not all held at once
            part = names[i:i + _HASH_NAMES]
            q1, q2 = _name_keys([block.prefix + n for n in (part if isinstance(part, list) else part.tolist())])
            at = np.minimum(np.searchsorted(first, q1), len(first) - 1)
            hit = first[at] == q1
            done = hit & (second[at] == q2)
            # The first hash of two written names may agree: the others with the same one, by hand.
            for j in np.flatnonzero(hit & ~done).tolist():
                m = int(at[j])
                while m < len(first) and first[m] == q1[j] and not done[j]:
                    done[j] = second[m] == q2[j]
                    m += 1
            keep.append(np.flatnonzero(~done) + i)
        kept = np.concatenate(keep) if keep else np.array([], dtype=np.intp)
        if skipped is not None:
            skipped[0] += len(names) - len(kept)
        if len(kept) == len(names):
            yield block
        elif len(kept):
            yield _Block(block.prefix, [names[j] for j in kept.tolist()] if isinstance(names, list) else names[kept])


def _not_written(files: Sequence[str], written: "Tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]") -> List[str]:
    """The paths of `files` whose names have no key in `written`, in their order."""
    out: List[str] = []
    for block in _unwritten(_path_blocks(files), written):
        out.extend(block.path(k) for k in range(len(block.names)))
    return out


def _emitter(out: Any) -> Callable[[bytes], None]:
    """Writes bytes of lines to `out`: a binary stream as they are, a text stream's buffer after what the
    stream holds, and any other text stream decoded."""
    if isinstance(out, io.TextIOBase) or not hasattr(out, "mode") or "b" not in getattr(out, "mode", ""):
        buffer: Any = getattr(out, "buffer", None)
        if buffer is not None:
            def to_buffer(data: bytes) -> None:
                out.flush()
                buffer.write(data)
            return to_buffer
        if isinstance(out, io.TextIOBase):
            def to_text(data: bytes) -> None:
                out.write(data.decode())
            return to_text

    def to_binary(data: bytes) -> None:
        out.write(data)
    return to_binary


def _write(client: "Client", blocks: Iterable[_Block], out: Any, *, progress: bool = False,
           **options: Any) -> int:
    emit = _emitter(out)
    bar = None
    if progress:
        try:
            import importlib

            bar = importlib.import_module("tqdm").tqdm(unit="file", file=sys.stderr, smoothing=0.1)
        except ImportError:
            bar = None
    code = EXIT_OK
    pending: List[bytes] = []
    count = 0
    last_flush = -math.inf  # the first lines go out at once, not once a thousand have come

    def flush() -> None:
        nonlocal pending, count
        pending.append(b"")  # the last line's newline
        emit(b"\n".join(pending))
        out.flush()
        if bar is not None:
            bar.update(count)
        pending, count = [], 0

    try:
        for piece in _pieces(client, blocks, **options):
            if piece.codes:
                code = max(code, max(piece.codes))
            pending.append(piece.text)
            count += len(piece.codes)
            now = time.monotonic()
            if count >= 1000 or now - last_flush > 0.2:
                flush()
                last_flush = now
    finally:
        if pending:
            flush()
        if bar is not None:
            bar.close()
    return code


def write(client: "Client", files: Iterable[str], out: Union[TextIO, "io.BufferedIOBase"], *,
          progress: bool = False, weighted: bool = False, allow_nonfinite: bool = False, max_memory: MaxMemory = None,
          timeout: float = DEFAULT_TIMEOUT, chunk_bytes: int = DEFAULT_CHUNK_BYTES, in_flight: Optional[int] = None,
          held_lines: int = HELD_LINES) -> int:
    """Writes every file's line to the stream `out` (text or binary) in order, flushed as they come; returns the
    exit code.

    The options are those of results(). The lines come from the workers ready
    to be written, a chunk's at a time. Raises BatchError as results() does,
    after flushing what was written.
    """
    return _write(client, _path_blocks(files), out, progress=progress, weighted=weighted,
                  allow_nonfinite=allow_nonfinite, max_memory=max_memory, timeout=timeout, chunk_bytes=chunk_bytes,
                  in_flight=in_flight, held_lines=held_lines)


# The C allocator's settings for the workers of the local cluster. Dask starts
# its workers with MALLOC_TRIM_THRESHOLD_=65536, which also fixes the mmap
# threshold at 128 KiB: every block of a file's features, its copy in the set
# and its featurelets is then mapped afresh and faulted in page by page, which
# made 2,000 mixed files take 1.9 times as long. These are the values glibc's
# own adaptive thresholds reach at most; what is freed beyond 64 MiB still
# goes back to the system. Variables set in the environment take precedence.
WORKER_MALLOC_ENVIRON = {"MALLOC_MMAP_THRESHOLD_": str(32 << 20), "MALLOC_TRIM_THRESHOLD_": str(64 << 20)}


def _local_cluster(workers: int, threads: int, security: Any = None) -> Any:
    """The command's own cluster, on loopback only. Pass fresh credentials as `security`
    (``distributed.security.Security.temporary()``): without them any local user could run code in it."""
    import dask

    LocalCluster = _distributed().LocalCluster

    environ = {f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in WORKER_MALLOC_ENVIRON.items()}
    with dask.config.set(environ):
        # Loopback only: the scheduler, the workers and their HTTP servers
        # (health and metrics; the scheduler's dashboard is off).
        return LocalCluster(
            n_workers=workers,
            threads_per_worker=threads,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
            worker_dashboard_address="127.0.0.1:0",
            scheduler_kwargs={"dashboard": False},
            security=security,
        )


class _IsInput(Exception):
    """The output is one of the inputs (its path in the message)."""


def _guarded(inputs: Iterable[Union[str, bytes, "os.PathLike[Any]"]], output: os.stat_result) -> List[_Block]:
    """The run's blocks, all listed now; raises _IsInput if the existing `output` is one of their files. Only
    what can be the output is stat()ed: a folder's entries with the output's inode number (the listing gives
    it without a call) and its symbolic links, and the files given as paths."""
    listed = list(_input_blocks(inputs, output))
    for block in listed:
        if block.line is None and not block.prefix:
            _refuse_the_output(block.names, output)
    return listed


def _refuse_the_output(paths: Iterable[bytes], output: os.stat_result) -> None:
    """Raises _IsInput if one of `paths` is the existing file `output`."""
    for path in paths:
        try:
            same = os.path.samestat(output, os.stat(path))
        except OSError:
            continue
        if same:
            raise _IsInput(os.fsdecode(path))


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m qmevo.batch",
        description="Reads and queries feature files on a dask.distributed cluster: one JSON line per file, "
        "in input order, as qmevo-features --json writes them.",
        epilog="exit codes: 0 every file done; 1 some file could not be read; 2 bad usage; 3 a query failed "
        "on some file; 4 the output could not be written; 5 some file needed more memory than --max-memory "
        "allows, or some file or the run could not be finished (timeout, workers dying, no workers, the "
        f"scheduler lost); 130 interrupted. The default timeout is {DEFAULT_TIMEOUT:g} s.",
    )
    parser.add_argument("inputs", nargs="+", metavar="FOLDER|FILE",
                        help=f"a folder (its {', '.join('*' + s for s in SUFFIXES[:-1])} and *{SUFFIXES[-1]} files, "
                        "sorted) or a file")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running scheduler; its workers must see the files under the same absolute paths")
    parser.add_argument("--workers", type=int, default=4, help="worker processes of the local cluster (default 4)")
    parser.add_argument("--threads", type=int, default=1, help="threads per worker of the local cluster (default 1)")
    parser.add_argument("--weighted", action="store_true", help="queries over the features whose weight is not <= 0")
    parser.add_argument("--allow-nonfinite", action="store_true", help="accept NaN and infinite positions")
    parser.add_argument("--max-memory", metavar="SIZE",
                        help="how much memory reading one file may take: 512M, 2G (K, M, G, T: powers of 1024); "
                        "default half the worker's machine's; a file that needs more gets an error line, exit 5")
    parser.add_argument("--output", metavar="FILE", help="write the lines to FILE instead of standard output")
    parser.add_argument("--resume", action="store_true", help="with --output: skip the files FILE already has")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT, metavar="S",
                        help=f"seconds without progress before a task ends in error lines (default {DEFAULT_TIMEOUT:g})")
    parser.add_argument("--connect-timeout", type=float, default=DEFAULT_CONNECT_TIMEOUT, metavar="S",
                        help=f"seconds to reach the --scheduler (default {DEFAULT_CONNECT_TIMEOUT:g})")
    parser.add_argument("--chunk-bytes", type=int, default=DEFAULT_CHUNK_BYTES, metavar="B",
                        help=f"about this many bytes of files per task (default {DEFAULT_CHUNK_BYTES})")
    args = parser.parse_args(argv)
    if args.resume and not args.output:
        parser.error("--resume needs --output")
    for name in ("timeout", "connect_timeout"):
        if not 0 < getattr(args, name) < math.inf:
            parser.error(f"--{name.replace('_', '-')}: expected a positive number of seconds")
    if args.workers < 1 or args.threads < 1 or args.chunk_bytes < 1:
        parser.error("--workers, --threads and --chunk-bytes: expected positive numbers")
    if args.max_memory is not None:
        try:  # the readers' own parsing, which the workers apply
            _summarize(b"", False, False, args.max_memory)
        except ValueError as e:
            parser.error(f"--max-memory: expected a size such as 512M or 2G, found {str(e).rsplit('found ', 1)[-1]}")

    if "MALLOC_MMAP_THRESHOLD_" not in os.environ:  # a setting of the user's stands
        _map_large_blocks()
    # dask's import, a third of a second, goes on beside the listing of the
    # folders (which runs without the GIL); the import below waits for it,
    # and says what went wrong if it failed. Not for --resume: the import's
    # 50 MB would come on top of the written lines' sources, and a complete
    # output needs no dask at all.
    if not args.resume:
        threading.Thread(target=_import_distributed_quietly, name="qmevo-batch-import", daemon=True).start()
    blocks: Iterable[_Block]
    if args.output and os.path.exists(args.output):
        # As the tool refuses it: writing the lines over an input would
        # destroy it before it is read. The folders are listed first, then.
        try:
            blocks = _guarded(args.inputs, os.stat(args.output))
        except _IsInput as e:
            parser.error(f"--output {args.output} is the input {e}")
    else:
        blocks = _input_blocks(args.inputs)
    skipped = [0]
    if args.resume:
        # Before the inputs are looked at: those already done are not stat()ed.
        blocks = list(_unwritten(blocks, _written_sources(args.output), skipped))
        if skipped[0]:
            print(f"qmevo.batch: {skipped[0]} files already in {args.output}, skipped", file=sys.stderr)
    blocks = iter(blocks)
    first = next((b for b in blocks if len(b.names)), None)
    out: Any
    try:
        out = open(args.output, "ab" if args.resume else "wb") if args.output else sys.stdout.buffer
    except OSError as e:
        print(f"qmevo.batch: {args.output}: cannot write: {e.strerror}", file=sys.stderr)
        return EXIT_OUTPUT

    if first is None:
        if out is not sys.stdout.buffer:
            out.close()
        return EXIT_OK
    blocks = itertools.chain([first], blocks)

    distributed = _command_distributed()
    Client = distributed.Client

    cluster: Any = None
    client: Any = None
    where = f"; the lines so far are in {args.output}" if args.output else ""
    broken = False
    code = EXIT_OK
    try:
        if args.scheduler:
            try:
                client = Client(args.scheduler, timeout=args.connect_timeout)
            except Exception as e:  # OSError, or TypeError for a tls:// address without credentials
                _quiet()
                print(f"qmevo.batch: cannot reach the scheduler {args.scheduler}: {e}", file=sys.stderr)
                return EXIT_UNFINISHED
        else:
            Security = _distributed().security.Security

            # TLS with a certificate authority made for this run and kept
            # in memory (the workers get it from their nannies, not from
            # files): only this process can reach the cluster.
            cluster = _local_cluster(args.workers, args.threads, security=Security.temporary())
            client = Client(cluster)
            client.register_worker_plugin(_LeaveInterruptsToTheClient(), name="qmevo-batch-sigint")
        code = _write(client, blocks, out, progress=sys.stderr.isatty(), weighted=args.weighted,
                      allow_nonfinite=args.allow_nonfinite, max_memory=args.max_memory, timeout=args.timeout,
                      chunk_bytes=args.chunk_bytes)
    except BatchError as e:
        _quiet()
        print(f"qmevo.batch: {e}{where}", file=sys.stderr)
        return EXIT_UNFINISHED
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second one would break off the clean-up
        _quiet()
        print(f"qmevo.batch: interrupted{where}", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        _quiet()
        broken = True
    except OSError as e:
        print(f"qmevo.batch: cannot write the output: {e}", file=sys.stderr)
        return EXIT_OUTPUT
    finally:
        if out is not sys.stdout.buffer:
            try:
                out.close()
            except OSError:
                pass
        _quiet()
        for closing in (client, cluster):
            if closing is not None:
                try:
                    closing.close()
                except Exception:
                    pass
    if broken:
        # The reader went away (`| head -1`): end as the tool does, by
        # SIGPIPE, silently. Python ignores SIGPIPE, which dask's own sockets
        # need, so it is restored only now.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
    if code != EXIT_OK:
        print(f"qmevo.batch: some files failed (exit code {code}); their lines say why", file=sys.stderr)
    return code


class _LeaveInterruptsToTheClient:
    """A worker plugin for the command's own cluster: Ctrl-C at a terminal goes to the whole process group, and
    each worker would print its own traceback; the command ends them itself. Restarted workers get it too."""

    def setup(self, worker: Any) -> None:
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.SIG_IGN)


def _quiet() -> None:
    # The run is over: the client's own attempts to reconnect, the workers'
    # tasks cut short, and a worker held by a stuck file as its nanny ends it,
    # would follow as tracebacks and warnings.
    logging.disable(logging.CRITICAL)


if __name__ == "__main__":
    # Run as qmevo.batch, not __main__, so that the workers import the task
    # functions by name instead of receiving them pickled by value.
    from qmevo.batch import main as _main

    sys.exit(_main())
