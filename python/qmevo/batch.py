"""Feature files on a dask.distributed cluster: one JSON line per file, in input order.

    python3 -m qmevo.batch FOLDER|FILES... [--scheduler ADDRESS] [--workers N] [--threads T]
                           [--weighted] [--allow-nonfinite] [--output FILE [--resume]] [--timeout S]
                           [--connect-timeout S] [--chunk-bytes B]

Each file is read and queried on a worker by the qmevo-features tool's own
code (its readers, as ``qmevo.read``, and its report); its line is the tool's
``--json`` output, or the tool's error object ``{"source", "error",
"exitCode"}`` when it cannot be read or finished. ``source`` is the file's
absolute path: paths are made absolute here, so the workers must see the
files under the same paths. Without ``--scheduler`` a local cluster of
processes is started, listening on 127.0.0.1 only, with TLS and credentials
made for the run, so that no other local user can run code in it.

Files go to the workers in chunks of about ``chunk_bytes`` (each file counted
as its size plus ``FILE_COST_BYTES``), with a bounded number of chunks in
flight and of finished lines waiting for an earlier one, so memory does not
grow with the number of files. A chunk that makes no progress within the timeout is split into single
files; a single file that makes none becomes an error line. A chunk whose
worker died too often is split the same way, so only the file that kills the
workers fails. A worker that stops answering is taken out of the scheduler,
and its chunks run elsewhere: no file is blamed for it.

Exit codes: 0 every file done; 1 some file could not be read; 2 bad usage;
3 a query failed on some file (including no feature taking part), as the
tool; 4 the output could not be written; 5 some file or the run could not
be finished (no progress within the timeout, workers dying, no workers, the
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

from qmevo._qmevo import _input_suffixes, _summarize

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
DEFAULT_CHUNK_BYTES = 8 << 20
# Reaching a running scheduler takes milliseconds; a wrong address should not
# wait for the file timeout to say so.
DEFAULT_CONNECT_TIMEOUT = 10.0
# What one file costs beyond its bytes (opening it, the queries, its line),
# in bytes of reading: it keeps chunks of tiny files from holding thousands.
FILE_COST_BYTES = 4 << 10
# Lines complete but waiting for an earlier one, at most (about 750 bytes each).
HELD_LINES = 50_000
# A folder's feature files: those whose names end as the readers' formats say.
SUFFIXES = tuple(_input_suffixes)

EXIT_OK, EXIT_BAD_INPUT, EXIT_USAGE, EXIT_QUERY, EXIT_OUTPUT, EXIT_UNFINISHED = 0, 1, 2, 3, 4, 5
EXIT_INTERRUPTED = 128 + 2  # as a shell reports a command that SIGINT ended


class BatchError(RuntimeError):
    """The run could not go on (no workers, the scheduler lost); ``done`` files were given out before."""

    def __init__(self, message, done):
        super().__init__(message)
        self.done = done


class _Unlisted(str):
    """A folder that could not be listed, in the list of files: its error line goes out in its place."""

    def __new__(cls, path, line):
        self = super().__new__(cls, path)
        self.line = line
        return self


def _is_dir(entry):
    # A symlink loop or a link into a folder we may not enter raises here:
    # taken as a file, it gets the reader's own message for it.
    try:
        return entry.is_dir()
    except OSError:
        return False


def feature_files(inputs):
    """Absolute paths: each folder's files ending in one of SUFFIXES, sorted by name; files as given.

    A folder that cannot be listed stays in the list, as a path that gives its error line instead of being read.
    """
    files = []
    for item in inputs:
        item = os.path.abspath(os.fsdecode(item))
        if os.path.isdir(item):
            try:
                with os.scandir(item) as it:
                    names = sorted(e.name for e in it if e.name.endswith(SUFFIXES) and not _is_dir(e))
            except OSError as e:
                # As the tool's reader words a file it cannot open.
                files.append(_Unlisted(item, error_line(item, f"{item}: cannot open: {e.strerror}", EXIT_BAD_INPUT)))
                continue
            prefix = os.path.join(item, "")  # one join for the folder, not one per file
            files.extend([prefix + n for n in names])
        else:
            files.append(item)
    return files


_SURROGATE = re.compile("[\ud800-\udfff]")


def dumps(obj):
    """One line of strict JSON, as the tool writes it: a NaN or infinity left anywhere raises instead of writing
    Infinity; text other than ASCII stands as it is, and a name's bytes that are not UTF-8 (U+DC80 to U+DCFF
    from os.fsdecode) are written as their escapes, so that the line is UTF-8 and
    os.fsencode(json.loads(line)["source"]) gives the bytes again."""
    text = json.dumps(obj, allow_nan=False, separators=(",", ":"), ensure_ascii=False)
    return _SURROGATE.sub(lambda m: "\\u%04x" % ord(m.group()), text)


def error_line(source, message, code):
    return dumps({"source": source, "error": message, "exitCode": code})


def summarize(path, weighted=False, allow_nonfinite=False):
    """One file's line, as qmevo-features --json writes it, and its exit code.

    The tool's own reading, queries, conversion and JSON (its C++ code, run
    without the GIL, so that threads of one process read files side by side).
    A file that cannot be read gives the tool's error object with exit code
    1; a failing query is named in the line, with exit code 3.
    """
    raw = os.fsencode(path)
    if b"\0" in raw:  # as open() refuses it; the C++ reader would stop there
        return error_line(os.fsdecode(raw), "embedded null byte", EXIT_BAD_INPUT), EXIT_BAD_INPUT
    return _summarize(raw, bool(weighted), bool(allow_nonfinite))


# On a worker process: the chunks running there, and a thread that reports,
# every `interval` seconds, which file each is on and for how long. The client
# learns from it which file of a chunk makes no progress, even while that
# file's read blocks the task's thread.
_running = {}  # key -> [worker, topic, interval, last report, (index of the file, when it started)]
# The reports are also the worker's heartbeat: a file whose read blocks still
# has them coming, with its time on that file growing; a worker that stops
# (paused, swapping, its event loop blocked) has them stop.
_running_lock = threading.Lock()
_watcher = []


def _watch():
    while True:
        time.sleep(0.1)
        now = time.monotonic()
        with _running_lock:
            entries = list(_running.items())
        for key, e in entries:
            worker, topic, interval, last, (index, since) = e
            if now - last >= interval:
                e[3] = now
                try:
                    worker.log_event(topic, (key, "at", index, now - since, worker.address))
                except Exception:
                    pass


def _current_worker():
    try:
        from distributed import get_worker

        return get_worker()
    except (ImportError, ValueError):
        return None


def _run_chunk(key, paths, weighted, allow_nonfinite, topic, interval):
    """On a worker: the lines of a chunk's files, packed (see _pack)."""
    worker = _current_worker()
    entry = None
    if worker is not None:
        now = time.monotonic()
        worker.log_event(topic, (key, "start", 0, 0.0, worker.address))
        entry = [worker, topic, interval, now, (0, now)]
        with _running_lock:
            _running[key] = entry
            if not _watcher or not _watcher[0].is_alive():
                _watcher[:] = [threading.Thread(target=_watch, name="qmevo-batch-watch", daemon=True)]
                _watcher[0].start()
    try:
        out = []
        for k, p in enumerate(paths):
            if entry is not None:
                entry[4] = (k, time.monotonic())  # one store: the watcher never sees half of it
            out.append(summarize(p, weighted, allow_nonfinite))
        return _pack(out)
    finally:
        if entry is not None:
            with _running_lock:
                _running.pop(key, None)


