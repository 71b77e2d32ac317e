"""python-can's own programs, unchanged, driving the tovrel interface."""

import os
import signal
import subprocess
import time

import can
import pytest

from conftest import CLI, PYTHON

IDS = (0x100, 0x2A5, 0x18FF0001)


def python_can(*args, **env_vars):
    env = dict(os.environ, PYTHONUNBUFFERED="1", **env_vars)
    # The programs are stopped as a user stops them, with SIGINT. A run started
    # in the background has SIGINT ignored, and a program that inherits that
    # never sees it: with a handler here, the program starts with the default.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    return subprocess.Popen(
        [PYTHON, "-m", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
    )


def fields(message):
    return (message.arbitration_id, message.is_extended_id, message.is_remote_frame, message.dlc, bytes(message.data))


@pytest.mark.parametrize("suffix", [".asc", ".blf"])
def test_logger_records_the_simulator(start_sim, tmp_path, suffix):
    sim = start_sim("--rate", "500", "--status-every", "0.25")
    path = tmp_path / f"bus{suffix}"
    logger = python_can("can.logger", "-i", "tovrel", "-c", sim.device, "-f", str(path))
    try:
        started = logger.stdout.readline()
        assert started.startswith("Connected to TovrelBus"), started + logger.stderr.read()
        time.sleep(1.5)
    finally:
        logger.send_signal(signal.SIGINT)  # how a user stops it
        out, err = logger.communicate(timeout=20)
    assert logger.returncode == 0, err

    recorded = list(can.LogReader(str(path)))
    frames = [m for m in recorded if not m.is_error_frame]
    assert len(frames) > 100
    assert any(m.is_error_frame for m in recorded)  # the status events
    # The simulator numbers its frames: bytes 0..3 and 4..7 both hold the
    # number, little-endian, and the identifier cycles with it. The log must
    # hold them all, in order, unchanged.
    numbers = [int.from_bytes(m.data[:4], "little") for m in frames]
    assert numbers == list(range(numbers[0], numbers[0] + len(frames)))
    for number, m in zip(numbers, frames):
        assert (m.arbitration_id, m.is_extended_id, m.dlc) == (IDS[number % 3], IDS[number % 3] > 0x7FF, 8)
        assert m.data[4:] == m.data[:4]
    stamps = [m.timestamp for m in recorded]
    assert stamps == sorted(stamps)


@pytest.mark.parametrize("suffix", [".log", ".asc"])
def test_logger_records_own_messages_as_sent(start_sim, tmp_path, suffix):
    sim = start_sim()  # no echo: what comes back is the bus's own
    path = tmp_path / f"own{suffix}"
    sent = [can.Message(arbitration_id=IDS[n % 3], data=bytes([n, 0xAB]), is_extended_id=IDS[n % 3] > 0x7FF)
            for n in range(10)]
    with can.Bus(interface="tovrel", channel=sim.device, receive_own_messages=True) as bus:
        logger, seen = can.Logger(str(path)), can.BufferedReader()
        notifier = can.Notifier(bus, [logger, seen], timeout=0.1)
        try:
            for message in sent:
                bus.send(message)
            for n in range(len(sent)):
                assert seen.get_message(timeout=2.0) is not None, f"{n} of {len(sent)} back"
            assert seen.get_message(timeout=0.1) is None
        finally:
            notifier.stop()
            logger.stop()
    logged = list(can.LogReader(str(path)))
    assert [fields(m) for m in logged] == [fields(m) for m in sent]
    assert [m.is_rx for m in logged] == [False] * len(sent)


def test_logger_ends_on_its_own_when_the_line_hangs_up(start_sim, tmp_path):
    sim = start_sim("--rate", "100")
    path = tmp_path / "bus.asc"
    logger = python_can("can.logger", "-i", "tovrel", "-c", sim.device, "-f", str(path))
    try:
        started = logger.stdout.readline()
        assert started.startswith("Connected to TovrelBus"), started + logger.stderr.read()
        time.sleep(0.5)
        sim.stop()  # its end hangs the line up, as an unplugged adapter does
        lost = time.monotonic()
        try:
            out, err = logger.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("can.logger still ran 30 s after the line hung up")
        ended = time.monotonic() - lost
    finally:
        if logger.poll() is None:
            logger.kill()
            logger.communicate()
    # It ends as python-can's programs end on a bus error: with the error.
    assert logger.returncode != 0, err
    last = err.strip().splitlines()[-1]
    assert last.startswith("can.exceptions.CanOperationError: tovrel: receive: "), err
    assert last.endswith("[Error Code -22]"), err  # the line-lost result
    print(f"can.logger ended {ended:.2f} s after the hang-up")
    # What came before the loss is in the log, which was closed properly.
    assert len([m for m in can.LogReader(str(path)) if not m.is_error_frame]) > 10


