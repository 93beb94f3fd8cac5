"""Feature files on a dask.distributed cluster: one JSON line per file, in input order.

    python3 -m qmevo.batch FOLDER|FILES... [--scheduler ADDRESS] [--workers N] [--threads T]
                           [--weighted] [--allow-nonfinite] [--output FILE [--resume]] [--timeout S]

Each file is read by the package's reader (``qmevo.read``, the qmevo-features
tool's own) and queried on a worker; its line has the shape of the tool's
``--json`` output, or of the tool's error object ``{"source", "error",
"exitCode"}`` when it cannot be read or finished. ``source`` is the file's
absolute path: paths are made absolute here, so the workers must see the
files under the same paths. Without ``--scheduler`` a local cluster of
processes is started, listening on 127.0.0.1 only.

Files go to the workers in chunks of about ``chunk_bytes`` (each file counted
as its size plus ``FILE_COST_BYTES``), with a bounded number of chunks in
flight or waiting to be written, so memory does not grow with the number of
files. A chunk that makes no progress within the timeout is split into single
files; a single file that makes none becomes an error line. A chunk whose
worker died too often is split the same way, so only the file that kills the
workers fails.

Exit codes: 0 every file done; 1 some file could not be read; 2 bad usage;
3 a query failed on some file (including no feature taking part), as the
tool; 4 the output could not be written; 5 some file or the run could not
be finished (no progress within the timeout, workers dying, no workers, the
scheduler lost). The output written before a failure of the run is kept.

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
import math
import os
import sys
import threading
import time
import uuid

import numpy as np

import qmevo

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
# What one file costs beyond its bytes (opening it, the queries, its line),
# in bytes of reading: it keeps chunks of tiny files from holding thousands.
FILE_COST_BYTES = 16 << 10
SUFFIXES = (".csv", ".npy", ".csv.gz", ".npy.gz")

EXIT_OK, EXIT_BAD_INPUT, EXIT_USAGE, EXIT_QUERY, EXIT_OUTPUT, EXIT_UNFINISHED = 0, 1, 2, 3, 4, 5

# Status codes of the library, as the tool names them.
_ERR_NO_FEATURES = -0x7FFFFA7E
_ERR_OUT_OF_RANGE = -0x7FFFFB9F
_ERR_OUT_OF_MEMORY = -0x7FFFFEFF
_ERR_BAD_ARGUMENT = -0x7FFFFEFE


class BatchError(RuntimeError):
    """The run could not go on (no workers, the scheduler lost); ``done`` files were given out before."""

    def __init__(self, message, done):
        super().__init__(message)
        self.done = done


def status_name(status):
    """A status in the tool's words."""
    if status >= 0:
        return "ok"
    names = {
        _ERR_NO_FEATURES: "no features take part",
        _ERR_OUT_OF_RANGE: "out of range: a negative count",
        _ERR_OUT_OF_MEMORY: "out of memory",
        _ERR_BAD_ARGUMENT: "bad argument: NaN or overflowing positions",
    }
    return names.get(status, "status 0x%08X" % (status & 0xFFFFFFFF))


def feature_files(inputs):
    """Absolute paths: each folder's files ending in .csv, .npy (or those gzipped), sorted by name; files as given."""
    files = []
    for item in inputs:
        item = os.path.abspath(os.fsdecode(item))
        if os.path.isdir(item):
            with os.scandir(item) as it:
                names = sorted(e.name for e in it if e.name.endswith(SUFFIXES) and not e.is_dir())
            files.extend(os.path.join(item, n) for n in names)
        else:
            files.append(item)
    return files


def _number(v):
    v = float(v)
    return v if math.isfinite(v) else None


def dumps(obj):
    """One line of strict JSON: a NaN or infinity left anywhere raises instead of writing Infinity."""
    return json.dumps(obj, allow_nan=False, separators=(",", ":"))


def error_line(source, message, code):
    return dumps({"source": source, "error": message, "exitCode": code})


