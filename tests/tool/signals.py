"""SIGINT, SIGTERM or SIGHUP while the tool writes an output: no temporary file
is left beside it, the old file is as it was, and the tool ends by that
signal (the shell sees 128 + N). A SIGHUP ignored from the start (nohup)
stays ignored and the output is written.
  python3 signals.py WORK [LAUNCHER...] TOOL
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import time

work, command = sys.argv[1], sys.argv[2:]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
target = os.path.join(work, "out.npy")
OLD = b"the old featurelets\n"


def temporaries():
    return glob.glob(target + ".tmp.*")


def caught_mid_write(sig, ignore_hup=False):
    """Starts the tool on a cloud large enough to catch, stops it while its
    new file exists (the rename would have removed that name), sends `sig`
    and lets it go on. Returns its exit status."""
    for count in (2_000_000, 8_000_000, 32_000_000):
        for t in temporaries():
            os.remove(t)
        with open(target, "wb") as f:
            f.write(OLD)
        setup = (lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)) if ignore_hup else None
        p = subprocess.Popen(command + ["-q", "--synthetic", str(count), "--featurelets", target],
                             stdin=subprocess.DEVNULL, preexec_fn=setup)
        deadline = time.monotonic() + 120
        while p.poll() is None and not temporaries() and time.monotonic() < deadline:
            time.sleep(0.0002)
        if p.poll() is not None:
            continue  # done before it was seen writing: a larger cloud
        os.kill(p.pid, signal.SIGSTOP)
        if not temporaries():
            os.kill(p.pid, signal.SIGCONT)
            p.wait()
            continue
        os.kill(p.pid, sig)
        os.kill(p.pid, signal.SIGCONT)
        return p.wait(timeout=120)
    sys.exit(f"{signal.Signals(sig).name}: the tool was never caught writing its output")


failures = []
for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    name = signal.Signals(sig).name
    rc = caught_mid_write(sig)
    left = temporaries()
    with open(target, "rb") as f:
        now = f.read()
    if rc != -sig:
        failures.append(f"{name}: expected the tool to end by the signal (status {128 + sig}), got exit code {rc}")
    if left:
        failures.append(f"{name}: temporary files left behind: {left}")
    if now != OLD:
        failures.append(f"{name}: the old target changed ({len(now)} bytes now)")
    print(f"{name}: exit {rc}, {len(left)} temporary files, old target {'intact' if now == OLD else 'changed'}")

rc = caught_mid_write(signal.SIGHUP, ignore_hup=True)
with open(target, "rb") as f:
    written = f.read(6) == b"\x93NUMPY"
if rc != 0 or not written or temporaries():
    failures.append(f"SIGHUP ignored from the start: exit {rc}, written {written}, temporaries {temporaries()}")
print(f"SIGHUP under nohup: exit {rc}, written {written}")

if failures:
    sys.exit("\n".join(failures))
