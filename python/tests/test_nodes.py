"""Several simulated adapters on one simulated bus (tovrel-sim --nodes,
--bus): python-can programs in two processes, the tool on two nodes, and the
README's commands as they stand."""

import itertools
import os
import re
import signal
import subprocess

import can
import pytest

import isotp_shape
from conftest import CLI, PYTHON, ROOT, SIM, read_lines, wait_until_holding

HERE = os.path.dirname(os.path.abspath(__file__))
_names = itertools.count()


class Nodes:
    """tovrel-sim with these options in its own process; devices: its adapters' lines."""

    def __init__(self, count, *args):
        self.process = subprocess.Popen([SIM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.devices = []
        for _ in range(count):
            line = self.process.stdout.readline()
            match = re.fullmatch(r"tovrel-sim: adapter on (\S+)\n", line)
            if not match:
                self.process.kill()
                raise RuntimeError(f"tovrel-sim did not start: {line!r} {self.process.stderr.read()!r}")
            self.devices.append(match.group(1))
        self.bus = self.process.stdout.readline()  # which bus, how fast

    def stop(self):
        """Ends it as Ctrl-C does; what it printed last."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            out, err = self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
        return out + err


@pytest.fixture
def start_nodes():
    started = []

    def start(count, *args):
        nodes = Nodes(count, *args)
        started.append(nodes)
        return nodes

    yield start
    for nodes in started:
        nodes.stop()


def bus_name():
    return f"pytest-{os.getpid()}-{next(_names)}"


def tool(*args, **kwargs):
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=30, **kwargs)


def next_on(bus, id_, timeout=3.0):
    while True:
        message = bus.recv(timeout)
        assert message is not None, f"nothing on {id_:03X} within {timeout} s"
        if message.arbitration_id == id_:
            return message


def test_two_processes_transfer_both_ways_and_answer_requests_in_order(start_nodes):
    name = bus_name()
    mine = start_nodes(1, "--bus", name)
    theirs = start_nodes(1, "--bus", name)
    assert mine.bus.startswith(f"tovrel-sim: on bus {name} ("), mine.bus
    peer = subprocess.Popen(
        [PYTHON, os.path.join(HERE, "node_peer.py"), theirs.devices[0]],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert peer.stdout.readline() == "ready\n", peer.stderr.read()
        with can.Bus(interface="tovrel", channel=mine.devices[0]) as bus:
            # 100 bytes each way: first frame, flow control from the receiving
            # node every 4 frames, consecutive frames with their numbers.
            for k in range(3):
                payload = bytes((i * 7 + k) & 0xFF for i in range(100))
                isotp_shape.send(bus, 0x7E0, 0x7E8, payload)
                assert isotp_shape.receive(bus, 0x7E8, 0x7E0) == payload[::-1], f"transfer {k}"
            for n in range(50):
                bus.send(can.Message(arbitration_id=0x600, data=[n], is_extended_id=False))
                assert list(next_on(bus, 0x580).data) == [n, n ^ 0xFF], f"request {n}"
            assert bus.recv(0.3) is None, "more came back than was answered"
            bus.send(can.Message(arbitration_id=0x7FF, data=[], is_extended_id=False))
        out, err = peer.communicate(timeout=20)
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.communicate()
    assert peer.returncode == 0, err
    assert "peer: 3 transfers, 50 requests" in out


def test_a_simulator_that_leaves_leaves_the_bus_to_the_others(start_nodes):
    name = bus_name()
    first = start_nodes(1, "--bus", name, "--bitrate", "125000")  # it started the hub
    second = start_nodes(1, "--bus", name)
    third = start_nodes(1, "--bus", name)
    assert second.bus.endswith(", 125000 bit/s\n"), second.bus  # the bus's rate, taken as it is
    refused = subprocess.run([SIM, "--bus", name, "--bitrate", "500000"], capture_output=True, text=True, timeout=30)
    assert refused.returncode == 2
    assert f"bus {name} runs at 125000 bit/s, not at 500000 bit/s" in refused.stderr
    first.stop()

    dump = subprocess.Popen([CLI, "--device", third.devices[0], "dump", "-n", "2", "-T", "20"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_until_holding(dump, third.devices[0])
    sent = tool("--device", second.devices[0], "send", "123#11AB", "18FF0001#5A")
    assert sent.returncode == 0, sent.stderr
    out, err = dump.communicate(timeout=30)
    assert dump.returncode == 0, err
    assert [line.split()[-1] for line in out.splitlines()] == ["123#11AB", "18FF0001#5A"]


def readme_section():
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    start = readme.index("### Two nodes without hardware")
    return readme[start : readme.index("\n### ", start + 5)]


def readme_command(section, starts):
    """The README's command line that begins so, without its comment and '&'."""
    for line in section.splitlines():
        if line.startswith("    " + starts):
            return re.split(r"\s{2,}#", line.strip())[0].rstrip(" &").split()
    raise AssertionError(f"no command {starts!r} in the README's section")


def test_the_readmes_commands(start_nodes, tmp_path):
    section = readme_section()
    words = readme_command(section, "tovrel-sim --nodes 2")
    nodes = start_nodes(2, *words[1:])
    one, two = nodes.devices
    on = {"/dev/pts/5": one, "/dev/pts/6": two}

    def placed(words):  # the built tool, the lines this run got
        return [CLI] + [on.get(w, w) for w in words[1:]]

    # Node 2 logs what send and play put on node 1.
    dump = subprocess.Popen(placed(readme_command(section, "tovrel --device /dev/pts/6 dump")),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_until_holding(dump, two)
    (tmp_path / "bus.log").write_text("(1712345678.000000) can0 321#0102\n(1712345678.010000) can0 322#\n")
    for starts in ("tovrel --device /dev/pts/5 send", "tovrel --device /dev/pts/5 play"):
        run = subprocess.run(placed(readme_command(section, starts)), capture_output=True, text=True,
                             timeout=30, cwd=tmp_path)
        assert run.returncode == 0, run.stderr
    logged = [line.split()[-1] for line in read_lines(dump, 4)]
    dump.send_signal(signal.SIGINT)
    _, err = dump.communicate(timeout=10)
    assert dump.returncode == 0, err
    assert logged == ["123#11AB", "18FF0001#5A", "321#0102", "322#"]
    nodes.stop()

    # Two simulators started apart share the bus by its name; the responder
    # on one answers the request of the other.
    words = readme_command(section, "tovrel-sim --bus lab")
    name = bus_name()
    a = start_nodes(1, *[name if w == "lab" else w for w in words[1:]])
    b = start_nodes(1, *[name if w == "lab" else w for w in words[1:]])
    on = {"/dev/pts/5": a.devices[0], "/dev/pts/6": b.devices[0]}
    responder_code, request_code = re.findall(r"```python\n(.*?)```\n", section, re.S)
    for path, code in (("responder.py", responder_code), ("request.py", request_code)):
        # At once, not one after the other: this run's line for node 1 may be
        # the README's name for node 2.
        code = re.sub(r'"(/dev/pts/[56])"', lambda m: f'"{on[m.group(1)]}"', code)
        (tmp_path / path).write_text(code)
    responder = subprocess.Popen([PYTHON, str(tmp_path / "responder.py")], stderr=subprocess.PIPE, text=True)
    try:
        # Until the responder has its line open, a request finds nobody to answer.
        for _ in range(10):
            request = subprocess.run([PYTHON, str(tmp_path / "request.py")], capture_output=True, text=True,
                                     timeout=30)
            assert request.returncode == 0, request.stderr
            if request.stdout.strip() != "None":
                break
        assert re.search(r"ID: +07e8 .*DL: +3 +90 f1 22", request.stdout), request.stdout
    finally:
        responder.kill()
        responder.communicate()

    words = readme_command(section, "tovrel-sim --nodes 3 --bitrate 125000")
    paced = start_nodes(3, *words[1:])
    assert paced.bus == "tovrel-sim: 3 adapters on one bus, 125000 bit/s\n"