# A chunk's result goes back as two byte strings, its lines joined by "\n"
# (a line of JSON holds none) and their exit codes, one byte each. Dask sends
# a byte string as it stands; a list of hundreds of (line, code) pairs it
# walks and pickles on the worker's event loop, which took the GIL from the
# next chunk's reads: the workers ran at half speed on small files.
def _pack(items):
    return "\n".join(line for line, _ in items).encode(), bytes(code for _, code in items)


def _unpack(packed):
    text, codes = packed
    return list(zip(text.decode().split("\n"), codes))


class _Chunk:
    __slots__ = ("first", "paths", "key", "future", "since", "started", "worker", "file", "elapsed", "heard")

    def __init__(self, first, paths):
        self.first = first  # index of its first file in the run
        self.paths = paths
        self.key = None
        self.future = None
        self.since = 0.0  # when it was submitted
        self.started = False  # its worker said it started
        self.worker = None  # the address of that worker
        self.file = 0  # which of its files runs, by the last report
        self.elapsed = 0.0  # for how long, by the worker's clock in that report
        self.heard = 0.0  # when the last report came


def _chunks(files, chunk_bytes):
    """Consecutive runs of files of about chunk_bytes each (a larger file alone), lazily."""
    start, paths, size = 0, [], 0
    for i, path in enumerate(files):
        if isinstance(path, _Unlisted):  # a chunk of its own, never sent
            if paths:
                yield _Chunk(start, paths)
            yield _Chunk(i, [path])
            start, paths, size = i + 1, [], 0
            continue
        try:
            cost = os.stat(path).st_size + FILE_COST_BYTES
        except OSError:
            cost = FILE_COST_BYTES  # its worker gives the error line
        if paths and size + cost > chunk_bytes:
            yield _Chunk(start, paths)
            start, paths, size = i, [], 0
        paths.append(path)
        size += cost
    if paths:
        yield _Chunk(start, paths)