def _queries(s, weighted):
    """The tool's fields for the bounding box and the principal rectangle, and the worst status."""
    out = {}
    w = s.features["weight"]
    taking = len(w) if not weighted else int(np.count_nonzero(~(w <= 0)))
    out["takingPart"] = taking
    try:
        exact = s.bounding_box(weighted)
        box = s.integer_bounding_box(weighted)
        box_status = 0
    except qmevo.Error as e:
        box_status = e.status
    if box_status >= 0 and taking > 0:
        out["boundingBox"] = {
            "exact": {k: _number(v) for k, v in exact._asdict().items()},
            "integer": {k: int(v) for k, v in box._asdict().items()},
        }
        out["boundingBoxStatus"] = "ok"
    else:
        out["boundingBox"] = None
        out["boundingBoxStatus"] = status_name(box_status if box_status < 0 else _ERR_NO_FEATURES)
    try:
        r = s.principal_rect(weighted)
        rect_status = 0
    except qmevo.Error as e:
        rect_status = e.status
    if rect_status >= 0:
        out["principalRect"] = {
            "center": [_number(r.center[0]), _number(r.center[1])],
            "xLength": _number(r.x_length),
            "yLength": _number(r.y_length),
            "angleRad": _number(r.angle),
            "angleDeg": _number(r.angle * 180.0 / math.pi),
            "corners": [[_number(x), _number(y)] for x, y in r.corners.tolist()],
        }
    else:
        out["principalRect"] = None
    out["principalRectStatus"] = status_name(rect_status)
    return out, min(box_status, rect_status, 0)


def _featurelets(s):
    try:
        f = s.convert()
    except qmevo.Error as e:
        return {"status": status_name(e.status)}, e.status
    except MemoryError:
        return {"status": status_name(_ERR_OUT_OF_MEMORY)}, _ERR_OUT_OF_MEMORY
    r = f.records
    out = {"status": "ok", "count": len(r), "chains": len(f.chain_start)}
    out["flags"] = np.bincount(r["flags"] & 3, minlength=4).tolist()
    if len(r) > 0:
        # NaN coordinates are passed over, as fmin and fmax do in the tool.
        min_x, max_x = np.fmin.reduce(r["x"], initial=np.inf), np.fmax.reduce(r["x"], initial=-np.inf)
        min_y, max_y = np.fmin.reduce(r["y"], initial=np.inf), np.fmax.reduce(r["y"], initial=-np.inf)
        with np.errstate(invalid="ignore", over="ignore"):
            out["clientBox"] = {
                "x": _number(min_x),
                "y": _number(min_y),
                "width": _number(max_x - min_x),
                "height": _number(max_y - min_y),
            }
        g = r[0]
        out["first"] = {
            "x": _number(g["x"]),
            "y": _number(g["y"]),
            "angle": _number(g["angle"]),
            "magnitude": _number(g["magnitude"]),
            "weight": _number(g["weight"]),
            "flags": int(g["flags"]),
        }
    return out, 0


def summarize(path, weighted=False, allow_nonfinite=False):
    """One file's line, as qmevo-features --json writes it, and its exit code.

    A file that cannot be read gives the tool's error object with exit code 1;
    a failing query is named in the line, with exit code 3.
    """
    try:
        s = qmevo.read(path, allow_nonfinite=allow_nonfinite)
    except (OSError, ValueError) as e:
        return error_line(path, str(e), EXIT_BAD_INPUT), EXIT_BAD_INPUT
    except MemoryError:
        return error_line(path, f"{path}: out of memory", EXIT_BAD_INPUT), EXIT_BAD_INPUT
    try:
        j = {
            "source": path,
            "features": len(s),
            "chains": len(s.chains),
            "selection": "weighted" if weighted else "all",
            "transform": {"scale": 1.0, "rotationDeg": 0.0, "tx": 0.0, "ty": 0.0},
        }
        queries, status = _queries(s, weighted)
        j.update(queries)
        j["featurelets"], convert_status = _featurelets(s)
        code = EXIT_QUERY if min(status, convert_status) < 0 else EXIT_OK
        return dumps(j), code
    except MemoryError:
        return error_line(path, f"{path}: out of memory", EXIT_BAD_INPUT), EXIT_BAD_INPUT
    except Exception as e:  # a line for the file rather than a lost chunk
        return error_line(path, f"{path}: {type(e).__name__}: {e}", EXIT_QUERY), EXIT_QUERY


