"""The python-can interface "tovrel": can.Bus(interface="tovrel", channel=...).

    import can
    with can.Bus(interface="tovrel", channel="/dev/ttyUSB0") as bus:   # or channel=3 for COM3
        bus.send(can.Message(arbitration_id=0x123, data=b"\\x11\\xab", is_extended_id=False))
        print(bus.recv(timeout=1.0))

Keyword arguments (also from python-can's configuration files and CAN_CONFIG):
    baudrate        the serial line's rate, bits per second (default 115200)
    mode, extended, flag0, flag1, flag2, flag3, param0, param1, param2
                    fields of the adapter's configuration: when any is given,
                    the configuration is read, those fields changed, and
                    written back while the bus opens; numbers may be text
                    ("0x7FF")
    queue_size      capacity of the receive queue in messages (default 16384)
    status_frames   status events as error frames (default True)
    low_latency     the driver's low-latency mode: no 1 ms polling, replies
                    in well under a millisecond (default False)
    receive_own_messages
                    each frame sent comes back from recv() once the adapter
                    acknowledged it, with is_rx False, in order with the
                    frames received (default False)
    check_adapter   ask the adapter's version while the bus opens and refuse
                    a line that does not answer, echoes or answers otherwise
                    (default True; False for listening on a line that takes
                    no requests, or an adapter powered later)
    bitrate         the CAN bus's rate, bits a second: not applied to the
                    adapter (below), but the rate bus_stats() counts the
                    load at
    bus_window      the window of bus_stats(), seconds (default 1)

    reconnect       an adapter that is unplugged is waited for: True (the port
                    is opened again every 0.5 s) or the seconds between tries
                    (default False). While it is gone recv() returns None,
                    send() raises can.CanOperationError and bus.state is
                    BusState.ERROR; once it answers again the state is ACTIVE
                    and the frames flow. Each way is logged once.

Of the keywords python-can gives every interface (its tools' -b, --fd and
--data_bitrate, single_handle, CAN_BITRATE, the bit timing of its
configuration), bitrate, data_bitrate and timing are not applied (a warning
says so), fd=True is refused, single_handle is ignored. Any other keyword is
refused with CanInitializationError, so that a misspelt field is not lost.

Status events of the adapter come out of recv() as error frames
(is_error_frame True, arbitration_id 0, one data byte: the status code 0..4)
so that loggers keep them in time order with the traffic; status_frames=False
leaves them out. The latest code is also in bus.last_status. A request that
could not be written to the port is logged as a warning and counted in
bus.stats()["write_failures"]; the send() that made it fails on its own.

python-can's bitrate is the CAN bus rate, which this adapter takes as part
of its configuration: give the field that the adapter expects instead.
bus.bus_stats() gives the bus load at that rate, frames a second and each
identifier's rate and intervals over the last window, as the library counts
them (tovrel.BusStats).

Failures carry the library's text and result code (error_code), with the
tovrel error as their __cause__: an open, a check or a configuration value
that the library refuses raises can.CanInitializationError; a frame it
refuses (identifier or length out of range), a send without acknowledgement,
and recv and send once the line is lost (the adapter unplugged) raise
can.CanOperationError, and a lost line turns bus.state to BusState.ERROR.
"""

import difflib
import logging
import os
import sys
import time
from typing import Any, Dict, List, Optional, Tuple

import can

import tovrel

from ._adapter import receive_record

log = logging.getLogger("can.tovrel")

_CONFIG_KWARGS = tovrel.Config.FIELDS
_OWN_KWARGS = (
    "baudrate", "queue_size", "status_frames", "low_latency", "check_adapter", "receive_own_messages", "bus_window",
    "reconnect",
) + _CONFIG_KWARGS
# What python-can passes to every interface: from its tools' command line
# (can/logger.py's _create_bus) and from its configuration (CAN_BITRATE, the
# bit timing keys that load_config turns into timing).
_PYTHON_CAN_KWARGS = ("bitrate", "data_bitrate", "timing", "fd", "single_handle")
_KIND_FRAME, _KIND_STATUS, _KIND_SENT = int(tovrel.Kind.FRAME), int(tovrel.Kind.STATUS), int(tovrel.Kind.SENT)
_KIND_LINE_LOST, _KIND_LINE_BACK = int(tovrel.Kind.LINE_LOST), int(tovrel.Kind.LINE_BACK)


