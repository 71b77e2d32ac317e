"""Python access to the tovrel CAN adapter through the driver's C library.

    import tovrel

    with tovrel.Adapter("/dev/ttyUSB0") as adapter:      # or a COM number: Adapter(3)
        print(adapter.adapter_version())                 # (1, 0)
        adapter.write_frame(tovrel.Frame(0x123, b"\\x11\\xab"))
        message = adapter.receive(timeout=1.0)           # a Received, or None
        print(adapter.stats())                           # {"frames_delivered": 1, ...}

Commands return their results as values; a failure raises a TovrelError
whose text is the library's own. The library does all the work: frames,
checksums, the worker thread and the receive queue are its.
"""

import ctypes
import enum
import os
import re
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Dict, Optional, Tuple, Union

from . import _lib

__all__ = [
    "Adapter",
    "Config",
    "Frame",
    "Kind",
    "Received",
    "TovrelError",
    "ArgumentError",
    "OpenError",
    "NotOpenError",
    "ReplyTimeout",
    "ReplyError",
    "library_version",
    "error_text",
]

_library = None
_library_lock = threading.Lock()


def library():
    """The loaded C library (loaded on first use)."""
    global _library
    with _library_lock:
        if _library is None:
            _library = _lib.load()
        return _library


def library_version() -> str:
    """The C library's version, "MAJOR.MINOR.PATCH"."""
    return library().tovrel_version().decode("ascii")


def error_text(code: int) -> str:
    """The library's sentence for a result code."""
    return library().tovrel_error_text(code).decode("ascii", "replace")


class TovrelError(Exception):
    """A call into the library failed; code is its result code, text its
    sentence for it."""

    def __init__(self, code: int, what: str = ""):
        self.code = code
        self.text = error_text(code)
        super().__init__(f"{what}: {self.text}" if what else self.text)


class ArgumentError(TovrelError, ValueError):
    """A value out of its range (TOVREL_ERROR_ARGUMENT)."""


class OpenError(TovrelError, OSError):
    """The port could not be opened or configured."""


class NotOpenError(TovrelError):
    """The port is not open."""


class ReplyTimeout(TovrelError, TimeoutError):
    """The adapter did not answer within the time-out."""


class ReplyError(TovrelError):
    """The adapter answered, but not as the command expects."""


_ERRORS = {
    _lib.ERROR_ARGUMENT: ArgumentError,
    _lib.ERROR_OPEN_FAILED: OpenError,
    _lib.ERROR_NOT_OPEN: NotOpenError,
    _lib.ERROR_TIMEOUT: ReplyTimeout,
    _lib.ERROR_REPLY: ReplyError,
}


def _check(code: int, what: str) -> None:
    if code != _lib.OK:
        raise _ERRORS.get(code, TovrelError)(code, what)


@dataclass(frozen=True)
class Frame:
    """One CAN frame. extended defaults to whether the identifier needs 29
    bits; length defaults to len(data) (give it for a remote frame)."""

    id: int
    data: bytes = b""
    extended: Optional[bool] = None
    remote: bool = False
    length: Optional[int] = None

    def __post_init__(self):
        object.__setattr__(self, "data", bytes(self.data))
        if self.extended is None:
            object.__setattr__(self, "extended", self.id > 0x7FF)
        if self.length is None:
            object.__setattr__(self, "length", len(self.data))

    def _to_c(self) -> _lib.CFrame:
        if not 0 <= self.length <= 8 or len(self.data) > 8:
            raise ValueError(f"a CAN frame carries 0 to 8 data bytes, not {max(self.length, len(self.data))}")
        if not 0 <= self.id <= (0x1FFFFFFF if self.extended else 0x7FF):
            raise ValueError(f"identifier {self.id:X} does not fit a {'29' if self.extended else '11'}-bit frame")
        frame = _lib.CFrame(self.id, int(self.extended), int(self.remote), self.length)
        frame.data[: len(self.data)] = self.data
        return frame

    @classmethod
    def _from_c(cls, frame: _lib.CFrame) -> "Frame":
        length = frame.length
        # A remote frame carries no data, whatever the adapter sent after it.
        return cls(
            frame.id,
            b"" if frame.remote else bytes(frame.data[:length]),
            bool(frame.extended),
            bool(frame.remote),
            length,
        )


_CONFIG_FIELDS = ("mode", "extended", "flag3", "flag2", "flag1", "flag0", "param0", "param1", "param2")