def _threads(client):
    try:
        return sum(client.nthreads().values())
    except Exception:
        return 0


def _heartbeats(client):
    """Each worker's last heartbeat as the scheduler saw it, from the client's copy of the scheduler's state."""
    try:
        return {a: w.get("last_seen") for a, w in client.scheduler_info()["workers"].items()}
    except Exception:
        return {}


# The client's copy of the heartbeats is refreshed every 2 s and the workers
# of a large cluster beat every few seconds: a shorter silence than this says
# nothing about a worker that runs none of our chunks.
HEARTBEAT_SILENCE = 15.0


def _remove_worker(client, address):
    """Takes a worker that stopped answering out of the scheduler, as the scheduler itself does after its
    worker-ttl (5 minutes by default): the tasks it held go to the other workers. It is not told to close, which
    would shut down its nanny too; once it answers again it finds itself unknown and restarts under its nanny."""

    # Defined here, so that it goes to the scheduler by value: the scheduler
    # need not have qmevo installed.
    async def remove(dask_scheduler, address, stimulus_id):
        return await dask_scheduler.remove_worker(address, stimulus_id=stimulus_id, safe=False, close=False)

    try:
        client.run_on_scheduler(remove, address=address, stimulus_id=f"qmevo-batch-silent-{time.time()}")
    except Exception:
        pass


