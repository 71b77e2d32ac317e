"""The tovrel package against the simulated adapter: commands, errors,
receiving and statistics."""

import ctypes.util
import os
import re
import subprocess
import sys
import threading
import time

import pytest

import tovrel
from tovrel import Config, Frame, Kind


def test_library_version_and_error_texts():
    assert re.fullmatch(r"\d+\.\d+\.\d+", tovrel.library_version())
    assert tovrel.error_text(-6) == tovrel.ReplyTimeout(-6).text
    assert tovrel.error_text(-6) != tovrel.error_text(-3)
    assert tovrel.error_text(12345) == "unknown result code"


def test_commands_return_values(sim):
    with tovrel.Adapter(sim.device) as adapter:
        assert adapter.is_open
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


def test_failures_raise_with_the_library_text(sim, silent_line, tmp_path):
    missing = str(tmp_path / "no-such-tty")
    with pytest.raises(tovrel.OpenError) as opened:
        tovrel.Adapter(missing)
    assert opened.value.text == tovrel.error_text(-3)
    assert missing in str(opened.value)

    with tovrel.Adapter() as adapter:
        assert not adapter.is_open
        with pytest.raises(tovrel.NotOpenError):
            adapter.adapter_version()
        with pytest.raises(tovrel.NotOpenError):
            adapter.receive(timeout=0)

        adapter.open(silent_line)
        with pytest.raises(tovrel.ReplyTimeout) as timed_out:
            adapter.write_frame(Frame(0x123, b"\x01"))
        assert timed_out.value.text == tovrel.error_text(-6)
        with pytest.raises(tovrel.ReplyTimeout):
            adapter.read_reply(timeout=0.05)
        assert adapter.stats()["command_timeouts"] >= 1

        adapter.open(sim.device)  # the silent line is closed first
        with pytest.raises(tovrel.ArgumentError):  # mode 3 has no identifier width
            adapter.write_config(Config(mode=3))
        with pytest.raises(tovrel.ArgumentError):
            adapter.read_state(3)
        assert adapter.adapter_version() == (2, 3)  # still usable after the refusals


@pytest.mark.parametrize(
    "frame, why",
    [
        (Frame(0x123, bytes(9)), "data bytes"),
        (Frame(0x800, extended=False), "11-bit"),
        (Frame(0x20000000), "29-bit"),
        (Frame(0x1, length=9, remote=True), "data bytes"),
    ],
)
def test_frames_the_adapter_cannot_carry(sim, frame, why):
    with tovrel.Adapter(sim.device) as adapter:
        with pytest.raises(ValueError, match=why):
            adapter.write_frame(frame)
        assert adapter.stats()["command_timeouts"] == 0


ECHOED = [
    Frame(0x123, b"\x11\xab"),
    Frame(0x7FF, bytes(range(8))),
    Frame(0x18FF0001, b"\x5a"),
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
