"""Threads sharing FeatureSets: no crash, no wrong answer, no reference taken or lost without the GIL."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def test_copies_pickles_queries_and_resizes_on_threads():
    # A child interpreter: a reference count broken without the GIL may
    # abort the process, which then fails this test instead of the session.
    run = subprocess.run(
        [sys.executable, os.path.join(HERE, "thread_stress.py"), "4", "200"],
        capture_output=True, text=True, timeout=300,
    )
    assert (run.returncode, run.stdout.strip()) == (0, "ok"), run.stderr[-2000:]
