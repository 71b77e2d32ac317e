"""The python-can interface "tovrel" through python-can's own entry points."""

import json
import logging
import time

import can
import pytest

import tovrel
from tovrel.can_bus import TovrelBus


def test_python_can_finds_the_interface(sim):
    assert can.interfaces.BACKENDS["tovrel"] == ("tovrel.can_bus", "TovrelBus")
    with can.Bus(interface="tovrel", channel=sim.device) as bus:
        assert isinstance(bus, TovrelBus)
        assert bus.adapter.adapter_version() == (2, 3)
    configs = can.detect_available_configs(interfaces=["tovrel"])
    assert all(c["interface"] == "tovrel" and c["channel"] for c in configs)


def fields(message):
    return (message.arbitration_id, message.is_extended_id, message.is_remote_frame, message.dlc, bytes(message.data))


MESSAGES = [
    can.Message(arbitration_id=0x123, data=b"\x11\xab", is_extended_id=False),
    can.Message(arbitration_id=0x18FF0001, data=bytes(range(8)), is_extended_id=True),
    can.Message(arbitration_id=0x7FF, data=b"", is_extended_id=False),
    can.Message(arbitration_id=0x321, is_remote_frame=True, dlc=3, is_extended_id=False),
    can.Message(arbitration_id=0x5, is_remote_frame=True, dlc=0, is_extended_id=True),
]


@pytest.mark.parametrize("mode", [{}, {"low_latency": True}, {"low_latency": "true"}])
def test_send_and_receive_the_loopback(sim, mode):
    with can.Bus(interface="tovrel", channel=sim.device, **mode) as bus:
        for message in MESSAGES:
            bus.send(message)
        before = time.time()
        received = [bus.recv(timeout=2.0) for _ in MESSAGES]
        assert bus.recv(timeout=0.05) is None
    assert [fields(m) for m in received] == [fields(m) for m in MESSAGES]
    for got in received:
        assert got.channel == sim.device and not got.is_error_frame
        # Wall-clock timestamps, taken when each frame arrived.
        assert before - 5 <= got.timestamp <= before + 1
    assert [m.timestamp for m in received] == sorted(m.timestamp for m in received)


@pytest.mark.parametrize("mode", [{}, {"low_latency": True}])
def test_own_messages_come_back_marked_sent(sim, mode):
    sent = [
        can.Message(arbitration_id=0x100 + n, data=bytes([n]) * (n % 9), is_extended_id=n % 3 == 0)
        for n in range(10)
    ]
    with can.Bus(interface="tovrel", channel=sim.device, receive_own_messages=True, **mode) as bus:
        before = time.time()
        for message in sent:
            bus.send(message)
        after = time.time()
        received = [bus.recv(timeout=2.0) for _ in range(2 * len(sent))]
        assert bus.recv(timeout=0.05) is None
    assert None not in received
    # The simulator echoes each frame after acknowledging it: the bus's own
    # copy of a frame comes before the echo, each once.
    assert [m.is_rx for m in received] == [False, True] * len(sent)
    assert [fields(m) for m in received[0::2]] == [fields(m) for m in sent]
    assert [fields(m) for m in received[1::2]] == [fields(m) for m in sent]
    # Stamped when the adapter acknowledged them, on the clock of the received ones.
    for own in received[0::2]:
        assert before - 0.01 <= own.timestamp <= after + 0.01
    stamps = [m.timestamp for m in received]
    assert stamps == sorted(stamps)


def test_unacknowledged_send_raises(silent_line):
    with can.Bus(interface="tovrel", channel=silent_line, check_adapter=False) as bus:
        with pytest.raises(can.CanOperationError) as failed:
            bus.send(can.Message(arbitration_id=0x1, data=b"\x01", is_extended_id=False))
        assert tovrel.error_text(-6) in str(failed.value)
        assert bus.stats()["command_timeouts"] == 1


