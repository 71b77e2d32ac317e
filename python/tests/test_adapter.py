"""The tovrel package against the simulated adapter: commands, errors,
receiving and statistics."""

import ctypes.util
import importlib.metadata
import os
import re
import subprocess
import sys
import threading
import time

import pytest

import tovrel
from tovrel import Config, Frame, Kind

from conftest import ROOT


def test_library_version_and_error_texts():
    assert re.fullmatch(r"\d+\.\d+\.\d+", tovrel.library_version())
    assert tovrel.error_text(-6) == tovrel.ReplyTimeout(-6).text
    assert tovrel.error_text(-6) != tovrel.error_text(-3)
    assert tovrel.error_text(12345) == "unknown result code"
    # One version: the package is the library's, both from the one header.
    header = open(os.path.join(ROOT, "include", "tovrel_version.h")).read()
    assert f'#define TOVREL_VERSION_STRING "{tovrel.__version__}"' in header
    assert tovrel.library_version() == tovrel.__version__
    assert importlib.metadata.version("tovrel") == tovrel.__version__


def test_the_namespace_holds_the_package_own_names():
    # A fresh interpreter: here the tests have imported tovrel.can_bus too.
    run = subprocess.run(
        [sys.executable, "-c", "import tovrel; print(*[n for n in dir(tovrel) if not n.startswith('_')])"],
        capture_output=True, text=True, timeout=60,
    )
    assert run.returncode == 0, run.stderr
    assert set(run.stdout.split()) == set(tovrel.__all__)
    # Tracebacks and pickles name tovrel.NoPortError, not the private module that defines it.
    assert {getattr(tovrel, name).__module__ for name in tovrel.__all__} == {"tovrel"}


def test_commands_return_values(sim):
    with tovrel.Adapter(sim.device) as adapter:
        assert adapter.is_open
        adapter.check_adapter()
        assert adapter.line_error() == 0
        assert adapter.adapter_version() == (2, 3)
        assert [adapter.read_state(t) for t in (0, 1, 2)] == [0, 0, 0]
        adapter.reset()
        assert adapter.request("V") == "V23"
        adapter.send_request("R")
        assert adapter.read_reply(timeout=1.0) == "R"
    assert not adapter.is_open


@pytest.mark.parametrize(
    "config",
    [
        Config(mode=1, param0=0x1F4, param1=0x7FF, param2=0),
        Config(mode=2, flag0=1, flag3=1, param0=500000, param1=0x18FF0001, param2=0x1FFFFFFF),
        Config(mode=0, extended=1, flag1=1, flag2=1, param0=0xFFFFFFFF, param1=0x12345678, param2=1),
        Config(mode=0, extended=0, param0=1, param1=0xFFFF, param2=0xABCD),
    ],
)
def test_configuration_round_trip(sim, config):
    with tovrel.Adapter(sim.device) as adapter:
        adapter.write_config(config)
        assert adapter.read_config() == config


# A value wider than its field is refused and nothing is sent: the adapter
# keeps what it held. The library's text names the field and its width.
HELD = Config(mode=2, param0=500000, param1=0x18FF0001, param2=0x1FFFFFFF)


@pytest.mark.parametrize(
    "config, error, names",
    [
        (Config(mode=1, param1=0x12345), tovrel.FieldWidthError, ["param1 0x12345", "0..0xFFFF"]),
        (Config(mode=1, param1=0x7FF, param2=0x10000), tovrel.FieldWidthError, ["param2 0x10000", "0..0xFFFF"]),
        (Config(mode=0, extended=0, param1=0x18FF0001), tovrel.FieldWidthError, ["param1 0x18FF0001", "0..0xFFFF"]),
        (Config(mode=3), tovrel.ArgumentError, ["mode 3"]),
        (Config(mode=4), tovrel.ArgumentError, ["mode 4"]),
        (Config(mode=1, flag2=2), tovrel.ArgumentError, ["flag2 2"]),
    ],
)
def test_configuration_values_that_do_not_fit_are_refused(sim, config, error, names):
    with tovrel.Adapter(sim.device) as adapter:
        adapter.write_config(HELD)
        with pytest.raises(error) as refused:
            adapter.write_config(config)
        assert refused.value.code == error_code(error)
        for name in names:
            assert name.lower() in refused.value.text.lower(), refused.value.text
        assert refused.value.text != tovrel.error_text(refused.value.code)  # the library's own words
        assert adapter.read_config() == HELD


