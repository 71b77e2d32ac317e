"""Python access to the tovrel CAN adapter through the driver's C library.

    import tovrel

    with tovrel.Adapter("/dev/ttyUSB0") as adapter:      # or a COM number: Adapter(3)
        print(adapter.adapter_version())                 # (1, 0)
        adapter.write_frame(tovrel.Frame(0x123, b"\\x11\\xab"))
        message = adapter.receive(timeout=1.0)           # a Received, or None
        print(adapter.stats())                           # {"frames_delivered": 1, ...}

Commands return their results as values; a failure raises a TovrelError of
its cause's class (OpenError's NoPortError, PortBusyError, ..., ReplyTimeout,
LineLostError, FieldWidthError, ...) whose text is the library's own and
names the argument, the field or the port. The library does all the work:
frames, checksums, every range and width, the worker thread and the receive
queue are its.
"""

# Under private names, so that dir(tovrel) shows the package's own.
import ctypes as _ctypes
import enum as _enum
import os as _os
import re as _re
import threading as _threading
import time as _time
import typing as _t
from dataclasses import dataclass as _dataclass

from . import _lib
from ._version import __version__  # written from include/tovrel_version.h when the package is built

__all__ = [
    "Adapter",
    "Config",
    "Frame",
    "Kind",
    "Received",
    "TovrelError",
    "ArgumentError",
    "IdRangeError",
    "LengthRangeError",
    "FieldWidthError",
    "OpenError",
    "NoPortError",
    "PortBusyError",
    "PortPermissionError",
    "NotSerialError",
    "SettingsError",
    "NotOpenError",
    "ReplyTimeout",
    "ReplyError",
    "NoAnswerError",
    "NotAdapterError",
    "EchoError",
    "LineLostError",
    "library",
    "library_version",
    "error_text",
]

_library = None
_library_lock = _threading.Lock()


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
    """A call into the library failed. code: its result code; text: the
    library's words for this failure, naming the argument, the field or the
    port and the cause where there is one; system_error: the system's error
    code behind it, 0 when none: GetLastError's on Windows, and the same
    Win32 numbers on Linux, where the driver's layer turns errno into them
    (2 no such file, 5 access denied, 32 in use, 31 a lost line)."""

    def __init__(self, code: int, what: str = "", text: _t.Optional[str] = None, system_error: int = 0):
        self.code = code
        self.text = error_text(code) if text is None else text
        self.system_error = system_error
        super().__init__(f"{what}: {self.text}" if what else self.text)


class ArgumentError(TovrelError, ValueError):
    """A value out of its range (TOVREL_ERROR_ARGUMENT); text names it."""


class IdRangeError(ArgumentError):
    """An identifier beyond 11 bits (standard) or 29 bits (extended)."""


class LengthRangeError(ArgumentError):
    """A frame length over 8 data bytes."""


class FieldWidthError(ArgumentError):
    """A configuration value wider than its field on the wire in the mode
    written; text names the field and its width."""


class OpenError(TovrelError, OSError):
    """The port could not be opened or configured; the subclasses name the
    cause."""


class NoPortError(OpenError, FileNotFoundError):
    """No such port."""


class PortBusyError(OpenError):
    """The port is in use by another program or handle."""


class PortPermissionError(OpenError, PermissionError):
    """No permission to open the port."""


class NotSerialError(OpenError):
    """The device is not a serial port (/dev/null, a directory, a file)."""


class SettingsError(OpenError):
    """The port opened but refused the line settings."""


class NotOpenError(TovrelError):
    """The port is not open."""


class ReplyTimeout(TovrelError, TimeoutError):
    """The adapter did not answer within the time-out."""


class ReplyError(TovrelError):
    """The adapter answered, but not as the command expects."""


class NoAnswerError(TovrelError, TimeoutError):
    """Nothing answers on the line: no adapter, or one without power."""


class NotAdapterError(ReplyError):
    """An answer came, but not this adapter's."""


class EchoError(NotAdapterError):
    """The line sends back what it is sent: a loopback plug or a modem with
    echo on, not the adapter."""


class LineLostError(TovrelError, ConnectionError):
    """The line is gone (hung up, unplugged): the port must be opened
    again."""


_ERRORS = {
    _lib.ERROR_ARGUMENT: ArgumentError,
    _lib.ERROR_ID_RANGE: IdRangeError,
    _lib.ERROR_LENGTH_RANGE: LengthRangeError,
    _lib.ERROR_FIELD_WIDTH: FieldWidthError,
    _lib.ERROR_OPEN_FAILED: OpenError,
    _lib.ERROR_NO_PORT: NoPortError,
    _lib.ERROR_PORT_BUSY: PortBusyError,
    _lib.ERROR_PERMISSION: PortPermissionError,
    _lib.ERROR_NOT_SERIAL: NotSerialError,
    _lib.ERROR_SETTINGS: SettingsError,
    _lib.ERROR_NOT_OPEN: NotOpenError,
    _lib.ERROR_TIMEOUT: ReplyTimeout,
    _lib.ERROR_REPLY: ReplyError,
    _lib.ERROR_NO_ANSWER: NoAnswerError,
    _lib.ERROR_ECHO: EchoError,
    _lib.ERROR_NOT_ADAPTER: NotAdapterError,
    _lib.ERROR_LINE_LOST: LineLostError,
}


