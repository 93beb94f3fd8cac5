"""Hosts on one machine, each in a network namespace of its own, on one network with a delay on its links,
for running a dask cluster across hosts: its test and its benchmark share it.

Every host has an interface eth0 with an address 10.77.0.N/24, and a packet
from one host to another arrives the delay later (one way). Two ways to make
the links, the same to the hosts:

- "netem": a veth pair from each host to a bridge in a namespace of its own,
  with `tc qdisc ... netem delay` on the host's end, so that every packet a
  host sends waits the delay once;
- "relay": for kernels built without netem (this machine's is one), each
  host's eth0 is a TUN device whose packets a relay process (this file run
  as a program) hands to the host they are addressed to after the delay,
  the way a switch with a slow link would.

The file system is shared as it is (`ip netns exec` changes only the
network and /sys), so every host sees the same files at the same paths.
Namespaces are named qmevo-<pid>-<random>-<host>, so that runs side by side
do not meet; close() ends the processes started and deletes the namespaces.
"""
import ctypes
import fcntl
import heapq
import json
import os
import secrets
import select
import shutil
import signal
import struct
import subprocess
import sys
import time

SUBNET = "10.77.0"
PORT = 8786  # the scheduler's, in a namespace of its own
CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
# Large packets through the relay: fewer of them, each handed on in one read and one write.
RELAY_MTU = 65000


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def _tc(*args, check=True):
    return subprocess.run(["tc", *args], capture_output=True, text=True, check=check)


def why_not():
    """(None, kind of link) when namespaces and delayed links can be made here, else (the reason, None)."""
    if os.geteuid() != 0:
        return "network namespaces need root", None
    if shutil.which("ip") is None or shutil.which("tc") is None:
        return "network namespaces need iproute2 (ip, tc)", None
    probe = f"qmevo-{os.getpid()}-{secrets.token_hex(3)}-probe"
    made = _ip("netns", "add", probe, check=False)
    if made.returncode != 0:
        return f"`ip netns add` failed (no CAP_NET_ADMIN?): {made.stderr.strip()}", None
    try:
        veth = _ip("-n", probe, "link", "add", "a", "type", "veth", "peer", "name", "b", check=False)
        if veth.returncode == 0:
            netem = _tc("-n", probe, "qdisc", "add", "dev", "a", "root", "netem", "delay", "1ms", check=False)
            if netem.returncode == 0:
                return None, "netem"
        try:
            os.close(_tun_in(probe))
        except OSError as e:
            return f"neither netem (tc qdisc netem) nor a TUN device for the relay: {e}", None
        return None, "relay"
    finally:
        _ip("netns", "del", probe, check=False)


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Between fork and exec: a test or benchmark killed outright leaves no scheduler or worker behind
    # (`ip netns exec` execs the command in the same process, which keeps this).
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def sweep():
    """Deletes the namespaces that runs killed outright left behind: those of processes no longer alive."""
    try:
        names = os.listdir("/run/netns")
    except OSError:
        return
    for name in names:
        parts = name.split("-")
        if len(parts) >= 3 and parts[0] == "qmevo" and parts[1].isdigit() and not os.path.exists(f"/proc/{parts[1]}"):
            _ip("netns", "del", name, check=False)


def _tun_in(namespace, name="eth0"):
    """A TUN device made inside the namespace (one moved there afterwards no longer passes packets)."""
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
        finally:
            if _libc.setns(home, CLONE_NEWNET) != 0:  # cannot fail for our own namespace; stop if it does
                os._exit(70)
        try:
            fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
        except OSError:
            os.close(fd)
            raise
        return fd
    finally:
        os.close(home)
        os.close(target)