def results(
    client,
    files,
    *,
    weighted=False,
    allow_nonfinite=False,
    timeout=DEFAULT_TIMEOUT,
    chunk_bytes=DEFAULT_CHUNK_BYTES,
    in_flight=None,
    held_lines=HELD_LINES,
):
    """Yields (source, line, exit code) for every path of `files`, in their order, as the chunks complete.

    `files` should be absolute paths the workers can open (see feature_files).
    At most `in_flight` chunks (default: four times the cluster's threads, at
    least 8) are in flight, and no fresh chunk is submitted while `held_lines`
    lines wait for an earlier one; the parts of chunks that go again (which
    hold the earliest missing lines) always go, and go first. A file whose
    worker reports no progress on it for `timeout` seconds gives an error
    line, and the other files of its chunk go again. A worker that stops
    reporting (and heart-beating) for `timeout` seconds is taken out of the
    scheduler, so that its chunks run elsewhere; no file is blamed for it. A
    chunk not started within twice `timeout` of the last completion gives
    error lines. A chunk whose workers died too often goes again file by
    file. Raises BatchError when the cluster has had no worker, or only
    threads held by stuck files, for `timeout` seconds, or when the scheduler
    is lost; its ``done`` counts the files given out before.
    """
    from distributed import KilledWorker, as_completed

    if not timeout > 0:
        raise ValueError("timeout: expected a positive number of seconds")
    files = list(files)
    if not files:
        return
    total = len(files)
    done = 0
    run_id = uuid.uuid4().hex[:12]
    topic = f"qmevo-batch-{run_id}"
    interval = min(1.0, timeout / 4.0)
    reports = []  # (client time, key, kind, file index, seconds on it, worker), from the event thread
    lock = threading.Lock()

    def on_event(event):
        _, (key, kind, index, elapsed, address) = event
        with lock:
            reports.append((time.monotonic(), key, kind, index, elapsed, address))

    client.subscribe_topic(topic, on_event)
    try:
        started = time.monotonic()
        while _threads(client) == 0:
            if time.monotonic() - started > timeout:
                raise BatchError(f"no workers joined the cluster within {timeout:g} s; 0 of {total} files done", 0)
            time.sleep(0.1)
        threads = _threads(client)
        limit = in_flight or max(8, 4 * threads)
        # Chunks are sized by stat()ing their files: submitted a few at a
        # time, the first reach the workers without waiting for the whole
        # first fill (32 chunks of small files are some 20,000 calls).
        per_submit = max(1, threads)
        fresh = _chunks(files, chunk_bytes)
        exhausted = False
        queue = collections.deque()  # parts of chunks that go again, ahead of the fresh ones
        running = {}  # key -> chunk
        # Chunks given up on a stuck file. Their futures are kept, so that the
        # scheduler counts the threads they hold as busy and sends the other
        # work elsewhere; they are let go once they end or start again.
        abandoned = {}  # key -> future
        held = {}  # index of a file -> (line, code), complete but not yet given out
        counter = itertools.count()
        last_completion = time.monotonic()
        idle_since = None
        heard = {}  # worker -> when its last report came
        beats = {}  # worker -> (its last heartbeat by the scheduler's clock, when we saw that change)
        # Workers taken out for their silence: what they send once they wake
        # up is about chunks that run elsewhere now, with their paused time
        # counted as time on a file.
        removed = set()

        # Results are fetched in the background as the chunks complete.
        completed = as_completed(with_results=True, raise_errors=False)

        def submit(chunks):
            # One call for several chunks: each submission costs the client
            # milliseconds. Earlier files go first on the scheduler too, so
            # that a part that goes again does not wait behind later chunks.
            now = time.monotonic()
            keys = [f"qmevo-batch-{run_id}-{next(counter)}" for _ in chunks]
            futures = client.map(
                _run_chunk, keys, [c.paths for c in chunks], key=keys, pure=False, weighted=weighted,
                allow_nonfinite=allow_nonfinite, topic=topic, interval=interval, priority=-min(c.first for c in chunks),
            )
            for chunk, key, future in zip(chunks, keys, futures):
                chunk.key, chunk.since, chunk.future = key, now, future
                running[key] = chunk
                completed.add(future)

        def again(*parts):
            for chunk in reversed([c for c in parts if c.paths]):
                queue.appendleft(chunk)

        def settle(first, lines):
            for k, item in enumerate(lines):
                held[first + k] = item

        def fail(first, paths, message):
            settle(first, [(error_line(p, f"{p}: {message}", EXIT_UNFINISHED), EXIT_UNFINISHED) for p in paths])

        last_count = time.monotonic()
        while done < total:
            # A slow chunk holds back the lines after it, not the workers:
            # fresh chunks go on until held_lines lines wait behind it. The
            # earliest missing line is always in a running chunk or in the
            # queue, so the queue is never held back: the lines it alone can
            # release would otherwise keep the limit reached for ever.
            batch, requeued = [], False
            while len(running) + len(batch) < limit:
                if queue:
                    chunk, part = queue.popleft(), True
                elif exhausted or len(held) >= held_lines:
                    break
                else:
                    chunk, part = next(fresh, None), False
                    if chunk is None:
                        exhausted = True
                        break
                    if isinstance(chunk.paths[0], _Unlisted):
                        settle(chunk.first, [(chunk.paths[0].line, EXIT_BAD_INPUT)])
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

            finished = completed.next_batch(block=False)
            if not finished:
                time.sleep(0.005)
            if client.status not in ("running", "newly-created"):
                raise BatchError(f"lost the scheduler; {done} of {total} files done", done)
            now = time.monotonic()
            with lock:
                news, reports[:] = list(reports), []
            for when, key, kind, index, elapsed, address in news:
                if address in removed:
                    continue
                heard[address] = when
                chunk = running.get(key)
                if chunk is None:
                    if kind == "start" and key in abandoned:  # its worker died: it would block another thread
                        abandoned.pop(key).cancel()
                    continue
                if kind == "start":  # also when it starts again on another worker
                    chunk.started, chunk.worker = True, address
                elif address != chunk.worker:  # from a worker it ran on before
                    continue
                chunk.file, chunk.elapsed, chunk.heard = index, elapsed, when

            for f, result in finished:
                chunk = running.pop(f.key, None)
                if chunk is None:  # given up on, or cancelled here
                    abandoned.pop(f.key, None)
                    f.release()
                    continue
                if f.status == "cancelled":
                    raise BatchError(f"lost the scheduler; {done} of {total} files done", done)
                last_completion = now
                lines, error = (result, None) if f.status == "finished" else (None, result)
                if isinstance(error, tuple):  # (type, exception, traceback)
                    error = error[1]
                f.release()
                if lines is not None:
                    settle(chunk.first, _unpack(lines))
                elif len(chunk.paths) > 1:  # which file it was is not known: each goes alone
                    again(*[_Chunk(chunk.first + k, [p]) for k, p in enumerate(chunk.paths)])
                elif isinstance(error, KilledWorker):
                    fail(chunk.first, chunk.paths, "the workers running it died (killed, or out of memory)")
                else:
                    fail(chunk.first, chunk.paths, f"the task failed: {type(error).__name__}: {error}")

            # A worker silent for the timeout: no report on a chunk it runs,
            # or neither a report nor a heartbeat at all. Its files are not
            # at fault (a stuck read still has its reports coming), so its
            # chunks go to the other workers, whole.
            silent = {c.worker for c in running.values() if c.started and now - c.heard > timeout}
            if now - last_count > 0.5:  # calls to the scheduler, or its state as the client last had it
                threads, last_count = _threads(client), now
                seen = _heartbeats(client)
                for address in list(beats):
                    if address not in seen:
                        del beats[address]
                for address, beat in seen.items():
                    if address not in beats or beats[address][0] != beat:
                        beats[address] = (beat, now)
                    elif now - max(beats[address][1], heard.get(address, 0.0)) > max(timeout, HEARTBEAT_SILENCE):
                        silent.add(address)
            for address in silent - removed:
                removed.add(address)
                _remove_worker(client, address)
                for chunk in running.values():
                    if chunk.worker == address:
                        chunk.started, chunk.worker, chunk.since = False, None, now
                last_completion = now

            for key, chunk in list(running.items()):
                if chunk.started:
                    if chunk.elapsed < timeout:
                        continue
                    # Its worker, still reporting, has been on one file for
                    # the timeout: that file's read makes no progress. It holds
                    # its thread; the other files go again.
                    k = chunk.file
                    fail(chunk.first + k, chunk.paths[k:k + 1], f"no progress within {timeout:g} s")
                    again(_Chunk(chunk.first, chunk.paths[:k]), _Chunk(chunk.first + k + 1, chunk.paths[k + 1:]))
                    abandoned[key] = chunk.future
                    del running[key]
                    last_completion = now
                    continue
                # Twice the timeout: a silent worker holding it is taken out first.
                if now - max(chunk.since, last_completion) > 2 * timeout:
                    fail(chunk.first, chunk.paths,
                         f"not started within {2 * timeout:g} s (no free worker: stuck files or paused workers)")
                    del running[key]
                    chunk.future.cancel()
                    last_completion = now

            if threads <= len(abandoned):
                idle_since = idle_since or now
                if now - idle_since > timeout:
                    why = "no workers" if threads == 0 else f"all {threads} worker threads held by files that are stuck"
                    raise BatchError(f"{why} for {timeout:g} s; {done} of {total} files done", done)
            else:
                idle_since = None

            while done in held:
                line, code = held.pop(done)
                yield files[done], line, code
                done += 1
    finally:
        for f in abandoned.values() if "abandoned" in locals() else ():
            f.cancel()
        try:
            client.unsubscribe_topic(topic)
        except Exception:
            pass