@pytest.mark.parametrize(
    "option, said",
    [
        ("--fd", "fd=True: the adapter carries classic CAN frames only"),
        # python-can passes what it does not know on to the interface.
        ("--check-adaptr=False", "unknown keyword check_adaptr (did you mean check_adapter?)"),
    ],
)
def test_logger_is_refused_what_the_interface_does_not_take(sim, tmp_path, option, said):
    logger = python_can("can.logger", "-i", "tovrel", "-c", sim.device, option, "-f", str(tmp_path / "bus.asc"))
    try:
        out, err = logger.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        logger.kill()
        logger.communicate()
        pytest.fail(f"can.logger {option} still ran after 30 s: it took the option")
    assert logger.returncode != 0, out
    assert err.strip().splitlines()[-1].startswith(f"can.exceptions.CanInitializationError: tovrel: {said}"), err


def test_player_replays_a_dump_into_the_simulator(start_sim, relay, tmp_path):
    dump = subprocess.run([CLI, "--sim", "dump", "-n", "20"], capture_output=True, text=True, timeout=60, check=True)
    # python-can's candump reader takes no comment lines; status events may be
    # written as such.
    lines = [line for line in dump.stdout.splitlines() if not line.startswith("#")]
    path = tmp_path / "bus.log"
    path.write_text("\n".join(lines) + "\n")
    logged = list(can.LogReader(str(path)))
    assert len(logged) == 20

    # The simulator echoes each frame it is given; the relay shows the echoes
    # to a second bus, so what the simulator received is what that bus reads.
    sim = start_sim("--echo")
    line = relay(sim.device)
    # The watching line takes no requests: the watcher only listens.
    with can.Bus(interface="tovrel", channel=line.watch, check_adapter=False) as watcher:
        player = python_can("can.player", "-i", "tovrel", "-c", line.host, "--ignore-timestamps", str(path))
        out, err = player.communicate(timeout=60)
        assert player.returncode == 0, err
        echoed = []
        while len(echoed) < len(logged):
            message = watcher.recv(timeout=2.0)
            if message is None:
                break
            echoed.append(message)
        assert watcher.recv(timeout=0.2) is None
    assert [fields(m) for m in echoed] == [fields(m) for m in logged]


@pytest.mark.parametrize(
    "line, config, names",
    [
        ("(1.2) can0 800#11", None, ["0x800", "11 bits"]),  # a standard identifier beyond 11 bits
        ("(1.2) can0 123#001122334455667788", None, ["length 9", "0..8"]),  # nine data bytes
        # A configuration value wider than its field. python-can's command
        # line takes no option with a digit in its name (--param1=...): the
        # configuration comes from CAN_CONFIG, as from a file.
        ("(1.2) can0 123#11", '{"mode": 1, "param1": "0x12345"}', ["param1 0x12345", "0..0xFFFF"]),
    ],
)
def test_player_stops_at_what_the_adapter_cannot_take(start_sim, relay, tmp_path, line, config, names):
    path = tmp_path / "bus.log"
    path.write_text(f"(1.0) can0 100#01\n(1.1) can0 101#02\n{line}\n(1.3) can0 102#03\n")
    sim = start_sim("--echo")
    through = relay(sim.device)
    with can.Bus(interface="tovrel", channel=through.watch, check_adapter=False) as watcher:
        extra = {"CAN_CONFIG": config} if config else {}
        player = python_can("can.player", "-i", "tovrel", "-c", through.host, "--ignore-timestamps", str(path), **extra)
        out, err = player.communicate(timeout=60)
        assert player.returncode != 0, out + err
        last = err.strip().splitlines()[-1]
        for name in names:
            assert name.lower() in last.lower(), err
        echoed = []
        while True:
            message = watcher.recv(timeout=0.5)
            if message is None:
                break
            echoed.append(message.arbitration_id)
    # The frames before the refused one went out; it and those after did not.
    assert echoed == ([] if config else [0x100, 0x101])