def _run_chunk(key, paths, weighted, allow_nonfinite, topic, interval):
    """On a worker: the lines of a chunk. Tells the client when it starts, and then at most every
    `interval` seconds, at a file boundary, that it goes on."""
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        worker = None

    def progress():
        if worker is not None:
            worker.log_event(topic, key)

    progress()
    last = time.monotonic()
    out = []
    for p in paths:
        out.append(summarize(p, weighted, allow_nonfinite))
        now = time.monotonic()
        if now - last >= interval:
            progress()
            last = now
    return out


class _Chunk:
    __slots__ = ("first", "paths", "key", "future", "since", "single")

    def __init__(self, first, paths):
        self.first = first  # index of its first file in the run
        self.paths = paths
        self.key = None
        self.future = None
        self.since = 0.0  # when it was submitted, or last made progress
        self.single = len(paths) == 1


def _chunks(files, chunk_bytes):
    """Consecutive runs of files of about chunk_bytes each (a larger file alone), lazily."""
    start, paths, size = 0, [], 0
    for i, path in enumerate(files):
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


def results(
    client,
    files,
    *,
    weighted=False,
    allow_nonfinite=False,
    timeout=DEFAULT_TIMEOUT,
    chunk_bytes=DEFAULT_CHUNK_BYTES,
    in_flight=None,
):
    """Yields (source, line, exit code) for every path of `files`, in their order, as the chunks complete.

    `files` should be absolute paths the workers can open (see feature_files).
    At most `in_flight` chunks (default: twice the cluster's threads, at least
    4) are submitted or waiting to be given out. A chunk that makes no progress
    within `timeout` seconds is split into single files, and a single file
    then gives an error line. Raises BatchError when the cluster has had no
    worker for `timeout` seconds or the scheduler is lost; its ``done`` counts
    the files given out before.
    """
    from distributed import wait
    from distributed.client import FIRST_COMPLETED

    if timeout <= 0:
        raise ValueError("timeout: expected a positive number of seconds")
    files = list(files)
    done = 0
    if not files:
        return
    run_id = uuid.uuid4().hex[:12]
    topic = f"qmevo-batch-{run_id}"
    interval = min(1.0, timeout / 4.0)
    heard = {}  # key -> when the chunk last said it goes on (client clock)
    lock = threading.Lock()

    def on_event(event):
        _, key = event
        with lock:
            heard[key] = time.monotonic()

    client.subscribe_topic(topic, on_event)
    try:
        started = time.monotonic()
        while _threads(client) == 0:
            if time.monotonic() - started > timeout:
                raise BatchError(f"no workers joined the cluster within {timeout:g} s; 0 of {len(files)} files done",
                                 0)
            time.sleep(0.1)
        limit = in_flight or max(4, 2 * _threads(client))
        fresh = _chunks(files, chunk_bytes)
        retry = collections.deque()  # split chunks, submitted before the fresh ones
        running = {}  # key -> chunk
        held = {}  # index of a file -> (line, code), complete but not yet given out
        held_chunks = []  # chunks in `held`, for the limit
        counter = itertools.count()
        last_completion = time.monotonic()
        no_workers_since = None

        def submit(chunk):
            chunk.key = f"qmevo-batch-{run_id}-{next(counter)}"
            chunk.since = time.monotonic()
            chunk.future = client.submit(
                _run_chunk, chunk.key, chunk.paths, weighted, allow_nonfinite, topic, interval,
                key=chunk.key, pure=False, retries=0,
            )
            running[chunk.key] = chunk

        def split(chunk):
            # Singles, back in the queue in order, ahead of the fresh chunks.
            retry.extendleft(reversed([_Chunk(chunk.first + k, [p]) for k, p in enumerate(chunk.paths)]))

        def settle(chunk, lines):
            for k, item in enumerate(lines):
                held[chunk.first + k] = item
            held_chunks.append(chunk)

        def fail_all(chunk, message):
            settle(chunk, [(error_line(p, f"{p}: {message}", EXIT_UNFINISHED), EXIT_UNFINISHED) for p in chunk.paths])

        exhausted = False
        while done < len(files):
            # Keep the cluster busy, within the limit on chunks not yet given out.
            while len(running) + len(held_chunks) < limit:
                if retry:
                    submit(retry.popleft())
                    continue
                chunk = None if exhausted else next(fresh, None)
                if chunk is None:
                    exhausted = True
                    break
                submit(chunk)

            futures = [c.future for c in running.values()]
            if not futures:
                time.sleep(interval)  # nothing can be in flight here; never spin
            try:
                wait(futures, timeout=interval, return_when=FIRST_COMPLETED)
            except TimeoutError:
                pass
            except Exception as e:  # the connection itself
                raise BatchError(f"lost the scheduler ({type(e).__name__}: {e}); {done} of {len(files)} files done",
                                 done) from None
            now = time.monotonic()
            with lock:
                progress = dict(heard)
            for key, chunk in list(running.items()):
                f = chunk.future
                if f.status in ("pending", "lost"):  # lost: the scheduler computes it again
                    continue
                if f.status == "cancelled" or client.status not in ("running", "newly-created"):
                    raise BatchError(f"lost the scheduler; {done} of {len(files)} files done", done)
                del running[key]
                heard.pop(key, None)
                last_completion = now
                if f.status == "finished":
                    try:
                        lines = f.result()
                    except Exception as e:
                        lines = None
                        error = e
                else:
                    lines = None
                    error = f.exception()
                f.release()
                if lines is not None:
                    settle(chunk, lines)
                elif not chunk.single:
                    split(chunk)
                else:
                    from distributed import KilledWorker

                    if isinstance(error, KilledWorker):
                        why = "the workers running it died (killed, or out of memory)"
                    else:
                        why = f"the task failed: {type(error).__name__}: {error}"
                    fail_all(chunk, why)
            # No progress: since its last word when it has started, else since
            # the later of its submission and the last chunk to complete.
            for key, chunk in list(running.items()):
                since = progress.get(key)
                if since is None:
                    since = max(chunk.since, last_completion)
                else:
                    since = max(since, chunk.since)
                if now - since > timeout:
                    del running[key]
                    chunk.future.cancel()
                    last_completion = now
                    if chunk.single:
                        fail_all(chunk, f"no progress within {timeout:g} s (a stuck read, or a paused worker)")
                    else:
                        split(chunk)
            if _threads(client) == 0:
                no_workers_since = no_workers_since or now
                if now - no_workers_since > timeout:
                    raise BatchError(f"no workers in the cluster for {timeout:g} s; {done} of {len(files)} files done",
                                     done)
            else:
                no_workers_since = None
            # Give out what is complete, in order.
            while done in held:
                line, code = held.pop(done)
                yield files[done], line, code
                done += 1
            held_chunks[:] = [c for c in held_chunks if c.first + len(c.paths) > done]
    finally:
        try:
            client.unsubscribe_topic(topic)
        except Exception:
            pass