def _error(code: int, what: str) -> TovrelError:
    """The error for a failed call, with this thread's last error text of
    the library: read before any other call into it, which would replace it."""
    lib = library()
    text = lib.tovrel_last_error_message().decode("utf-8", "replace")
    if lib.tovrel_last_error() != code or not text:
        text, system_error = None, 0
    else:
        system_error = lib.tovrel_last_system_error()
    return _ERRORS.get(code, TovrelError)(code, what, text, system_error)


def _check(code: int, what: str) -> None:
    if code != _lib.OK:
        raise _error(code, what)


@_dataclass(frozen=True)
class Frame:
    """One CAN frame. extended defaults to whether the identifier needs 29
    bits; length defaults to len(data) (give it for a remote frame)."""

    id: int
    data: bytes = b""
    extended: _t.Optional[bool] = None
    remote: bool = False
    length: _t.Optional[int] = None

    def __post_init__(self):
        object.__setattr__(self, "data", bytes(self.data))
        if self.extended is None:
            object.__setattr__(self, "extended", self.id > 0x7FF)
        if self.length is None:
            object.__setattr__(self, "length", len(self.data))

    def _to_c(self) -> _lib.CFrame:
        # Only what tovrel_frame cannot hold is refused here (ctypes would cut
        # it short without a word); the library judges identifier and length.
        if not 0 <= self.id <= 0xFFFFFFFF:
            raise ValueError(f"identifier {self.id:#x} does not fit the 32 bits of tovrel_frame")
        if not 0 <= self.length <= 0xFF:
            raise ValueError(f"length {self.length} does not fit the byte of tovrel_frame")
        if len(self.data) > self.length:
            raise ValueError(f"the data holds {len(self.data)} bytes, more than the length {self.length}")
        frame = _lib.CFrame(self.id, int(self.extended), int(self.remote), self.length)
        data = self.data[: len(frame.data)]  # a longer frame is refused by the library
        frame.data[: len(data)] = data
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


@_dataclass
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
        # As for frames: only what tovrel_config cannot hold is refused here;
        # the library judges the ranges and the widths on the wire.
        values = {}
        for name in _CONFIG_FIELDS:
            value = getattr(self, name)
            bits = 32 if name.startswith("param") else 8
            if not isinstance(value, int) or not 0 <= value < 1 << bits:
                raise ValueError(f"configuration field {name} {value!r} does not fit the {bits} bits of tovrel_config")
            values[name] = value
        return _lib.CConfig(**values)

    @classmethod
    def _from_c(cls, config: _lib.CConfig) -> "Config":
        return cls(**{name: getattr(config, name) for name in _CONFIG_FIELDS})


class Kind(_enum.IntEnum):
    FRAME = _lib.KIND_FRAME
    STATUS = _lib.KIND_STATUS
    WRITE_FAILED = _lib.KIND_WRITE_FAILED
    LINE_LOST = _lib.KIND_LINE_LOST


@_dataclass(frozen=True)
class Received:
    """What the adapter sent or the worker reported: a frame from the bus
    (kind FRAME, in frame), a status event (kind STATUS, its code 0..4 in
    status) or a request that could not be written (kind WRITE_FAILED). A
    lost line is no message: receive() raises LineLostError.
    timestamp is in seconds of the library's steady clock, the one that
    time.perf_counter() reads."""

    kind: Kind
    timestamp: float
    frame: _t.Optional[Frame] = None
    status: _t.Optional[int] = None


_Port = _t.Union[int, str, bytes, _os.PathLike]