class Network:
    """Hosts added one by one, each a namespace with its address; processes started in them with spawn()."""

    def __init__(self, kind, delay_ms=0.0):
        self.kind = kind
        self.tag = f"qmevo-{os.getpid()}-{secrets.token_hex(3)}"
        self.delay_ms = delay_ms
        self.hosts = {}  # name -> (namespace, address)
        self.processes = []
        self._relay = None
        self._hub = None
        self._made = []  # namespaces, the hub's among them
        sweep()
        try:
            if kind == "netem":
                self._hub = self._namespace("hub")
                _ip("-n", self._hub, "link", "add", "br0", "type", "bridge")
                _ip("-n", self._hub, "link", "set", "br0", "up")
            else:
                self._relay = subprocess.Popen([sys.executable, __file__, "relay"], stdin=subprocess.PIPE,
                                               stdout=subprocess.PIPE, text=True, start_new_session=True,
                                               preexec_fn=_die_with_parent)
                self._tell_relay({"delay": delay_ms / 1000})
        except BaseException:
            self.close()
            raise

    def _namespace(self, host):
        name = f"{self.tag}-{host}"
        _ip("netns", "add", name)
        self._made.append(name)
        _ip("-n", name, "link", "set", "lo", "up")
        return name

    def _tell_relay(self, message):
        self._relay.stdin.write(json.dumps(message) + "\n")
        self._relay.stdin.flush()
        answer = self._relay.stdout.readline()
        if answer != "ok\n":
            raise RuntimeError(f"the relay answered {answer!r} to {message}")

    def add(self, host):
        """A new host: its namespace, its link, its address (returned)."""
        address = f"{SUBNET}.{len(self.hosts) + 1}"
        namespace = self._namespace(host)
        self.hosts[host] = (namespace, address)
        if self.kind == "netem":
            port = f"p{len(self.hosts)}"  # names in the hub's namespace: no other run sees them
            _ip("-n", self._hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", namespace)
            _ip("-n", self._hub, "link", "set", port, "master", "br0", "up")
        else:
            self._tell_relay({"add": namespace, "address": address})
            _ip("-n", namespace, "link", "set", "eth0", "mtu", str(RELAY_MTU))
        _ip("-n", namespace, "addr", "add", f"{address}/24", "dev", "eth0")
        _ip("-n", namespace, "link", "set", "eth0", "up")
        if self.kind == "netem" and self.delay_ms:
            self._netem(namespace, "add")
        return address

    def _netem(self, namespace, verb):
        _tc("-n", namespace, "qdisc", verb, "dev", "eth0", "root", "netem", "delay", f"{self.delay_ms}ms")

    def set_delay(self, delay_ms):
        before, self.delay_ms = self.delay_ms, delay_ms
        if self.kind == "relay":
            self._tell_relay({"delay": delay_ms / 1000})
            return
        for namespace, _ in self.hosts.values():
            if delay_ms:
                self._netem(namespace, "replace")
            elif before:
                _tc("-n", namespace, "qdisc", "del", "dev", "eth0", "root")

    def cut(self, host):
        """The host's link down: what it sends and what is sent to it is lost, and nobody is told."""
        _ip("-n", self.hosts[host][0], "link", "set", "eth0", "down")

    def reconnect(self, host):
        _ip("-n", self.hosts[host][0], "link", "set", "eth0", "up")

    def address(self, host):
        return self.hosts[host][1]

    def spawn(self, host, argv, *, log=None, output=None, env=None):
        """argv in the host's namespace, in a process group of its own (kill() ends it with its children);
        its standard output to the file `output`, its standard error (and output, without `output`) to `log`."""
        files = [open(path, "wb") if path else subprocess.DEVNULL for path in (output, log)]
        out, err = files
        if output is None and log is not None:
            out, err = files[1], subprocess.STDOUT
        try:
            proc = subprocess.Popen(["ip", "netns", "exec", self.hosts[host][0], *argv], stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, env=env, start_new_session=True,
                                    preexec_fn=_die_with_parent)
        finally:
            for f in files:
                if f is not subprocess.DEVNULL:
                    f.close()
        self.processes.append(proc)
        return proc

    def run(self, host, argv, *, env=None, timeout=120):
        """argv in the host's namespace to its end; the CompletedProcess with its output as bytes."""
        proc = subprocess.Popen(["ip", "netns", "exec", self.hosts[host][0], *argv], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, start_new_session=True,
                                preexec_fn=_die_with_parent)
        self.processes.append(proc)
        try:
            out, err = proc.communicate(timeout=timeout)
        finally:
            kill(proc)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def close(self):
        for proc in self.processes:
            kill(proc)
        self.processes = []
        if self._relay is not None:
            kill(self._relay)
            self._relay.stdin.close()
            self._relay.stdout.close()
            self._relay = None
        for namespace in self._made:
            _ip("netns", "del", namespace, check=False)
        self._made = []
        self.hosts = {}


def kill(proc):
    """Ends the process and its group (a nanny and its worker), and reaps it."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()


def group_pids(proc):
    """The live processes of proc's group."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == proc.pid and fields[0] != "Z":
            found.append(int(pid))
    return found


def bytes_read(proc):
    """What proc's group has read with read() so far (/proc/PID/io rchar), the files the worker reads among it."""
    total = 0
    for pid in group_pids(proc):
        try:
            with open(f"/proc/{pid}/io") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("rchar:"))
        except (OSError, StopIteration):
            continue
    return total


def wait_for_text(path, text, proc, deadline=60.0):
    end = time.monotonic() + deadline
    while True:
        with open(path, errors="replace") as f:
            if text in f.read():
                return
        if proc.poll() is not None or time.monotonic() > end:
            with open(path, errors="replace") as f:
                raise RuntimeError(f"no {text!r} from {proc.args}:\n{f.read()[-3000:]}")
        time.sleep(0.05)