def _written_sources(path):
    """The sources of the complete lines of an earlier output; a last line cut short is removed."""
    sources = set()
    try:
        with open(path, "r+b") as f:
            data = f.read()
            end = data.rfind(b"\n") + 1
            if end < len(data):
                f.truncate(end)
    except FileNotFoundError:
        return sources
    for raw in data[:end].splitlines():
        try:
            sources.add(json.loads(raw)["source"])
        except (ValueError, KeyError, TypeError):
            continue
    return sources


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


def _local_cluster(workers, threads):
    from distributed import LocalCluster

    # Loopback only: the scheduler, the workers and every dashboard.
    return LocalCluster(
        n_workers=workers,
        threads_per_worker=threads,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        worker_dashboard_address="127.0.0.1:0",
    )


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m qmevo.batch",
        description="Reads and queries feature files on a dask.distributed cluster: one JSON line per file, "
        "in input order, as qmevo-features --json writes them.",
        epilog="exit codes: 0 every file done; 1 some file could not be read; 2 bad usage; 3 a query failed "
        "on some file; 4 the output could not be written; 5 some file or the run could not be finished "
        f"(timeout, workers dying, no workers, the scheduler lost). The default timeout is {DEFAULT_TIMEOUT:g} s.",
    )
    parser.add_argument("inputs", nargs="+", metavar="FOLDER|FILE",
                        help="a folder (its *.csv and *.npy files, sorted) or a file")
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
    parser.add_argument("--chunk-bytes", type=int, default=DEFAULT_CHUNK_BYTES, metavar="B",
                        help=f"about this many bytes of files per task (default {DEFAULT_CHUNK_BYTES})")
    args = parser.parse_args(argv)
    if args.resume and not args.output:
        parser.error("--resume needs --output")
    if args.timeout <= 0 or not math.isfinite(args.timeout):
        parser.error("--timeout: expected a positive number of seconds")
    if args.workers < 1 or args.threads < 1 or args.chunk_bytes < 1:
        parser.error("--workers, --threads and --chunk-bytes: expected positive numbers")

    files = feature_files(args.inputs)
    if args.resume:
        seen = _written_sources(args.output)
        skipped = len(files)
        files = [f for f in files if f not in seen]
        skipped -= len(files)
        if skipped:
            print(f"qmevo.batch: {skipped} files already in {args.output}, skipped", file=sys.stderr)
    try:
        out = open(args.output, "a" if args.resume else "w", encoding="utf-8") if args.output else sys.stdout
    except OSError as e:
        print(f"qmevo.batch: {args.output}: cannot write: {e.strerror}", file=sys.stderr)
        return EXIT_OUTPUT
    if not files:
        return EXIT_OK

    from distributed import Client

    cluster = client = None
    try:
        try:
            if args.scheduler:
                client = Client(args.scheduler, timeout=args.timeout)
            else:
                cluster = _local_cluster(args.workers, args.threads)
                client = Client(cluster)
        except OSError as e:
            print(f"qmevo.batch: cannot reach the scheduler {args.scheduler}: {e}", file=sys.stderr)
            return EXIT_UNFINISHED
        code = write(client, files, out, progress=sys.stderr.isatty(), weighted=args.weighted,
                     allow_nonfinite=args.allow_nonfinite, timeout=args.timeout, chunk_bytes=args.chunk_bytes)
    except BatchError as e:
        where = f"; the lines so far are in {args.output}" if args.output else ""
        print(f"qmevo.batch: {e}{where}", file=sys.stderr)
        return EXIT_UNFINISHED
    except OSError as e:
        print(f"qmevo.batch: cannot write the output: {e}", file=sys.stderr)
        return EXIT_OUTPUT
    finally:
        if out is not sys.stdout:
            try:
                out.close()
            except OSError:
                pass
        for closing in (client, cluster):
            if closing is not None:
                try:
                    closing.close()
                except Exception:
                    pass
    if code != EXIT_OK:
        print(f"qmevo.batch: some files failed (exit code {code}); their lines say why", file=sys.stderr)
    return code


if __name__ == "__main__":
    # Run as qmevo.batch, not __main__, so that the workers import the task
    # functions by name instead of receiving them pickled by value.
    from qmevo.batch import main as _main

    sys.exit(_main())
