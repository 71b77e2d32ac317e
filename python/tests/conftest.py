"""Fixtures: the simulated adapter (tovrel-sim) on a pseudo-terminal, a line
that sends everything back (tovrel-sim --loopback), a line nobody answers on,
a relay that lets a test watch what the simulator sends back, and another
program that holds a line open."""

import os
import re
import select
import subprocess
import sys
import threading
import time
import tty

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("TOVREL_BUILD", os.path.join(ROOT, "build", "linux"))
SIM = os.path.join(BUILD, "bin", "tovrel-sim")
CLI = os.path.join(BUILD, "bin", "tovrel")
PYTHON = sys.executable


class Simulator:
    """tovrel-sim in its own process; device is the line to open. stop()
    ends it, and its end hangs the line up, as an unplugged adapter does."""

    def __init__(self, *args):
        self.process = subprocess.Popen(
            [SIM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        line = self.process.stdout.readline()
        match = re.fullmatch(r"tovrel-sim: (?:adapter|loopback) on (\S+)\n", line)
        if not match:
            self.process.kill()
            raise RuntimeError(f"tovrel-sim did not start: {line!r} {self.process.stderr.read()!r}")
        self.device = match.group(1)
        self.output = None

    def stop(self):
        """Ends it; what it printed after its first line is in output."""
        if self.output is not None:
            return
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.output, _ = self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.output, _ = self.process.communicate()

    def bus_count(self):
        """Ends it and gives what its paced bus carried, as it counts it
        itself: (frames, bit times)."""
        self.stop()
        match = re.search(r"the bus carried (\d+) frames, (\d+) bit times", self.output)
        assert match, f"tovrel-sim printed no count of its bus: {self.output!r}"
        return int(match.group(1)), int(match.group(2))


def wait_until_holding(process, device, timeout=10.0):
    """Waits until process holds device open: from then on the driver takes
    in what the line brings, so a frame sent after this is not missed."""
    target = os.path.realpath(device)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert process.poll() is None, f"the program ended before it opened {device}: {process.stderr.read()}"
        try:
            fds = os.listdir(f"/proc/{process.pid}/fd")
        except FileNotFoundError:
            fds = []
        for fd in fds:
            try:
                if os.readlink(f"/proc/{process.pid}/fd/{fd}") == target:
                    return
            except OSError:
                pass
        time.sleep(0.01)
    raise AssertionError(f"{device} was not opened within {timeout} s")


def read_lines(process, count, timeout=30.0):
    """The first count lines of process's stdout, failing after timeout
    rather than waiting for ever on a line that never comes."""
    lines = []
    done = threading.Event()

    def read():
        for line in process.stdout:
            lines.append(line)
            if len(lines) == count:
                break
        done.set()

    threading.Thread(target=read, daemon=True).start()
    assert done.wait(timeout), f"{len(lines)} of {count} lines within {timeout} s: {lines}"
    assert len(lines) == count, f"the output ended after {lines}: {process.stderr.read()}"
    return lines


@pytest.fixture
def start_sim():
    """start_sim("--echo", ...) starts a simulator with these options."""
    started = []

    def start(*args):
        sim = Simulator(*args)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(start_sim):
    """A quiet simulator that loops each transmitted frame back."""
    return start_sim("--echo", "--version", "23")


@pytest.fixture
def silent_line():
    """A pseudo-terminal that nobody answers on: every command times out."""
    master, slave = os.openpty()
    tty.setraw(slave)
    stop = threading.Event()

    def drain():  # keeps the line from filling up with requests
        while not stop.is_set():
            if select.select([master], [], [], 0.05)[0]:
                try:
                    os.read(master, 4096)
                except OSError:
                    return

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    yield os.ttyname(slave)
    stop.set()
    reader.join()
    os.close(slave)
    os.close(master)


class Holder:
    """Another program holding a tty open, as a terminal program left on the
    port does; named is how the library names it: "python3 (pid 1234)"."""

    SCRIPT = "import os, sys\nos.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\nprint('held', flush=True)\nsys.stdin.read()\n"

    def __init__(self, device):
        self.process = subprocess.Popen(
            [PYTHON, "-c", self.SCRIPT, device], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        if self.process.stdout.readline() != "held\n":
            self.process.kill()
            raise RuntimeError(f"the holder could not open {device}")
        with open(f"/proc/{self.process.pid}/comm") as comm:
            self.named = f"{comm.read().strip()} (pid {self.process.pid})"

    def end(self):
        """Ends it; the tty is free once this returns."""
        if self.process.poll() is None:
            self.process.stdin.close()
        self.process.wait(timeout=10)


@pytest.fixture
def hold():
    """hold(device) starts a Holder on device; each ends with the test."""
    holders = []

    def start(device):
        holders.append(Holder(device))
        return holders[-1]

    yield start
    for holder in holders:
        holder.end()


class Relay:
    """Stands between a host and the simulator: host is the line the host
    opens, and all the simulator sends goes to the host and also to watch,
    a second line another host can read. Bytes are copied, never parsed."""

    def __init__(self, device):
        self.adapter = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.adapter)
        self.host_master, host_slave = os.openpty()
        self.watch_master, watch_slave = os.openpty()
        for fd in (host_slave, watch_slave):
            tty.setraw(fd)
        # Nobody need watch: what finds the watching line full is dropped.
        os.set_blocking(self.watch_master, False)
        self.host = os.ttyname(host_slave)
        self.watch = os.ttyname(watch_slave)
        # Only the masters stay here: the library refuses a tty that another
        # program holds open, and this one is another to the programs it starts.
        os.close(host_slave)
        os.close(watch_slave)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        sources = [self.adapter, self.host_master, self.watch_master]
        while not self._stop.is_set():
            for fd in select.select(sources, [], [], 0.05)[0]:
                try:
                    data = os.read(fd, 65536)
                except OSError:  # a master whose tty nobody has open
                    time.sleep(0.01)
                    continue
                if fd == self.adapter:
                    os.write(self.host_master, data)
                    try:
                        os.write(self.watch_master, data)
                    except BlockingIOError:
                        pass
                elif fd == self.host_master:
                    os.write(self.adapter, data)
                # what the watching host writes goes nowhere

    def close(self):
        self._stop.set()
        self._thread.join()
        for fd in (self.adapter, self.host_master, self.watch_master):
            os.close(fd)


@pytest.fixture
def relay():
    made = []

    def make(device):
        r = Relay(device)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()