@pytest.mark.parametrize(
    "message, cause, names",
    [
        (can.Message(arbitration_id=0x1, is_fd=True, data=bytes(12)), None, ["CAN FD", "classic"]),
        (can.Message(arbitration_id=0x1, is_error_frame=True), None, ["an error frame", "classic"]),
        (can.Message(arbitration_id=0x100000000), ValueError, ["32 bits"]),
        (can.Message(arbitration_id=0x800, is_extended_id=False), tovrel.IdRangeError, ["0x800", "0..0x7FF"]),
        (can.Message(arbitration_id=0x20000000, is_extended_id=True), tovrel.IdRangeError,
         ["0x20000000", "0..0x1FFFFFFF"]),
        (can.Message(arbitration_id=0x1, data=bytes(9), is_extended_id=False), tovrel.LengthRangeError,
         ["length 9", "0..8"]),
    ],
)
def test_messages_the_adapter_cannot_send(sim, message, cause, names):
    with can.Bus(interface="tovrel", channel=sim.device) as bus:
        # Every refusal is python-can's CanOperationError, so that
        # "except can.CanError" holds it; the library's own carries its code.
        with pytest.raises(can.CanOperationError) as refused:
            bus.send(message)
        if cause is not None:
            assert type(refused.value.__cause__) is cause
        if isinstance(refused.value.__cause__, tovrel.TovrelError):
            assert refused.value.error_code == refused.value.__cause__.code
        for name in names:
            assert name.lower() in str(refused.value).lower(), refused.value
        assert bus.recv(timeout=0.2) is None  # nothing reached the line
        assert bus.state == can.BusState.ACTIVE


# The simulator's traffic runs through 0x100, 0x2A5 and the extended 0x18FF0001.
@pytest.mark.parametrize(
    "filters, expected",
    [
        ([{"can_id": 0x2A5, "can_mask": 0x7FF, "extended": False}], {0x2A5}),
        ([{"can_id": 0x18FF0001, "can_mask": 0x1FFFFFFF, "extended": True}], {0x18FF0001}),
        ([{"can_id": 0x100, "can_mask": 0x700}, {"can_id": 0x2A5, "can_mask": 0x7FF}], {0x100, 0x2A5}),
        ([{"can_id": 0x001, "can_mask": 0x1FFFFFFF, "extended": True}], set()),
    ],
)
def test_filters(start_sim, filters, expected):
    sim = start_sim("--rate", "300")
    with can.Bus(interface="tovrel", channel=sim.device, can_filters=filters) as bus:
        seen = set()
        for _ in range(30):
            message = bus.recv(timeout=0.2 if not expected else 2.0)
            if message is None:
                break
            seen.add(message.arbitration_id)
        assert seen == expected
        # What the filters held back was still received from the adapter.
        assert bus.stats()["frames_delivered"] > len(seen)


def test_status_events_are_error_frames(start_sim):
    sim = start_sim("--status-every", "0.05")
    with can.Bus(interface="tovrel", channel=sim.device) as bus:
        first, second = bus.recv(timeout=2.0), bus.recv(timeout=2.0)
        for event in (first, second):
            assert event.is_error_frame and event.arbitration_id == 0 and event.dlc == 1
        assert second.data[0] == (first.data[0] + 1) % 5
        assert bus.last_status == second.data[0]
    with can.Bus(interface="tovrel", channel=sim.device, status_frames=False) as bus:
        assert bus.recv(timeout=0.3) is None
        assert bus.last_status in range(5)


CONFIG = {"mode": 2, "flag1": 1, "param0": 500000, "param1": 0x18FF0001, "param2": 0x1FFFFFFF}


def test_configuration_from_keyword_arguments(sim):
    # Text values, as python-can's configuration files give them.
    given = {name: hex(value) if name.startswith("param") else str(value) for name, value in CONFIG.items()}
    with can.Bus(interface="tovrel", channel=sim.device, **given) as bus:
        assert bus.adapter.read_config() == tovrel.Config(**CONFIG)
    # Untouched fields keep what the adapter had.
    with can.Bus(interface="tovrel", channel=sim.device, param0=7) as bus:
        assert bus.adapter.read_config() == tovrel.Config(**{**CONFIG, "param0": 7})