def test_values_wider_than_the_c_structure_are_refused_before_the_library(sim):
    # ctypes would cut them short without a word: 0x100000001 would become 1.
    with tovrel.Adapter(sim.device) as adapter:
        adapter.write_config(HELD)
        for wide in (Config(mode=1, param1=0x100000001), Config(mode=0x101), Config(param0=-1)):
            with pytest.raises(ValueError, match="does not fit the (8|32) bits of tovrel_config"):
                adapter.write_config(wide)
        for frame in (Frame(0x100000001, extended=True), Frame(0x1, length=256, remote=True)):
            with pytest.raises(ValueError, match="tovrel_frame"):
                adapter.write_frame(frame)
        with pytest.raises(ValueError, match="more than the length"):
            adapter.write_frame(Frame(0x1, b"\x01\x02", length=1))
        assert adapter.read_config() == HELD
        assert adapter.receive(timeout=0.2) is None


def error_code(error_class):
    return {
        tovrel.ArgumentError: -1, tovrel.IdRangeError: -11, tovrel.LengthRangeError: -12,
        tovrel.FieldWidthError: -13, tovrel.NoPortError: -14, tovrel.PortBusyError: -15,
        tovrel.PortPermissionError: -16, tovrel.NotSerialError: -17, tovrel.NoAnswerError: -19,
        tovrel.EchoError: -20, tovrel.NotAdapterError: -21, tovrel.LineLostError: -22,
    }[error_class]


# The system's codes are the Win32 ones that the driver's Linux layer turns
# errno into: 2 no such file, 1 invalid function (no tty), 32 sharing
# violation, 5 access denied, 31 general failure.
@pytest.mark.parametrize(
    "port, error, builtin, system_error",
    [
        ("{tmp}/no-such-tty", tovrel.NoPortError, FileNotFoundError, 2),
        (b"/dev/null", tovrel.NotSerialError, OSError, 1),
        ("/dev/null", tovrel.NotSerialError, OSError, 1),
        ("{tmp}", tovrel.NotSerialError, OSError, 1),  # a directory
        ("{tmp}/file", tovrel.NotSerialError, OSError, 1),
    ],
)
def test_open_failures_name_their_cause(tmp_path, port, error, builtin, system_error):
    (tmp_path / "file").write_text("not a tty\n")
    if isinstance(port, str):
        port = port.format(tmp=tmp_path)
    with pytest.raises(error) as failed:
        tovrel.Adapter(port)
    assert isinstance(failed.value, builtin) and failed.value.code == error_code(error)
    assert failed.value.system_error == system_error
    assert failed.value.text.startswith(os.fsdecode(port) + ": ")
    assert failed.value.text.endswith(f"(system error {system_error})")
    assert str(failed.value) == "open: " + failed.value.text


def test_a_port_in_use_is_busy(sim):
    with tovrel.Adapter(sim.device) as holder:
        with pytest.raises(tovrel.PortBusyError) as failed:
            tovrel.Adapter(sim.device)
        assert sim.device in failed.value.text and failed.value.system_error == 32
        assert holder.adapter_version() == (2, 3)  # the holder is untouched


def test_a_port_another_program_holds_is_busy_and_named(sim, hold):
    holder = hold(sim.device)
    with pytest.raises(tovrel.PortBusyError) as failed:
        tovrel.Adapter(sim.device)
    assert failed.value.text == f"{sim.device}: the port is in use: held by {holder.named} (system error 32)"
    assert failed.value.system_error == 32
    holder.end()
    with tovrel.Adapter(sim.device) as adapter:
        assert adapter.adapter_version() == (2, 3)


