"""The Adapter: one driver of the C library, one port."""

import ctypes
import os
import re
import threading
import time
from typing import Dict, Optional, Tuple, Union

from . import _lib
from ._errors import check
from ._records import (
    BusStats,
    Config,
    Frame,
    Received,
    bus_stats_from_c,
    config_from_c,
    config_to_c,
    frame_to_c,
    received_from_c,
)

_Port = Union[int, str, bytes, os.PathLike]


def _port_argument(port: _Port) -> Union[int, bytes]:
    """A COM number from 3, "3" or "COM3"; anything else is a device path
    (str, bytes or a path object)."""
    if isinstance(port, bool):
        raise TypeError("port is a COM number or a device path")
    if isinstance(port, int):
        return port
    text = os.fsdecode(port)
    match = re.fullmatch(r"(?i)(?:com)?(\d+)", text.strip())
    if match:
        return int(match.group(1))
    return os.fsencode(text)


class Adapter:
    """One adapter on a serial port; a context manager that frees the driver
    on leaving.

    port: a COM number (3, "3", "COM3") or a device path ("/dev/ttyUSB0",
    "\\\\.\\COM12"); when given, the port is opened at once. queue_size: the
    capacity of the receive queue, in messages; what finds it full is
    dropped and counted in stats()["dropped_queue_full"]. receive_own: each
    frame written comes back from receive() as a Received of kind SENT once
    the adapter acknowledged it. reconnect: True (every 0.5 s) or the seconds
    between tries: a lost line (the adapter unplugged) is opened again until
    the adapter answers (set_reconnect).

    The methods may be called from several threads: the library takes the
    commands one at a time, and receive() may wait in another thread.
    """

    def __init__(
        self,
        port: Optional[_Port] = None,
        baud_rate: int = 115200,
        *,
        queue_size: int = 1024,
        low_latency: bool = False,
        receive_own: bool = False,
        reconnect: Union[bool, float] = False,
    ):
        self._lib = _lib.library()
        self._calls = 0  # calls running in the library; close waits for them
        self._guard = threading.Condition(threading.Lock())
        # Each receiving thread's own record, so that one thread's message
        # is never overwritten by another's before it is read.
        self._records = threading.local()
        handle = ctypes.c_void_p()
        check(self._lib.tovrel_create(ctypes.byref(handle)), "create")
        self._handle = handle
        try:
            if queue_size != 1024:
                self.set_queue_size(queue_size)
            if low_latency:
                self.set_low_latency(True)
            if receive_own:
                self.set_receive_own(True)
            if reconnect:
                self.set_reconnect(0.5 if reconnect is True else reconnect)
            if port is not None:
                self.open(port, baud_rate)
        except BaseException:
            self.dispose()
            raise

    def _call(self, name: str, *args) -> int:
        with self._guard:
            if self._handle is None:
                raise ValueError("the adapter has been disposed")
            self._calls += 1
        try:
            return getattr(self._lib, name)(self._handle, *args)
        finally:
            with self._guard:
                self._calls -= 1
                if self._calls == 0:
                    self._guard.notify_all()

    def __enter__(self) -> "Adapter":
        return self

    def __exit__(self, *exc) -> None:
        self.dispose()

    def __del__(self):
        try:
            self.dispose()
        except Exception:
            pass

    def dispose(self) -> None:
        """Closes the port and frees the driver; safe to call again. A
        receive() waiting in another thread returns first."""
        with self._guard:
            handle = getattr(self, "_handle", None)
            if handle is None:
                return
        # Closing wakes a waiting receive(); the handle is freed only when no
        # call is inside the library any more.
        self._lib.tovrel_close(handle)
        with self._guard:
            self._handle = None
            while self._calls:
                self._guard.wait()
        self._lib.tovrel_destroy(handle)

    # The port.

    def open(self, port: _Port, baud_rate: int = 115200) -> None:
        """Opens a COM number or a device path (a port already open is closed
        first) and starts the worker."""
        target = _port_argument(port)
        name = "tovrel_open" if isinstance(target, int) else "tovrel_open_path"
        check(self._call(name, target, baud_rate), "open")  # the library's text names the port

    def close(self) -> None:
        """Closes the port; the driver stays usable for another open()."""
        check(self._call("tovrel_close"), "close")

    @property
    def is_open(self) -> bool:
        with self._guard:
            if self._handle is None:
                return False
        return self._call("tovrel_is_open") == 1

    def purge(self) -> None:
        """Discards what the port's queues and the receive queue hold."""
        check(self._call("tovrel_purge"), "purge")

    def set_low_latency(self, on: bool) -> None:
        """The driver's low-latency mode (only while closed): the worker waits
        on the line instead of polling it every millisecond, and a command
        returns as soon as its reply is in."""
        check(self._call("tovrel_low_latency", 1 if on else 0), "low latency")

    def set_receive_own(self, on: bool) -> None:
        """Own frames back (any time; from the next write_frame() on): each
        frame the adapter acknowledges comes back from receive() once, as a
        Received of kind SENT, in order with the frames received."""
        check(self._call("tovrel_receive_own", 1 if on else 0), "receive own")

    def set_reconnect(self, interval: Optional[float]) -> None:
        """Only while closed. With interval (seconds, above 0), a line that is
        lost is closed and opened again every interval until the adapter
        answers; receive() then gives a Received of kind LINE_LOST and one of
        kind LINE_BACK (with the seconds gone) in order with the frames,
        instead of raising LineLostError, and the commands raise
        LineLostError only during the gap. None or 0 turns it off."""
        milliseconds = 0 if not interval else max(1, _milliseconds(interval))
        check(self._call("tovrel_reconnect", milliseconds), "reconnect")

    def set_queue_size(self, capacity: int) -> None:
        """A new receive queue of this many messages (only while closed)."""
        check(self._call("tovrel_receive_queue", capacity), "receive queue")

    # The commands: each waits up to a second for the adapter's reply.

    def write_frame(self, frame: Frame) -> None:
        """Transmits a frame; returns when the adapter acknowledged it.
        Raises IdRangeError for an identifier beyond 11 bits (standard) or
        29 bits (extended), LengthRangeError for more than 8 data bytes."""
        c_frame = frame_to_c(frame)
        check(self._call("tovrel_write_frame", ctypes.byref(c_frame)), "write frame")

    def write_config(self, config: Config) -> None:
        """Raises FieldWidthError for a param1 or param2 wider than its
        field in this mode (16 bits in a short one), ArgumentError for a
        mode, extended or flag out of its range; nothing is sent then."""
        c_config = config_to_c(config)
        check(self._call("tovrel_write_config", ctypes.byref(c_config)), "write configuration")

    def read_config(self) -> Config:
        c_config = _lib.CConfig()
        check(self._call("tovrel_read_config", ctypes.byref(c_config)), "read configuration")
        return config_from_c(c_config)

    def read_state(self, type: int) -> Optional[int]:
        """State request 0, 1 or 2: the state, 0 or 1, or None when the
        adapter's reply held neither."""
        state = ctypes.c_int32(-1)
        check(self._call("tovrel_read_state", type, ctypes.byref(state)), f"read state {type}")
        return None if state.value == -1 else state.value

    def reset(self) -> None:
        check(self._call("tovrel_reset"), "reset")

    def adapter_version(self) -> Tuple[int, int]:
        """The adapter's two version digits."""
        first, second = ctypes.c_int32(), ctypes.c_int32()
        check(self._call("tovrel_adapter_version", ctypes.byref(first), ctypes.byref(second)), "version")
        return first.value, second.value

    def check_adapter(self, timeout: float = 1.0) -> None:
        """Asks the adapter's version and checks that an adapter gave it.
        Raises NoAnswerError when nothing answered within timeout seconds,
        EchoError when the line sent the request back, NotAdapterError for
        any other answer."""
        check(self._call("tovrel_check_adapter", _milliseconds(timeout)), "check adapter")

    def line_error(self) -> int:
        """The system's error code of the first port call that failed since
        the port was opened; 0 while the line works."""
        code = ctypes.c_uint32()
        check(self._call("tovrel_line_error", ctypes.byref(code)), "line error")
        return code.value

    def send_request(self, payload: str) -> None:
        """Queues a raw request (its payload; the library frames it)."""
        check(self._call("tovrel_send_request", payload.encode("ascii")), "send request")

    def read_reply(self, timeout: float = 1.0) -> str:
        """The payload of the reply to the last raw request."""
        buffer = ctypes.create_string_buffer(_lib.MAX_REPLY + 1)
        length = ctypes.c_uint32()
        code = self._call("tovrel_read_reply", buffer, len(buffer), _milliseconds(timeout), ctypes.byref(length))
        check(code, "read reply")
        return buffer.raw[: length.value].decode("ascii", "replace")

    def request(self, payload: str, timeout: float = 1.0) -> str:
        """A raw request and its reply's payload."""
        self.send_request(payload)
        return self.read_reply(timeout)

    # Receiving.

    def receive(self, timeout: Optional[float] = None) -> Optional[Received]:
        """The oldest message of the receive queue, waiting up to timeout
        seconds (None: until one comes); None when none came in time.
        Raises NotOpenError when the queue is empty and the port closed,
        LineLostError when it is empty and the line was lost (with reconnect
        on, a loss and a return are messages instead). Several
        threads may receive at once: each message goes to one of them."""
        message = receive_record(self, timeout)
        return None if message is None else received_from_c(message)

    def stats(self) -> Dict[str, int]:
        """The driver's counters since it was made or they were reset."""
        stats = _lib.CStats()
        check(self._call("tovrel_get_stats", ctypes.byref(stats)), "statistics")
        return {name: getattr(stats, name) for name in _lib.STATS_FIELDS}

    def reset_stats(self) -> None:
        check(self._call("tovrel_reset_stats"), "reset statistics")

    def set_bus_window(self, seconds: float) -> None:
        """The window of bus_stats(), 0.01 to 60 seconds (1 until set).
        Setting it starts the figures afresh, as open() does."""
        check(self._call("tovrel_bus_stats_window", _milliseconds(seconds)), "bus statistics window")

    def bus_stats(self, bitrate: int) -> BusStats:
        """The bus over the last window: its load at bitrate (bits a second,
        1000 to 10000000: the bus's own rate, which the adapter's
        configuration sets and the library cannot know), frames a second,
        each identifier's rate and intervals, and the counters. Any thread,
        any time."""
        if isinstance(bitrate, bool) or not isinstance(bitrate, int) or not 0 <= bitrate <= 0xFFFFFFFF:
            raise ValueError(f"bitrate {bitrate!r} is no whole number of bits a second that fits 32 bits")
        capacity = 64
        while True:
            stats = _lib.CBusStats()
            ids = (_lib.CIdStats * capacity)()
            count = ctypes.c_uint32()
            code = self._call("tovrel_get_bus_stats", bitrate, ctypes.byref(stats), ids, capacity, ctypes.byref(count))
            if code != _lib.ERROR_BUFFER_TOO_SMALL:
                break
            capacity = 2 * stats.identifiers  # more may come before the next call
        check(code, "bus statistics")
        return bus_stats_from_c(stats, ids[: count.value])


