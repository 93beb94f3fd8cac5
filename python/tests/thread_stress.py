"""Threads hammering FeatureSets, run in a child interpreter by test_threads.py.

    python3 thread_stress.py THREADS ROUNDS

Each thread copies, deep-copies, pickles, queries, converts and resizes one
shared set, another shared set whose transform other threads switch, one that
a thread keeps resizing, and sets of its own. Every result is checked against
what one thread alone gives. Afterwards the reference counts of None and of
the transforms must be what they were: a reference taken or dropped without
the GIL shows there, or crashes the interpreter. Prints "ok" at the end.
"""
import copy
import gc
import pickle
import sys
import threading
import time

import numpy as np

import qmevo


def make(n, transform=None, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(100.0, 30.0, n)
    s = qmevo.FeatureSet.from_arrays(x, 0.5 * x + rng.normal(0.0, 5.0, n), chains=[[0, n, 1]])
    s.transform = transform
    return s


def answers(s):
    return (s.bounding_box(), s.bounding_box_exact(True), s.principal_rect().angle, s.convert().records.tobytes())


def run(threads, rounds):
    t1 = qmevo.Transform(scale=2.0, rotation=0.25, translation=(1.0, 2.0))
    t2 = qmevo.Transform(scale=0.5, rotation=-1.0, translation=(-3.0, 4.0))
    shared = make(300, t1)
    switched = make(50, t1, seed=1)
    plain = qmevo.FeatureSet.from_arrays([0.0, 1.0, 2.0], [0.0, 1.0, 0.5])  # no transform: None is copied
    growing = make(100, t2, seed=2)
    head = growing.features.copy()
    expected = answers(shared)
    # What the switched set converts to under each of its two transforms.
    converted = {}
    for t in (t1, t2):
        switched.transform = t
        converted[t] = switched.convert().records.tobytes()
    switched.transform = t1
    failures = []
    stop = threading.Event()

    def check(ok, what):
        if not ok:
            failures.append(what)
            stop.set()

    def worker(k):
        own = make(200 + k, t2 if k % 2 else None, seed=10 + k)
        own_expected = answers(own)
        for i in range(rounds):
            if stop.is_set():
                return
            # Bursts of bare copies, the likeliest to overlap.
            for _ in range(100):
                copy.copy(shared), copy.copy(plain), copy.deepcopy(plain)
            for other in (copy.copy(shared), copy.deepcopy(shared), pickle.loads(pickle.dumps(shared))):
                check(other.transform == t1 and answers(other) == expected, "a copy of the shared set differs")
            check(answers(shared) == expected, "the shared set's answers changed")
            copy.copy(plain), copy.deepcopy(plain), pickle.dumps(plain)
            # The transform a copy shows is the one its conversion used.
            c = copy.copy(switched)
            check(c.convert().records.tobytes() == converted[c.transform], "a copy's transform and conversion disagree")
            if k == 0:
                switched.transform = t2 if i % 2 else t1
            # The growing set: copies see whole records, and growth is zeros.
            g = copy.copy(growing) if i % 2 else pickle.loads(pickle.dumps(growing))
            f = g.features
            check(len(f) >= 100 and f[:100].tobytes() == head.tobytes(), "a copy of the growing set is torn")
            check(not f[100:].tobytes().strip(b"\0"), "growth shows non-zero records")
            del f
            if k == 1:
                growing.resize(100 + (i * 37) % 500)
                growing.alloc(len(growing), 1 + i % 3)
            # Sets of the thread's own.
            check(answers(own) == own_expected, "a thread's own set changed")
            mine = copy.deepcopy(own)
            mine.resize(len(own) + 50)
            mine.alloc(len(mine), 4)
            check(not mine.features[len(own):].tobytes().strip(b"\0"), "growth of a copy shows non-zero records")
            check(mine.chains.tolist()[1:] == [(0, 0, 0)] * 3, "chain growth shows non-zero records")

    pool = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return failures, (t1, t2), (shared, switched, plain, growing)


def copies_of_a_set_without_transform(threads, copies):
    """Copies of a set whose transform is None, on every thread at once."""
    plain = qmevo.FeatureSet.from_arrays([0.0, 1.0, 2.0], [0.0, 1.0, 0.5])

    def worker():
        for _ in range(copies):
            copy.copy(plain)

    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()


def quiet_count():
    """None's count once finished threads have let go of their last frames."""
    time.sleep(0.05)
    gc.collect()
    return sys.getrefcount(None)


def main():
    threads, rounds = int(sys.argv[1]), int(sys.argv[2])
    failures, transforms, sets = run(threads, rounds)
    if failures:
        print("failed:", sorted(set(failures)))
        return 1
    del sets
    gc.collect()
    after = [sys.getrefcount(t) for t in transforms]
    # Only the tuple still holds the transforms, as it holds these two.
    probe = (qmevo.Transform(), qmevo.Transform())
    bare = [sys.getrefcount(t) for t in probe]
    if after != bare:
        print(f"transform references left over: {after}, expected {bare}")
        return 1
    # None's count, around copies alone: a warm-up first, for what a first run caches.
    copies_of_a_set_without_transform(threads, 1000)
    none_before = quiet_count()
    copies_of_a_set_without_transform(threads, 100 * rounds)
    none_after = quiet_count()
    # A thread's last frame may still be going away: a few references of slack.
    if abs(none_after - none_before) > 3:
        print(f"references to None changed: {none_before} -> {none_after}")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