# The start of a line as the tool and results() write it: the source first.
# A line is matched with the newline before it (a literal prefix, which the
# regex engine finds by a fast search instead of trying every position).
_SOURCE = re.compile(rb'\n\{"source":"([^"\\\n]*(?:\\.[^"\\\n]*)*)"')
_READ_BYTES = 1 << 20


def _name_keys(names):
    """What --resume keeps of each name (its bytes): two 64-bit hashes (Python's keyed SipHash of the bytes and
    of a newline and the bytes), 16 bytes a name where a set of the names took some 150; 128 bits, so that two
    of a million names agree by chance with odds of about 1e-27. Returns two int64 arrays."""
    import numpy as np

    n = len(names)
    first = np.fromiter(map(hash, names), dtype=np.int64, count=n)
    second = np.fromiter(map(hash, map(b"\n".__add__, names)), dtype=np.int64, count=n)
    return first, second


def _written_sources(path):
    """The keys (see _name_keys) of the sources of an earlier output's complete lines, sorted; a last line cut
    short is removed first.

    Only each line's start is looked at, the "source" that the tool writes first, and the file is read in
    pieces: a complete output of a million lines (some 850 MB) is neither held nor parsed whole."""
    import numpy as np

    names = []
    keys = ([], [])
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
            rest = b"\n"  # each piece starts with the newline that ends the line before
            left = end
            while left > 0:
                data = rest + f.read(min(_READ_BYTES, left))
                left = end - f.tell()
                cut = data.rfind(b"\n")  # the lines before it are complete
                found = _SOURCE.findall(data, 0, cut)
                if b"\\" not in data:  # no escapes: each name is its bytes as they stand
                    names += found
                else:
                    for raw in found:
                        if b"\\" in raw:  # escapes: the name as JSON reads it, then its bytes
                            try:
                                raw = os.fsencode(json.loads(b'"' + raw + b'"'))
                            except (ValueError, UnicodeError):
                                continue
                        names.append(raw)
                rest = data[cut:]
                if len(names) >= 10_000:  # hashed as they come: the names are not all held
                    for k, h in zip(keys, _name_keys(names)):
                        k.append(h)
                    names = []
    for k, h in zip(keys, _name_keys(names)):
        k.append(h)
    first, second = (np.concatenate(k) for k in keys)
    order = np.argsort(first)  # _not_written looks through the names of equal first hashes in any order
    return first[order], second[order]