def test_a_port_without_permission(silent_line):
    # The pseudo-terminal is ours alone (mode 620 or tighter): another user
    # may not open it. Root may open anything, so the try runs as nobody.
    os.chmod(silent_line, 0o600)
    script = (
        "import sys, tovrel\n"
        "try:\n"
        "    tovrel.Adapter(sys.argv[1])\n"
        "except tovrel.PortPermissionError as e:\n"
        "    assert isinstance(e, PermissionError) and e.system_error == 5, e.system_error\n"
        "    print(e.text)\n"
    )
    user = 65534 if os.geteuid() == 0 else None
    if user is None:
        os.chmod(silent_line, 0)
    run = subprocess.run([sys.executable, "-c", script, silent_line], capture_output=True, text=True,
                         timeout=60, user=user)
    assert run.returncode == 0, run.stderr
    assert silent_line in run.stdout


def test_failures_raise_with_the_library_text(sim, silent_line):
    with tovrel.Adapter() as adapter:
        assert not adapter.is_open
        with pytest.raises(tovrel.NotOpenError):
            adapter.adapter_version()
        with pytest.raises(tovrel.NotOpenError):
            adapter.receive(timeout=0)
        with pytest.raises(tovrel.ArgumentError, match="baud_rate"):
            adapter.open(sim.device, 0)

        adapter.open(silent_line)
        with pytest.raises(tovrel.ReplyTimeout) as timed_out:
            adapter.write_frame(Frame(0x123, b"\x01"))
        assert timed_out.value.code == -6
        with pytest.raises(tovrel.ReplyTimeout):
            adapter.read_reply(timeout=0.05)
        assert adapter.stats()["command_timeouts"] >= 1

        adapter.open(sim.device)  # the silent line is closed first
        with pytest.raises(tovrel.ArgumentError, match="type"):
            adapter.read_state(3)
        assert adapter.adapter_version() == (2, 3)  # still usable after the refusals


@pytest.mark.parametrize(
    "frame, error, names",
    [
        # A frame is extended only when asked: a standard id above 11 bits is
        # refused, never sent as an extended one.
        (Frame(0x800), tovrel.IdRangeError, ["0x800", "0..0x7FF", "set extended"]),
        (Frame(0x18FF0001, b"\x5a"), tovrel.IdRangeError, ["0x18FF0001", "0..0x7FF"]),
        (Frame(0x20000000, extended=True), tovrel.IdRangeError, ["0x20000000", "0..0x1FFFFFFF"]),
        (Frame(0x123, bytes(9)), tovrel.LengthRangeError, ["length 9", "0..8"]),
        (Frame(0x1, length=9, remote=True), tovrel.LengthRangeError, ["length 9", "0..8"]),
    ],
)
def test_frames_the_adapter_cannot_carry(sim, frame, error, names):
    with tovrel.Adapter(sim.device) as adapter:
        with pytest.raises(error) as refused:
            adapter.write_frame(frame)
        assert isinstance(refused.value, ValueError)
        for name in names:
            assert name.lower() in refused.value.text.lower(), refused.value.text
        # Nothing reached the line: no time-out, no echo.
        assert adapter.receive(timeout=0.2) is None
        assert adapter.stats()["command_timeouts"] == 0


@pytest.mark.parametrize(
    "line, error",
    [
        ("--loopback", tovrel.EchoError),
        ("silent", tovrel.NoAnswerError),
        ("--version 2x", tovrel.NotAdapterError),
    ],
)
def test_the_check_tells_an_adapter_from_other_lines(start_sim, silent_line, line, error):
    device = silent_line if line == "silent" else start_sim(*line.split()).device
    with tovrel.Adapter(device) as adapter:
        with pytest.raises(error) as refused:
            adapter.check_adapter(timeout=0.3)
        assert type(refused.value) is error and refused.value.code == error_code(error)
        if error is not tovrel.NoAnswerError:
            # The version command takes the same check.
            with pytest.raises(tovrel.NotAdapterError):
                adapter.adapter_version()