def test_configuration_from_environment_and_files(sim, monkeypatch, tmp_path):
    for name in ("CAN_INTERFACE", "CAN_CHANNEL", "CAN_BITRATE", "CAN_CONFIG"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / ".canrc").write_text(
        f"[default]\ninterface = tovrel\nchannel = {sim.device}\nmode = 1\nparam1 = 0x7FF\n"
    )
    with can.Bus() as bus:
        assert isinstance(bus, TovrelBus)
        assert (bus.adapter.read_config().mode, bus.adapter.read_config().param1) == (1, 0x7FF)
    monkeypatch.setenv("CAN_INTERFACE", "tovrel")
    monkeypatch.setenv("CAN_CHANNEL", sim.device)
    monkeypatch.setenv("CAN_CONFIG", json.dumps({"mode": "2", "param1": "0x18FF0001"}))
    with can.Bus() as bus:
        assert bus.adapter.read_config().param1 == 0x18FF0001


@pytest.mark.parametrize(
    "kwargs, names",
    [
        ({"mode": 3}, ["mode 3"]),
        ({"flag0": 2}, ["flag0 2"]),
        ({"param0": "fast"}, ["param0 must be a number"]),
        ({"mode": 1, "param1": 0x12345, "param2": 0}, ["param1 0x12345", "0..0xFFFF"]),
        ({"mode": "1", "param1": "0x7FF", "param2": "0x10000"}, ["param2 0x10000", "0..0xFFFF"]),
        # The adapter holds mode 2 with 29-bit values: a plain switch to the
        # short mode cannot keep them, and cutting them short would pass for
        # success. The read-modify-write is refused instead.
        ({"mode": 1}, ["param1 0x18FF0001", "0..0xFFFF"]),
        ({"bus_window": 0.001}, ["window_ms 1 is out of its range"]),
    ],
)
def test_bad_configuration_fails_the_open(sim, kwargs, names):
    with tovrel.Adapter(sim.device) as adapter:
        adapter.write_config(tovrel.Config(**CONFIG))
    with pytest.raises(can.CanInitializationError) as failed:
        can.Bus(interface="tovrel", channel=sim.device, **kwargs)
    for name in names:
        assert name.lower() in str(failed.value).lower(), failed.value
    # The failed bus let go of the port at once, not when it is collected
    # (its traceback, held here, keeps it alive).
    assert failed.traceback
    with can.Bus(interface="tovrel", channel=sim.device) as bus:
        assert bus.adapter.is_open
        assert bus.adapter.read_config() == tovrel.Config(**CONFIG)  # nothing was written


def test_open_failures(tmp_path):
    missing = str(tmp_path / "no-such-tty")
    for channel, cause in ((missing, tovrel.NoPortError), ("/dev/null", tovrel.NotSerialError)):
        with pytest.raises(can.CanInitializationError) as failed:
            can.Bus(interface="tovrel", channel=channel)
        assert type(failed.value.__cause__) is cause
        assert failed.value.__cause__.text in str(failed.value) and channel in str(failed.value)
        assert failed.value.error_code == failed.value.__cause__.code
    with pytest.raises(can.CanInitializationError, match="needs a channel"):
        TovrelBus(channel=None)


def test_no_channel_is_an_initialization_error(monkeypatch, tmp_path):
    # Without a channel anywhere python-can makes the bus with none at all.
    for name in ("CAN_INTERFACE", "CAN_CHANNEL", "CAN_BITRATE", "CAN_CONFIG"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(can.CanInitializationError, match="needs a channel"):
        can.Bus(interface="tovrel")


@pytest.mark.parametrize(
    "kwargs, names",
    [
        ({"nonsense_option": 1}, ["unknown keyword nonsense_option;", "param0..param2"]),
        ({"parm0": 500000}, ["unknown keyword parm0 (did you mean param0?)"]),
        ({"fd": True}, ["fd=True", "classic CAN frames only"]),
    ],
)
def test_keywords_the_interface_does_not_take_are_refused(sim, kwargs, names):
    with pytest.raises(can.CanInitializationError) as refused:
        can.Bus(interface="tovrel", channel=sim.device, **kwargs)
    for name in names:
        assert name in str(refused.value), refused.value
    with tovrel.Adapter(sim.device) as adapter:  # the port was let go, and nothing written
        assert adapter.read_config() == tovrel.Config()


def test_python_cans_own_keywords_are_taken(sim, caplog):
    # What python-can's tools and configuration pass to every interface.
    own = {"bitrate": 500000, "data_bitrate": 2000000, "fd": False, "single_handle": True}
    with caplog.at_level("WARNING", logger="can.tovrel"):
        with can.Bus(interface="tovrel", channel=sim.device, **own) as bus:
            bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))
            assert bus.recv(timeout=2.0).arbitration_id == 0x1
    warned = " ".join(record.getMessage() for record in caplog.records)
    assert "bitrate=500000 is not applied" in warned and "data_bitrate=2000000 is not applied" in warned