def _number(name: str, value: Any) -> int:
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        text = value.strip()
        if text.lower() in ("true", "false"):
            return int(text.lower() == "true")
        try:
            return int(text, 0)
        except ValueError:
            pass
    raise can.CanInitializationError(f"tovrel: {name} must be a number, not {value!r}")


def _unknown_keywords(names: List[str]) -> str:
    named = []
    for name in names:
        close = difflib.get_close_matches(name, _OWN_KWARGS, n=1)
        named.append(f"{name} (did you mean {close[0]}?)" if close else name)
    return (
        f"tovrel: unknown keyword {', '.join(named)}; the interface takes baudrate, queue_size, status_frames, "
        "low_latency, check_adapter, receive_own_messages, bus_window, reconnect and the configuration fields mode, extended, "
        "flag0..flag3, param0..param2"
    )


def _seconds(name: str, value: Any):
    """True, False or a number of seconds, also as text ("true", "0.2")."""
    if isinstance(value, str):
        text = value.strip().lower()
        if text in ("true", "false"):
            return text == "true"
        try:
            value = float(text)
        except ValueError:
            raise can.CanInitializationError(f"tovrel: {name} must be True, False or seconds, not {value!r}")
    if isinstance(value, bool) or value is None:
        return bool(value)
    if isinstance(value, (int, float)) and value >= 0:
        return value
    raise can.CanInitializationError(f"tovrel: {name} must be True, False or seconds, not {value!r}")