def _not_written(files, written):
    """The files whose names have no key in `written` (see _written_sources), in their order."""
    import numpy as np

    first, second = written
    if len(first) == 0 or not files:
        return files
    encoding, errors = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()  # as os.fsencode
    # By slices: the names' bytes are not all held at once.
    keys = [_name_keys([f.encode(encoding, errors) for f in files[i:i + 10_000]]) for i in range(0, len(files), 10_000)]
    q1, q2 = (np.concatenate(k) for k in zip(*keys))
    at = np.minimum(np.searchsorted(first, q1), len(first) - 1)
    hit = first[at] == q1
    done = hit & (second[at] == q2)
    # The first hash of two written names may agree: the others with the same one, by hand.
    for i in np.flatnonzero(hit & ~done).tolist():
        j = int(at[i])
        while j < len(first) and first[j] == q1[i] and not done[i]:
            done[i] = second[j] == q2[i]
            j += 1
    return [f for f, d in zip(files, done.tolist()) if not d]


def write(client, files, out, *, progress=False, **options):
    """Writes every file's line to the text stream `out` in order, flushed as they come; returns the exit code.

    `options` are those of results(). Raises BatchError as results() does,
    after flushing what was written.
    """
    bar = None
    if progress:
        try:
            from tqdm import tqdm

            bar = tqdm(total=len(files), unit="file", file=sys.stderr, smoothing=0.1)
        except ImportError:
            bar = None
    code = EXIT_OK
    pending = []
    last_flush = time.monotonic()
    try:
        for _, line, c in results(client, files, **options):
            code = max(code, c)
            pending.append(line)
            now = time.monotonic()
            if len(pending) >= 1000 or now - last_flush > 0.2:
                out.write("\n".join(pending) + "\n")
                out.flush()
                if bar is not None:
                    bar.update(len(pending))
                pending, last_flush = [], now
    finally:
        if pending:
            out.write("\n".join(pending) + "\n")
            out.flush()
            if bar is not None:
                bar.update(len(pending))
        if bar is not None:
            bar.close()
    return code