@pytest.mark.parametrize(
    "line, cause",
    [("--loopback", tovrel.EchoError), ("silent", tovrel.NoAnswerError), ("--version 2x", tovrel.NotAdapterError)],
)
def test_the_bus_opens_only_on_an_adapter(start_sim, silent_line, line, cause):
    device = silent_line if line == "silent" else start_sim(*line.split()).device
    with pytest.raises(can.CanInitializationError) as failed:
        can.Bus(interface="tovrel", channel=device)
    assert type(failed.value.__cause__) is cause
    assert failed.value.__cause__.text in str(failed.value)
    # Turned off, the bus opens on any line: listening on one that takes no
    # requests, or waiting for an adapter powered later. From a
    # configuration file the value comes as text.
    for off in (False, "false"):
        with can.Bus(interface="tovrel", channel=device, check_adapter=off) as bus:
            assert bus.recv(timeout=0.1) is None


def test_the_bus_refuses_a_port_another_program_holds(sim, hold):
    holder = hold(sim.device)
    with pytest.raises(can.CanInitializationError) as failed:
        can.Bus(interface="tovrel", channel=sim.device)
    assert type(failed.value.__cause__) is tovrel.PortBusyError
    assert f"held by {holder.named}" in str(failed.value)
    holder.end()
    with can.Bus(interface="tovrel", channel=sim.device) as bus:
        bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))
        assert bus.recv(timeout=2.0).arbitration_id == 0x1


def test_shutdown_closes_once(sim):
    bus = can.Bus(interface="tovrel", channel=sim.device)
    bus.shutdown()
    bus.shutdown()
    with pytest.raises(can.CanOperationError):
        bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))
    # The port was let go: a new bus opens it (ports are opened exclusively).
    with can.Bus(interface="tovrel", channel=sim.device) as again:
        again.send(can.Message(arbitration_id=0x1, is_extended_id=False))
        assert again.recv(timeout=2.0).arbitration_id == 0x1


def test_a_lost_line_ends_receiving_and_sending(start_sim):
    sim = start_sim("--rate", "50")
    with can.Bus(interface="tovrel", channel=sim.device) as bus:
        assert bus.recv(timeout=5.0) is not None
        assert bus.state == can.BusState.ACTIVE
        sim.stop()  # its end hangs the line up, as an unplugged adapter does
        end = time.monotonic() + 20
        with pytest.raises(can.CanOperationError) as lost:
            # Frames received before the hang-up come first; then the loss.
            while time.monotonic() < end:
                bus.recv(timeout=1.0)
            pytest.fail("recv() still returned 20 s after the line hung up")
        assert type(lost.value.__cause__) is tovrel.LineLostError
        assert lost.value.__cause__.text in str(lost.value)
        assert bus.state == can.BusState.ERROR
        with pytest.raises(can.CanOperationError) as unsent:
            bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))
        assert type(unsent.value.__cause__) is tovrel.LineLostError
        with pytest.raises(can.CanOperationError):
            bus.recv(timeout=None)  # at once, not for ever
        assert bus.stats()["command_timeouts"] == 0