def _port_argument(port: _Port) -> _t.Union[int, bytes]:
    """A COM number from 3, "3" or "COM3"; anything else is a device path
    (str, bytes or a path object)."""
    if isinstance(port, bool):
        raise TypeError("port is a COM number or a device path")
    if isinstance(port, int):
        return port
    text = _os.fsdecode(port)
    match = _re.fullmatch(r"(?i)(?:com)?(\d+)", text.strip())
    if match:
        return int(match.group(1))
    return _os.fsencode(text)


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
        port: _t.Optional[_Port] = None,
        baud_rate: int = 115200,
        *,
        queue_size: int = 1024,
        low_latency: bool = False,
    ):
        self._lib = library()
        self._calls = 0  # calls running in the library; close waits for them
        self._guard = _threading.Condition(_threading.Lock())
        self._message = _lib.CMessage()
        self._message_ref = _ctypes.byref(self._message)
        handle = _ctypes.c_void_p()
        _check(self._lib.tovrel_create(_ctypes.byref(handle)), "create")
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

    def open(self, port: _Port, baud_rate: int = 115200) -> None:
        """Opens a COM number or a device path (a port already open is closed
        first) and starts the worker."""
        target = _port_argument(port)
        name = "tovrel_open" if isinstance(target, int) else "tovrel_open_path"
        _check(self._call(name, target, baud_rate), "open")  # the library's text names the port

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
        """Transmits a frame; returns when the adapter acknowledged it.
        Raises IdRangeError for an identifier beyond 11 bits (standard) or
        29 bits (extended), LengthRangeError for more than 8 data bytes."""
        c_frame = frame._to_c()
        _check(self._call("tovrel_write_frame", _ctypes.byref(c_frame)), "write frame")

    def write_config(self, config: Config) -> None:
        """Raises FieldWidthError for a param1 or param2 wider than its
        field in this mode (16 bits in a short one), ArgumentError for a
        mode, extended or flag out of its range; nothing is sent then."""
        c_config = config._to_c()
        _check(self._call("tovrel_write_config", _ctypes.byref(c_config)), "write configuration")

    def read_config(self) -> Config:
        c_config = _lib.CConfig()
        _check(self._call("tovrel_read_config", _ctypes.byref(c_config)), "read configuration")
        return Config._from_c(c_config)

    def read_state(self, type: int) -> _t.Optional[int]:
        """State request 0, 1 or 2: the state, 0 or 1, or None when the
        adapter's reply held neither."""
        state = _ctypes.c_int32(-1)
        _check(self._call("tovrel_read_state", type, _ctypes.byref(state)), f"read state {type}")
        return None if state.value == -1 else state.value

    def reset(self) -> None:
        _check(self._call("tovrel_reset"), "reset")

    def adapter_version(self) -> _t.Tuple[int, int]:
        """The adapter's two version digits."""
        first, second = _ctypes.c_int32(), _ctypes.c_int32()
        _check(self._call("tovrel_adapter_version", _ctypes.byref(first), _ctypes.byref(second)), "version")
        return first.value, second.value

    def check_adapter(self, timeout: float = 1.0) -> None:
        """Asks the adapter's version and checks that an adapter gave it.
        Raises NoAnswerError when nothing answered within timeout seconds,
        EchoError when the line sent the request back, NotAdapterError for
        any other answer."""
        _check(self._call("tovrel_check_adapter", _milliseconds(timeout)), "check adapter")

    def line_error(self) -> int:
        """The system's error code of the first port call that failed since
        the port was opened; 0 while the line works."""
        code = _ctypes.c_uint32()
        _check(self._call("tovrel_line_error", _ctypes.byref(code)), "line error")
        return code.value

    def send_request(self, payload: str) -> None:
        """Queues a raw request (its payload; the library frames it)."""
        _check(self._call("tovrel_send_request", payload.encode("ascii")), "send request")

    def read_reply(self, timeout: float = 1.0) -> str:
        """The payload of the reply to the last raw request."""
        buffer = _ctypes.create_string_buffer(_lib.MAX_REPLY + 1)
        length = _ctypes.c_uint32()
        code = self._call("tovrel_read_reply", buffer, len(buffer), _milliseconds(timeout), _ctypes.byref(length))
        _check(code, "read reply")
        return buffer.raw[: length.value].decode("ascii", "replace")

    def request(self, payload: str, timeout: float = 1.0) -> str:
        """A raw request and its reply's payload."""
        self.send_request(payload)
        return self.read_reply(timeout)

    # Receiving.

    def receive(self, timeout: _t.Optional[float] = None) -> _t.Optional[Received]:
        """The oldest message of the receive queue, waiting up to timeout
        seconds (None: until one comes); None when none came in time.
        Raises NotOpenError when the queue is empty and the port closed,
        LineLostError when it is empty and the line was lost.
        One thread at a time."""
        message = self._receive_raw(timeout)
        return None if message is None else _received(message)

    def _receive_raw(self, timeout: _t.Optional[float]) -> _t.Optional[_lib.CMessage]:
        # One buffer serves every call: receiving is for one thread at a time.
        message, pointer = self._message, self._message_ref
        if timeout is not None and timeout <= _SLICE:
            code = self._call("tovrel_receive", pointer, _milliseconds(timeout))
        else:
            # Long waits go in slices, so that Ctrl-C is seen in between.
            end = None if timeout is None else _time.monotonic() + timeout
            waited = False
            while True:
                left = _SLICE if end is None else min(_SLICE, end - _time.monotonic())
                try:
                    code = self._call("tovrel_receive", pointer, _milliseconds(max(left, 0.0)))
                except ValueError:
                    # Disposed between two slices: the same end as a close
                    # that comes while the library waits.
                    if not waited:
                        raise
                    code = _lib.ERROR_NOT_OPEN
                waited = True
                if code != _lib.ERROR_EMPTY or (end is not None and _time.monotonic() >= end):
                    break
        if code == _lib.OK:
            return message
        if code == _lib.ERROR_EMPTY:
            return None
        _check(code, "receive")

    def stats(self) -> _t.Dict[str, int]:
        """The driver's counters since it was made or they were reset."""
        stats = _lib.CStats()
        _check(self._call("tovrel_get_stats", _ctypes.byref(stats)), "statistics")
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