ECHOED = [
    Frame(0x123, b"\x11\xab"),
    Frame(0x7FF, bytes(range(8))),
    Frame(0x18FF0001, b"\x5a", extended=True),
    Frame(0x0, b""),
    Frame(0x1FFFFFFF, b"\xff" * 8, extended=True),
    Frame(0x5, extended=True),
    Frame(0x321, remote=True, length=3),
]


def test_echoed_frames_come_back_in_order(sim):
    with tovrel.Adapter(sim.device) as adapter:
        before = time.perf_counter()
        for frame in ECHOED:
            adapter.write_frame(frame)
        received = [adapter.receive(timeout=2.0) for _ in ECHOED]
        assert all(r is not None and r.kind == Kind.FRAME for r in received)
        assert [r.frame for r in received] == ECHOED
        # The library's clock is the steady one that perf_counter reads.
        assert all(before <= r.timestamp <= time.perf_counter() for r in received)
        assert adapter.receive(timeout=0.05) is None
        stats = adapter.stats()
        assert stats["frames_delivered"] == len(ECHOED)
        adapter.reset_stats()
        assert set(adapter.stats().values()) == {0}


@pytest.mark.parametrize("low_latency", [False, True], ids=["polling", "low-latency"])
def test_threads_sharing_an_adapter_get_their_own_answers(sim, low_latency):
    """Two threads ask the version while two others receive: every answer is
    the adapter's, and every frame reaches one receiver, whole."""
    sent = [Frame(0x100 + n, bytes([n & 0xFF, n >> 8])) for n in range(300)]
    with tovrel.Adapter(sim.device, queue_size=len(sent), low_latency=low_latency) as adapter:
        versions, received = [], []

        def ask():
            for _ in range(200):
                versions.append(adapter.adapter_version())

        def take():
            while (message := adapter.receive(timeout=1.0)) is not None:
                received.append(message.frame)

        threads = [threading.Thread(target=work) for work in (ask, ask, take, take)]
        for thread in threads:
            thread.start()
        for frame in sent:
            adapter.write_frame(frame)
        for thread in threads:
            thread.join(timeout=60)
        assert not any(thread.is_alive() for thread in threads)
        assert len(versions) == 400 and set(versions) == {(2, 3)}
        assert sorted(received, key=lambda frame: frame.id) == sent


def test_status_events(start_sim):
    sim = start_sim("--status-every", "0.05")
    with tovrel.Adapter(sim.device) as adapter:
        first = adapter.receive(timeout=2.0)
        second = adapter.receive(timeout=2.0)
        assert (first.kind, first.frame) == (Kind.STATUS, None)
        # The simulator goes through the codes 0 to 4 in turn.
        assert first.status in range(5)
        assert (second.kind, second.status) == (Kind.STATUS, (first.status + 1) % 5)
        assert adapter.stats()["events_delivered"] >= 2


def test_a_full_queue_drops_and_counts(sim):
    sent = [Frame(0x100 + n, bytes([n])) for n in range(10)]
    with tovrel.Adapter(sim.device, queue_size=4) as adapter:
        for frame in sent:
            adapter.write_frame(frame)
        deadline = time.monotonic() + 5
        while adapter.stats()["dropped_queue_full"] < 6 and time.monotonic() < deadline:
            time.sleep(0.01)
        # The queue keeps the oldest; the newer ones found it full.
        assert [adapter.receive(timeout=0).frame for _ in range(4)] == sent[:4]
        assert adapter.receive(timeout=0.05) is None
        stats = adapter.stats()
        assert (stats["frames_delivered"], stats["dropped_queue_full"]) == (4, 6)