@dataclass
class Config:
    """The adapter's configuration. param1 and param2 are 16 bits wide in mode
    1 (or mode 0 with extended 0) and 32 bits in mode 2 (or mode 0 with
    extended 1); mode 3 has neither and cannot be written."""

    mode: int = 0
    extended: int = 0
    flag3: int = 0
    flag2: int = 0
    flag1: int = 0
    flag0: int = 0
    param0: int = 0
    param1: int = 0
    param2: int = 0

    FIELDS = _CONFIG_FIELDS

    def _to_c(self) -> _lib.CConfig:
        values = {}
        for name in _CONFIG_FIELDS:
            value = getattr(self, name)
            limit = 0xFFFFFFFF if name.startswith("param") else 3 if name == "mode" else 1
            if not isinstance(value, int) or not 0 <= value <= limit:
                raise ValueError(f"configuration field {name} takes 0..{limit}, not {value!r}")
            values[name] = value
        return _lib.CConfig(**values)

    @classmethod
    def _from_c(cls, config: _lib.CConfig) -> "Config":
        return cls(**{name: getattr(config, name) for name in _CONFIG_FIELDS})


class Kind(enum.IntEnum):
    FRAME = _lib.KIND_FRAME
    STATUS = _lib.KIND_STATUS
    WRITE_FAILED = _lib.KIND_WRITE_FAILED


@dataclass(frozen=True)
class Received:
    """What the adapter sent or the worker reported: a frame from the bus
    (kind FRAME, in frame), a status event (kind STATUS, its code 0..4 in
    status) or a request that could not be written (kind WRITE_FAILED).
    timestamp is in seconds of the library's steady clock, the one that
    time.perf_counter() reads."""

    kind: Kind
    timestamp: float
    frame: Optional[Frame] = None
    status: Optional[int] = None