def test_bus_stats_at_the_bus_bitrate(start_sim, caplog):
    """The load at the bus's bitrate keyword, against the paced simulated
    bus's own count of the frames it carried, filtered out of recv() or not."""
    sim = start_sim("--bitrate", "125000", "--echo")
    sent = [can.Message(arbitration_id=0x100 + n % 3, data=bytes([n]) * (n % 9), is_extended_id=False) for n in range(30)]
    sent.append(can.Message(arbitration_id=0x18FF0001, data=bytes(8), is_extended_id=True))
    with can.Bus(interface="tovrel", channel=sim.device, bitrate=125000, bus_window=10,
                 can_filters=[{"can_id": 0x100, "can_mask": 0x7FF},
                              {"can_id": 0x18FF0001, "can_mask": 0x1FFFFFFF, "extended": True}]) as bus:
        assert "bus_stats() counts the load at it" in caplog.text
        for message in sent:
            bus.send(message)
        # The last one sent comes back last: then every frame has been counted.
        passed = [bus.recv(timeout=3.0) for _ in range(11)]
        assert [m.arbitration_id for m in passed] == [0x100] * 10 + [0x18FF0001]
        stats = bus.bus_stats()
        assert bus.bus_stats(250000).load_percent == pytest.approx(stats.load_percent / 2, rel=0.01)
        with pytest.raises(can.CanOperationError, match="bitrate 999 is out of its range") as refused:
            bus.bus_stats(999)
        assert refused.value.error_code == tovrel.ArgumentError(-1).code
    frames, bits = sim.bus_count()
    assert stats.frames == frames == len(sent)
    assert stats.bits == bits
    assert stats.load_percent == pytest.approx(100 * bits / (125000 * stats.span), rel=0.01)
    assert [(i.id, i.frames) for i in stats.identifiers] == [(0x100, 10), (0x101, 10), (0x102, 10), (0x18FF0001, 1)]

    with can.Bus(interface="tovrel", channel=start_sim("--echo").device) as bus:
        with pytest.raises(ValueError, match="needs the bus's bitrate"):
            bus.bus_stats()
        assert bus.bus_stats(500000).frames == 0


def _counter(message):
    """tovrel-sim --rate numbers its frames in data bytes 0..3."""
    return int.from_bytes(bytes(message.data[:4]), "little")


def test_reconnect_carries_on_through_replugs_of_a_new_simulator(start_sim, tmp_path, caplog):
    link = str(tmp_path / "ttyCAN")  # as /dev/serial/by-id/ names an adapter
    args = ("--link", link, "--rate", "100")
    sim = start_sim(*args)
    caplog.set_level(logging.WARNING, logger="can.tovrel")

    def take(count, within):
        got = []
        end = time.monotonic() + within
        while len(got) < count and time.monotonic() < end:
            message = bus.recv(timeout=0.1)
            if message is not None:
                got.append(message)
        return got

    # As from ~/.canrc: seconds as text.
    with can.Bus(interface="tovrel", channel=link, reconnect="0.05") as bus:
        plug_ins = [take(10, 5.0)]
        for replug in range(3):
            sim.stop()  # the line hangs up and the link goes
            end = time.monotonic() + 5.0
            while bus.state == can.BusState.ACTIVE and time.monotonic() < end:
                message = bus.recv(timeout=0.1)
                if message is not None:
                    plug_ins[-1].append(message)
            assert bus.state == can.BusState.ERROR, "the loss was not seen"
            assert bus.recv(timeout=0.2) is None  # nothing during the gap, and no error
            with pytest.raises(can.CanOperationError) as unsent:
                bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))
            assert type(unsent.value.__cause__) is tovrel.LineLostError
            time.sleep(0.2)
            sim = start_sim(*args)
            plugged = time.monotonic()
            first = take(1, 5.0)
            assert first, f"no frame after replug {replug + 1}"
            assert time.monotonic() - plugged < 2.0, "the frames took too long to flow again"
            assert bus.state == can.BusState.ACTIVE
            plug_ins.append(first + take(10, 5.0))
        bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))
    for number, messages in enumerate(plug_ins):
        counters = [_counter(m) for m in messages]
        assert len(counters) >= 10
        assert counters == sorted(set(counters)), f"plug-in {number}: a frame twice or out of order: {counters}"
    lost = [r for r in caplog.records if "is lost" in r.getMessage()]
    back = [r for r in caplog.records if "is back after" in r.getMessage()]
    assert len(lost) == 3 and len(back) == 3, [r.getMessage() for r in caplog.records]