@pytest.mark.parametrize("end", ["close", "dispose"])
def test_ending_wakes_a_waiting_receive(sim, end):
    adapter = tovrel.Adapter(sim.device)
    outcome = []

    def wait():
        try:
            outcome.append(adapter.receive(timeout=None))
        except tovrel.NotOpenError as error:
            outcome.append(error)

    waiter = threading.Thread(target=wait)
    waiter.start()
    time.sleep(0.2)
    getattr(adapter, end)()
    waiter.join(timeout=5)
    assert not waiter.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], tovrel.NotOpenError)
    adapter.dispose()
    adapter.dispose()  # a second time does nothing
    with pytest.raises(ValueError, match="disposed"):
        adapter.open(sim.device)


@pytest.mark.parametrize(
    "named, says",
    [
        ("/nonexistent/libtovrel.so", "/nonexistent/libtovrel.so (no such file)"),
        (ctypes.util.find_library("m") or "libm.so.6", "not the driver's C interface"),
    ],
)
def test_the_library_named_in_the_environment_is_the_one_loaded(named, says):
    # A fresh interpreter: the library is loaded once a process.
    env = dict(os.environ, TOVREL_LIBRARY=named)
    run = subprocess.run(
        [sys.executable, "-c", "import tovrel; tovrel.library_version()"],
        env=env, capture_output=True, text=True, timeout=60,
    )
    assert run.returncode != 0
    assert "cannot load the tovrel library" in run.stderr and says in run.stderr
    assert "TOVREL_LIBRARY" in run.stderr


def test_a_lost_line_ends_receiving_and_commands(start_sim):
    sim = start_sim("--rate", "50")
    with tovrel.Adapter(sim.device) as adapter:
        assert adapter.receive(timeout=5.0) is not None
        ended = []

        def receive_until_it_fails():
            try:
                while True:
                    adapter.receive(timeout=None)
            except tovrel.TovrelError as error:
                ended.append(error)

        waiter = threading.Thread(target=receive_until_it_fails)
        waiter.start()
        time.sleep(0.2)
        sim.stop()  # its end hangs the line up
        waiter.join(timeout=20)
        # Leaving the with block closes the port, which wakes a receive that
        # missed the loss: the test ends either way, and says which it was.
        assert not waiter.is_alive(), "receive() still waited 20 s after the line hung up"
        assert len(ended) == 1 and type(ended[0]) is tovrel.LineLostError, ended
        lost = ended[0]
        assert isinstance(lost, ConnectionError) and lost.code == -22
        assert lost.system_error == 31 and adapter.line_error() == 31
        # The loss stays: receive says it at once, and commands say it
        # instead of waiting out their reply's time-out.
        with pytest.raises(tovrel.LineLostError):
            adapter.receive(timeout=None)
        for command in (lambda: adapter.write_frame(Frame(0x1)), adapter.adapter_version,
                        adapter.check_adapter, adapter.read_config):
            with pytest.raises(tovrel.LineLostError):
                command()
        assert adapter.stats()["command_timeouts"] == 0