_SLICE = 0.1


def _milliseconds(seconds: float) -> int:
    if seconds < 0:
        raise ValueError("a time-out is not negative")
    return min(int(seconds * 1000 + 0.5), 0x7FFFFFFF)


def receive_record(adapter: Adapter, timeout: Optional[float]) -> Optional[_lib.CMessage]:
    """receive() as the library's record, for the python-can bus, which
    builds its messages straight from it: the same wait, the same None and
    the same errors. The record is the calling thread's own, and its next
    call overwrites it."""
    records = adapter._records
    try:
        message, pointer = records.message, records.pointer
    except AttributeError:
        message = records.message = _lib.CMessage()
        pointer = records.pointer = ctypes.byref(message)
    if timeout is not None and timeout <= _SLICE:
        code = adapter._call("tovrel_receive", pointer, _milliseconds(timeout))
    else:
        # Long waits go in slices, so that Ctrl-C is seen in between.
        end = None if timeout is None else time.monotonic() + timeout
        waited = False
        while True:
            left = _SLICE if end is None else min(_SLICE, end - time.monotonic())
            try:
                code = adapter._call("tovrel_receive", pointer, _milliseconds(max(left, 0.0)))
            except ValueError:
                # Disposed between two slices: the same end as a close
                # that comes while the library waits.
                if not waited:
                    raise
                code = _lib.ERROR_NOT_OPEN
            waited = True
            if code != _lib.ERROR_EMPTY or (end is not None and time.monotonic() >= end):
                break
    if code == _lib.OK:
        return message
    if code == _lib.ERROR_EMPTY:
        return None
    check(code, "receive")