def handshake_seconds(net, host, address, port, tries=5):
    """The least time of `tries` TCP handshakes from the host to address:port: one round trip."""
    probe = ("import socket, time\n"
             "def once():\n"
             "    t = time.perf_counter()\n"
             f"    socket.create_connection({(address, port)!r}).close()\n"
             "    return time.perf_counter() - t\n"
             f"print(min(once() for _ in range({tries})))")
    run = net.run(host, [sys.executable, "-c", probe])
    if run.returncode != 0:
        raise RuntimeError(run.stderr.decode()[-3000:])
    return float(run.stdout)


class Cluster:
    """The scheduler's host, the command's host and worker hosts, started as docs/batch.md starts them."""

    def __init__(self, net, folder, scheduler_config=None):
        """scheduler_config: dask settings of the scheduler's, as environment variables (DASK_...)."""
        self.net, self.folder = net, folder
        from distributed.security import Security

        security = Security.temporary()
        # One self-signed certificate, as the CA and for every side, readable by us alone.
        pems = {"ca.pem": security.tls_ca_file, "cert.pem": security.tls_scheduler_cert,
                "key.pem": security.tls_scheduler_key}
        for name, text in pems.items():
            fd = os.open(folder / name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(text)
        self.tls = ["--tls-ca-file", str(folder / "ca.pem"), "--tls-cert", str(folder / "cert.pem"),
                    "--tls-key", str(folder / "key.pem")]
        self.env = dict(os.environ, DASK_DISTRIBUTED__COMM__REQUIRE_ENCRYPTION="True",
                        DASK_DISTRIBUTED__COMM__TLS__CA_FILE=str(folder / "ca.pem"),
                        DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT=str(folder / "cert.pem"),
                        DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY=str(folder / "key.pem"))
        host = net.add("scheduler")
        self.address = f"tls://{host}:{PORT}"
        log = folder / "scheduler.log"
        proc = net.spawn("scheduler", [sys.executable, "-m", "distributed.cli.dask_scheduler", "--protocol", "tls",
                                       "--host", host, "--port", str(PORT), "--dashboard-address", "127.0.0.1:0",
                                       *self.tls], log=log, env=dict(os.environ, **(scheduler_config or {})))
        wait_for_text(log, "Scheduler at:", proc)
        net.add("client")
        self.workers = {}

    def start_worker(self, name, threads=1):
        """A worker host (made the first time), in the background: wait_for_text(log, "Registered to:", proc)."""
        if name not in self.net.hosts:
            self.net.add(name)
        log = self.folder / f"{name}.log"
        from qmevo.batch import WORKER_MALLOC_ENVIRON

        env = dict(os.environ, **WORKER_MALLOC_ENVIRON)
        proc = self.net.spawn(name, [sys.executable, "-m", "distributed.cli.dask_worker", self.address,
                                     "--host", self.net.address(name), "--no-dashboard", "--nthreads", str(threads),
                                     *self.tls], log=log, env=env)
        self.workers[name] = proc
        return proc, log

    def batch(self, *args, popen_output=None):
        argv = [sys.executable, "-m", "qmevo.batch", *map(str, args), "--scheduler", self.address]
        if popen_output:
            return self.net.spawn("client", argv, output=popen_output, log=str(popen_output) + ".err", env=self.env)
        return self.net.run("client", argv, env=self.env)


# ------------------------------------------------------------------ the relay


def relay(commands, answers):
    """Hands each packet read from a host's TUN device to the TUN device of its destination, the delay later.
    Commands come as JSON lines: {"add": namespace, "address": a.b.c.d} and {"delay": seconds}; it ends at
    their end of file."""
    by_address = {}  # the destination address's 4 bytes -> the TUN device
    delay = 0.0
    waiting = []  # (due, sequence, device, packet)
    sequence = 0
    devices = []
    while True:
        timeout = max(0.0, waiting[0][0] - time.monotonic()) if waiting else None
        ready, _, _ = select.select([commands, *devices], [], [], timeout)
        for fd in ready:
            if fd is commands:
                line = commands.readline()
                if not line:
                    return
                message = json.loads(line)
                if "delay" in message:
                    delay = message["delay"]
                if "add" in message:
                    fd = _tun_in(message["add"])
                    by_address[bytes(map(int, message["address"].split(".")))] = fd
                    devices.append(fd)
                answers.write("ok\n")
                answers.flush()
                continue
            now = time.monotonic()
            while True:
                try:
                    packet = os.read(fd, RELAY_MTU + 100)
                except BlockingIOError:
                    break
                to = by_address.get(packet[16:20]) if packet[:1] and packet[0] >> 4 == 4 else None
                if to is not None:
                    sequence += 1
                    heapq.heappush(waiting, (now + delay, sequence, to, packet))
        now = time.monotonic()
        while waiting and waiting[0][0] <= now:
            _, _, to, packet = heapq.heappop(waiting)
            try:
                os.write(to, packet)
            except OSError:  # the host's interface is down or gone: the packet is lost, as on a wire
                pass


if __name__ == "__main__" and sys.argv[1:] == ["relay"]:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    relay(sys.stdin, sys.stdout)