# The C allocator's settings for the workers of the local cluster. Dask starts
# its workers with MALLOC_TRIM_THRESHOLD_=65536, which also fixes the mmap
# threshold at 128 KiB: every block of a file's features, its copy in the set
# and its featurelets is then mapped afresh and faulted in page by page, which
# made 2,000 mixed files take 1.9 times as long. These are the values glibc's
# own adaptive thresholds reach at most; what is freed beyond 64 MiB still
# goes back to the system. Variables set in the environment take precedence.
WORKER_MALLOC_ENVIRON = {"MALLOC_MMAP_THRESHOLD_": str(32 << 20), "MALLOC_TRIM_THRESHOLD_": str(64 << 20)}


def _local_cluster(workers, threads, security=None):
    """The command's own cluster, on loopback only. Pass fresh credentials as `security`
    (``distributed.security.Security.temporary()``): without them any local user could run code in it."""
    import dask
    from distributed import LocalCluster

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


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m qmevo.batch",
        description="Reads and queries feature files on a dask.distributed cluster: one JSON line per file, "
        "in input order, as qmevo-features --json writes them.",
        epilog="exit codes: 0 every file done; 1 some file could not be read; 2 bad usage; 3 a query failed "
        "on some file; 4 the output could not be written; 5 some file or the run could not be finished "
        f"(timeout, workers dying, no workers, the scheduler lost); 130 interrupted. The default timeout is "
        f"{DEFAULT_TIMEOUT:g} s.",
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

    files = feature_files(args.inputs)
    if args.resume:
        # Before the inputs are looked at: those already done are not stat()ed.
        total = len(files)
        files = _not_written(files, _written_sources(args.output))
        if total - len(files):
            print(f"qmevo.batch: {total - len(files)} files already in {args.output}, skipped", file=sys.stderr)
    if args.output and os.path.exists(args.output):
        # As the tool refuses it: writing the lines over an input would destroy it before it is read.
        out_id = os.stat(args.output)
        for f in files:
            try:
                same = os.path.samestat(out_id, os.stat(f))
            except OSError:
                continue
            if same:
                parser.error(f"--output {args.output} is the input {f}")
    try:
        out = open(args.output, "a" if args.resume else "w", encoding="utf-8") if args.output else sys.stdout
    except OSError as e:
        print(f"qmevo.batch: {args.output}: cannot write: {e.strerror}", file=sys.stderr)
        return EXIT_OUTPUT
    if not files:
        return EXIT_OK

    from distributed import Client

    cluster = client = None
    where = f"; the lines so far are in {args.output}" if args.output else ""
    broken = False
    try:
        if args.scheduler:
            try:
                client = Client(args.scheduler, timeout=args.connect_timeout)
            except Exception as e:  # OSError, or TypeError for a tls:// address without credentials
                _quiet()
                print(f"qmevo.batch: cannot reach the scheduler {args.scheduler}: {e}", file=sys.stderr)
                return EXIT_UNFINISHED
        else:
            from distributed.security import Security

            # TLS with a certificate authority made for this run and kept
            # in memory (the workers get it from their nannies, not from
            # files): only this process can reach the cluster.
            cluster = _local_cluster(args.workers, args.threads, security=Security.temporary())
            client = Client(cluster)
            client.register_worker_plugin(_LeaveInterruptsToTheClient(), name="qmevo-batch-sigint")
        code = write(client, files, out, progress=sys.stderr.isatty(), weighted=args.weighted,
                     allow_nonfinite=args.allow_nonfinite, timeout=args.timeout, chunk_bytes=args.chunk_bytes)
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
        if out is not sys.stdout:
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

    def setup(self, worker):
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.SIG_IGN)


def _quiet():
    # The run is over: the client's own attempts to reconnect, the workers'
    # tasks cut short, and a worker held by a stuck file as its nanny ends it,
    # would follow as tracebacks and warnings.
    logging.disable(logging.CRITICAL)


if __name__ == "__main__":
    # Run as qmevo.batch, not __main__, so that the workers import the task
    # functions by name instead of receiving them pickled by value.
    from qmevo.batch import main as _main

    sys.exit(_main())