def test_the_readmes_example_runs(start_sim):
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    start = readme.index("```python\n", readme.index("Without python-can, the package alone:")) + len("```python\n")
    code = readme[start : readme.index("```\n", start)]
    sim = start_sim("--echo")
    done = subprocess.run([sys.executable, "-c", code.replace("/dev/ttyUSB0", sim.device)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    version, stats, bus = done.stdout.splitlines()
    assert version == "(1, 0)"
    assert re.search(r"'frames_delivered': [12],", stats) and "'command_timeouts': 0" in stats, stats
    assert re.fullmatch(r"[0-9.]+ \[.*\]", bus), bus


# A mix of identifiers, lengths and data, standard and extended, and a remote request.
BUS_FRAMES = [Frame(0x100 + n % 5, bytes((n * 37 + k) & 0xFF for k in range(n % 9))) for n in range(40)] + [
    Frame(0x18FF0001, bytes(8), extended=True),
    Frame(0x7DF, remote=True, length=2),
]


def test_bus_stats_count_what_the_paced_bus_carried(start_sim):
    """Every frame sent goes over the simulated bus at 125 kbit/s and comes
    back: the library's bit times are the bus's own count of them."""
    sim = start_sim("--bitrate", "125000", "--echo")
    with tovrel.Adapter(sim.device) as adapter:
        adapter.set_bus_window(10)
        for frame in BUS_FRAMES:
            adapter.write_frame(frame)
        received = [adapter.receive(timeout=3.0) for _ in BUS_FRAMES]
        assert all(r is not None for r in received), "an echoed frame never came"
        stats = adapter.bus_stats(125000)
        with pytest.raises(tovrel.ArgumentError, match="bitrate 999 is out of its range: 1000..10000000"):
            adapter.bus_stats(999)
        with pytest.raises(ValueError, match="fits 32 bits"):
            adapter.bus_stats(1 << 32)
        with pytest.raises(tovrel.ArgumentError, match="window_ms 5 is out of its range"):
            adapter.set_bus_window(0.005)
    frames, bits = sim.bus_count()
    assert stats.frames == frames == len(BUS_FRAMES)
    assert stats.bits == bits
    assert stats.load_percent == pytest.approx(100 * bits / (125000 * stats.span), rel=0.01)
    assert stats.bitrate == 125000
    assert stats.counters["frames_delivered"] == len(BUS_FRAMES)
    assert [(i.id, i.extended, i.frames) for i in stats.identifiers] == [
        (0x100, False, 8), (0x101, False, 8), (0x102, False, 8), (0x103, False, 8), (0x104, False, 8),
        (0x7DF, False, 1), (0x18FF0001, True, 1),
    ]
    assert all(i.interval_min <= i.interval_mean <= i.interval_max for i in stats.identifiers)


def test_bus_stats_follow_the_schedule_of_the_generated_frames(start_sim):
    """tovrel-sim --rate 300 sends 0x100, 0x2A5 and 18FF0001 in turn: each
    every 10 ms, on a bus that carries them at once."""
    sim = start_sim("--bitrate", "500000", "--rate", "300")
    with tovrel.Adapter(sim.device) as adapter:
        time.sleep(1.2)
        stats = adapter.bus_stats(500000)
    assert stats.span == pytest.approx(1.0)
    assert [(i.id, i.extended) for i in stats.identifiers] == [(0x100, False), (0x2A5, False), (0x18FF0001, True)]
    for i in stats.identifiers:
        # A frame more or less at each end of the window.
        assert i.frames_per_second == pytest.approx(100, abs=2), i
        assert i.interval_mean == pytest.approx(0.01, rel=0.03), i
        assert i.interval_min <= i.interval_mean <= i.interval_max
    assert stats.frames_per_second == pytest.approx(300, abs=6)


def test_reconnect_gives_the_loss_and_the_return_as_messages(start_sim, tmp_path):
    link = tmp_path / "ttyCAN"
    # Unplugged for 0.2 s every 0.7 s, in one process, its link following it.
    start_sim("--link", str(link), "--replug-every", "0.7", "--rate", "50")
    with tovrel.Adapter(link, reconnect=0.05) as adapter:
        events = []
        end = time.monotonic() + 10
        while sum(e.kind == tovrel.Kind.LINE_BACK for e in events) < 2 and time.monotonic() < end:
            received = adapter.receive(timeout=0.1)
            if received is not None and received.kind != tovrel.Kind.FRAME:
                events.append(received)
        kinds = [e.kind for e in events]
        assert kinds == [tovrel.Kind.LINE_LOST, tovrel.Kind.LINE_BACK] * 2
        for back in events[1::2]:
            assert 0.15 <= back.gone < 2.0
        assert adapter.receive(timeout=1.0).kind == tovrel.Kind.FRAME
        assert adapter.stats()["events_delivered"] == 4