class TovrelBus(can.BusABC):
    """A tovrel adapter on a serial port as a python-can bus."""

    def __init__(
        self,
        channel: Any = None,
        can_filters: Optional[can.typechecking.CanFilters] = None,
        baudrate: Any = 115200,
        queue_size: Any = 16384,
        status_frames: Any = True,
        low_latency: Any = False,
        check_adapter: Any = True,
        receive_own_messages: Any = False,
        bus_window: Any = None,
        reconnect: Any = False,
        **kwargs: Any,
    ):
        given = {name: kwargs.pop(name) for name in _CONFIG_KWARGS if name in kwargs}
        unknown = sorted(name for name in kwargs if name not in _PYTHON_CAN_KWARGS)
        self.channel = channel
        self.channel_info = f"tovrel adapter on {channel}"
        self.last_status: Optional[int] = None
        self._state = can.BusState.ACTIVE
        self._adapter: Optional[tovrel.Adapter] = None
        self._bitrate: Optional[int] = None
        # The library's clock is the steady one, which perf_counter reads;
        # python-can's timestamps are the wall clock's.
        self._clock_offset = time.time() - time.perf_counter()
        super().__init__(channel, can_filters=can_filters, **kwargs)
        # From here on every failure shuts the bus down before it is raised.
        try:
            if channel is None or channel == "":
                raise can.CanInitializationError(
                    'tovrel needs a channel: a COM number (3, "COM3") or a device path ("/dev/ttyUSB0")'
                )
            if unknown:
                raise can.CanInitializationError(_unknown_keywords(unknown))
            if _number("fd", kwargs.get("fd", False)):
                raise can.CanInitializationError("tovrel: fd=True: the adapter carries classic CAN frames only")
            config = {name: _number(name, value) for name, value in given.items()}
            self.status_frames = bool(_number("status_frames", status_frames))
            queue_size, baudrate = _number("queue_size", queue_size), _number("baudrate", baudrate)
            self._bitrate = _number("bitrate", kwargs["bitrate"]) if kwargs.get("bitrate") else None
            if self._bitrate:
                log.warning(
                    "tovrel: bitrate=%s is not applied (bus_stats() counts the load at it); set the adapter's "
                    "rate through its configuration fields",
                    self._bitrate,
                )
            for name in ("data_bitrate", "timing"):
                if kwargs.get(name):
                    log.warning(
                        "tovrel: %s=%s is not applied; set the adapter's rate through its configuration fields",
                        name, kwargs[name],
                    )
            try:
                tovrel.library()
            except OSError as error:
                raise can.CanInterfaceNotImplementedError(str(error)) from error
            try:
                self._adapter = tovrel.Adapter(
                    queue_size=queue_size,
                    low_latency=bool(_number("low_latency", low_latency)),
                    receive_own=bool(_number("receive_own_messages", receive_own_messages)),
                    reconnect=_seconds("reconnect", reconnect),
                )
                if bus_window is not None:
                    self._adapter.set_bus_window(float(bus_window))
                self._adapter.open(channel, baudrate)
                if _number("check_adapter", check_adapter):
                    self._adapter.check_adapter()
                if config:
                    current = self._adapter.read_config()
                    for name, value in config.items():
                        setattr(current, name, value)
                    self._adapter.write_config(current)
            except (tovrel.TovrelError, ValueError, TypeError, OSError) as error:
                code = error.code if isinstance(error, tovrel.TovrelError) else None
                # An open failure's text names the port already.
                where = "tovrel" if isinstance(error, tovrel.OpenError) else f"tovrel on {channel}"
                raise can.CanInitializationError(f"{where}: {error}", code) from error
        except BaseException:
            self.shutdown()
            raise

    @property
    def adapter(self) -> tovrel.Adapter:
        """The tovrel.Adapter underneath, for its commands (adapter_version(),
        read_state(), ...)."""
        if self._adapter is None:
            raise can.CanOperationError("the bus is shut down")
        return self._adapter

    @property
    def state(self) -> can.BusState:
        """ACTIVE, or ERROR once the line is lost (with reconnect: until it is back)."""
        return self._state

    @state.setter
    def state(self, new_state: can.BusState) -> None:
        can.BusABC.state.fset(self, new_state)  # python-can's refusal: the adapter has no such setting

    def _lost(self, error: tovrel.TovrelError) -> None:
        if isinstance(error, tovrel.LineLostError):
            self._state = can.BusState.ERROR

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Transmits msg and returns when the adapter acknowledged it. The
        adapter's reply wait is the library's (one second); timeout is not
        used. Raises CanOperationError with the library's text when no
        acknowledgement came, the line is lost, or the library refuses the
        identifier or the length; and for what the adapter cannot send at
        all: a CAN FD frame, an error frame."""
        what = f"tovrel: frame {msg.arbitration_id:X} not sent"
        if msg.is_fd or msg.is_error_frame:
            kind = "a CAN FD frame" if msg.is_fd else "an error frame"
            raise can.CanOperationError(f"{what}: it is {kind}; the adapter sends classic data and remote frames only")
        try:
            self.adapter.write_frame(tovrel.Frame(
                msg.arbitration_id,
                b"" if msg.is_remote_frame else bytes(msg.data[: msg.dlc]),
                extended=msg.is_extended_id,
                remote=msg.is_remote_frame,
                length=msg.dlc,
            ))
        except tovrel.TovrelError as error:
            self._lost(error)
            raise can.CanOperationError(f"{what}: {error.text}", error.code) from error
        except ValueError as error:  # what tovrel_frame cannot hold, such as an identifier beyond 32 bits
            raise can.CanOperationError(f"{what}: {error}") from error

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        end = None if timeout is None else time.monotonic() + timeout
        while True:
            try:
                received = receive_record(self.adapter, timeout)
            except tovrel.TovrelError as error:
                self._lost(error)
                raise can.CanOperationError(f"tovrel: receive: {error.text}", error.code) from error
            if received is None:
                return None, False
            message = self._message(received)
            if message is not None:
                return message, False
            if end is not None:
                timeout = max(0.0, end - time.monotonic())

    def _message(self, received) -> Optional[can.Message]:
        # Built straight from the library's record: this runs for every frame.
        timestamp = received.timestamp_us / 1e6 + self._clock_offset
        kind = received.kind
        if kind == _KIND_FRAME or kind == _KIND_SENT:
            frame = received.frame
            remote = bool(frame.remote)
            return can.Message(
                timestamp=timestamp,
                arbitration_id=frame.id,
                is_extended_id=bool(frame.extended),
                is_remote_frame=remote,
                dlc=frame.length,
                data=None if remote else bytes(frame.data)[: frame.length],
                channel=self.channel,
                is_rx=kind == _KIND_FRAME,
            )
        if kind == _KIND_STATUS:
            self.last_status = received.status
            if not self.status_frames:
                return None
            return can.Message(
                timestamp=timestamp,
                arbitration_id=0,
                is_extended_id=False,
                is_error_frame=True,
                dlc=1,
                data=bytes([received.status & 0xFF]),
                channel=self.channel,
            )
        if kind == _KIND_LINE_LOST:
            self._state = can.BusState.ERROR
            log.warning("tovrel: the adapter on %s is lost; it is opened again until it answers", self.channel)
            return None
        if kind == _KIND_LINE_BACK:
            self._state = can.BusState.ACTIVE
            log.warning("tovrel: the adapter on %s is back after %.1f s", self.channel, received.status / 1000)
            return None
        log.warning("tovrel: a request could not be written to %s", self.channel)
        return None

    def flush_tx_buffer(self) -> None:
        """Discards what the port's queues and the receive queue hold."""
        self.adapter.purge()

    def stats(self) -> Dict[str, int]:
        """The driver's counters: frames delivered and dropped (by checksum,
        overlong, purge, full queue, close), write failures, time-outs."""
        return self.adapter.stats()

    def bus_stats(self, bitrate: Optional[int] = None) -> tovrel.BusStats:
        """The bus over the last window (bus_window, default 1 s): its load
        at bitrate (default: the bus's bitrate keyword), frames a second,
        each identifier's rate and intervals, and the counters of stats().
        Every frame the adapter reported counts, also what the filters or
        a full queue kept from recv(). Raises ValueError without a bitrate,
        can.CanOperationError for one the library refuses."""
        bitrate = self._bitrate if bitrate is None else bitrate
        if not bitrate:
            raise ValueError("tovrel: bus_stats() needs the bus's bitrate: give it, or the bus's bitrate keyword")
        try:
            return self.adapter.bus_stats(bitrate)
        except tovrel.TovrelError as error:
            raise can.CanOperationError(f"tovrel: bus statistics: {error.text}", error.code) from error

    def shutdown(self) -> None:
        """Closes the port and frees the driver; a second call does nothing."""
        if getattr(self, "_shut", False):
            return
        self._shut = True
        try:
            super().shutdown()
        finally:
            adapter, self._adapter = self._adapter, None
            if adapter is not None:
                adapter.dispose()

    @staticmethod
    def _detect_available_configs() -> List[Dict[str, Any]]:
        """The serial ports found, each as a channel to try."""
        return [{"interface": "tovrel", "channel": port} for port in _serial_ports()]


def _serial_ports() -> List[str]:
    try:
        from serial.tools import list_ports  # pyserial, which python-can depends on
    except ImportError:
        list_ports = None
    if list_ports is not None:
        return sorted(port.device for port in list_ports.comports())
    if sys.platform == "win32":
        return []
    import glob

    found = []
    for pattern in ("/dev/ttyUSB*", "/dev/ttyACM*", "/dev/serial/by-id/*"):
        found += glob.glob(pattern)
    return sorted(path for path in found if os.path.exists(path))