def _port_argument(port: Union[int, str, os.PathLike]) -> Union[int, bytes]:
    """A COM number from 3, "3" or "COM3"; anything else is a device path."""
    if isinstance(port, bool):
        raise TypeError("port is a COM number or a device path")
    if isinstance(port, int):
        return port
    text = os.fspath(port)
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
    dropped and counted in stats()["dropped_queue_full"].

    The methods may be called from several threads: the library takes the
    commands one at a time, and receive() may wait in another thread.
    """

    def __init__(
        self,
        port: Union[int, str, os.PathLike, None] = None,
        baud_rate: int = 115200,
        *,
        queue_size: int = 1024,
        low_latency: bool = False,
    ):
        self._lib = library()
        self._calls = 0  # calls running in the library; close waits for them
        self._guard = threading.Condition(threading.Lock())
        self._message = _lib.CMessage()
        self._message_ref = ctypes.byref(self._message)
        handle = ctypes.c_void_p()
        _check(self._lib.tovrel_create(ctypes.byref(handle)), "create")
        self._handle = handle
        try:
            if queue_size != 1024:
                self.set_queue_size(queue_size)
            if low_latency:
                self.set_low_latency(True)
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

    def open(self, port: Union[int, str, os.PathLike], baud_rate: int = 115200) -> None:
        """Opens a COM number or a device path (a port already open is closed
        first) and starts the worker."""
        target = _port_argument(port)
        if isinstance(target, int):
            _check(self._call("tovrel_open", target, baud_rate), f"open COM{target}")
        else:
            _check(self._call("tovrel_open_path", target, baud_rate), f"open {os.fsdecode(target)}")

    def close(self) -> None:
        """Closes the port; the driver stays usable for another open()."""
        _check(self._call("tovrel_close"), "close")

    @property
    def is_open(self) -> bool:
        with self._guard:
            if self._handle is None:
                return False
        return self._call("tovrel_is_open") == 1

    def purge(self) -> None:
        """Discards what the port's queues and the receive queue hold."""
        _check(self._call("tovrel_purge"), "purge")

    def set_low_latency(self, on: bool) -> None:
        """The driver's low-latency mode (only while closed): the worker waits
        on the line instead of polling it every millisecond, and a command
        returns as soon as its reply is in."""
        _check(self._call("tovrel_low_latency", 1 if on else 0), "low latency")

    def set_queue_size(self, capacity: int) -> None:
        """A new receive queue of this many messages (only while closed)."""
        _check(self._call("tovrel_receive_queue", capacity), "receive queue")

    # The commands: each waits up to a second for the adapter's reply.

    def write_frame(self, frame: Frame) -> None:
        """Transmits a frame; returns when the adapter acknowledged it."""
        c_frame = frame._to_c()
        _check(self._call("tovrel_write_frame", ctypes.byref(c_frame)), "write frame")

    def write_config(self, config: Config) -> None:
        c_config = config._to_c()
        _check(self._call("tovrel_write_config", ctypes.byref(c_config)), "write configuration")

    def read_config(self) -> Config:
        c_config = _lib.CConfig()
        _check(self._call("tovrel_read_config", ctypes.byref(c_config)), "read configuration")
        return Config._from_c(c_config)

    def read_state(self, type: int) -> Optional[int]:
        """State request 0, 1 or 2: the state, 0 or 1, or None when the
        adapter's reply held neither."""
        state = ctypes.c_int32(-1)
        _check(self._call("tovrel_read_state", type, ctypes.byref(state)), f"read state {type}")
        return None if state.value == -1 else state.value

    def reset(self) -> None:
        _check(self._call("tovrel_reset"), "reset")

    def adapter_version(self) -> Tuple[int, int]:
        """The adapter's two version digits."""
        first, second = ctypes.c_int32(), ctypes.c_int32()
        _check(self._call("tovrel_adapter_version", ctypes.byref(first), ctypes.byref(second)), "version")
        return first.value, second.value

    def send_request(self, payload: str) -> None:
        """Queues a raw request (its payload; the library frames it)."""
        _check(self._call("tovrel_send_request", payload.encode("ascii")), "send request")

    def read_reply(self, timeout: float = 1.0) -> str:
        """The payload of the reply to the last raw request."""
        buffer = ctypes.create_string_buffer(_lib.MAX_REPLY + 1)
        length = ctypes.c_uint32()
        code = self._call("tovrel_read_reply", buffer, len(buffer), _milliseconds(timeout), ctypes.byref(length))
        _check(code, "read reply")
        return buffer.raw[: length.value].decode("ascii", "replace")

    def request(self, payload: str, timeout: float = 1.0) -> str:
        """A raw request and its reply's payload."""
        self.send_request(payload)
        return self.read_reply(timeout)

    # Receiving.

    def receive(self, timeout: Optional[float] = None) -> Optional[Received]:
        """The oldest message of the receive queue, waiting up to timeout
        seconds (None: until one comes); None when none came in time.
        Raises NotOpenError when the queue is empty and the port closed.
        One thread at a time."""
        message = self._receive_raw(timeout)
        return None if message is None else _received(message)

    def _receive_raw(self, timeout: Optional[float]) -> Optional[_lib.CMessage]:
        # One buffer serves every call: receiving is for one thread at a time.
        message, pointer = self._message, self._message_ref
        if timeout is not None and timeout <= _SLICE:
            code = self._call("tovrel_receive", pointer, _milliseconds(timeout))
        else:
            # Long waits go in slices, so that Ctrl-C is seen in between.
            end = None if timeout is None else time.monotonic() + timeout
            waited = False
            while True:
                left = _SLICE if end is None else min(_SLICE, end - time.monotonic())
                try:
                    code = self._call("tovrel_receive", pointer, _milliseconds(max(left, 0.0)))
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
        _check(code, "receive")

    def stats(self) -> Dict[str, int]:
        """The driver's counters since it was made or they were reset."""
        stats = _lib.CStats()
        _check(self._call("tovrel_get_stats", ctypes.byref(stats)), "statistics")
        return {name: getattr(stats, name) for name in _lib.STATS_FIELDS}

    def reset_stats(self) -> None:
        _check(self._call("tovrel_reset_stats"), "reset statistics")


_SLICE = 0.1


def _milliseconds(seconds: float) -> int:
    if seconds < 0:
        raise ValueError("a time-out is not negative")
    return min(int(seconds * 1000 + 0.5), 0x7FFFFFFF)


def _received(message: _lib.CMessage) -> Received:
    kind = Kind(message.kind)
    timestamp = message.timestamp_us / 1e6
    if kind == Kind.FRAME:
        return Received(kind, timestamp, frame=Frame._from_c(message.frame))
    if kind == Kind.STATUS:
        return Received(kind, timestamp, status=message.status)
    return Received(kind, timestamp)
