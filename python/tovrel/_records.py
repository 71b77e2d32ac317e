"""The values the package hands over: frames, the configuration and received
messages, and their conversions to and from the C interface's records."""

import enum
from dataclasses import dataclass
from typing import Optional

from . import _lib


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


class Kind(enum.IntEnum):
    FRAME = _lib.KIND_FRAME
    STATUS = _lib.KIND_STATUS
    WRITE_FAILED = _lib.KIND_WRITE_FAILED
    LINE_LOST = _lib.KIND_LINE_LOST
    LINE_BACK = _lib.KIND_LINE_BACK


@dataclass(frozen=True)
class Received:
    """What the adapter sent or the worker reported: a frame from the bus
    (kind FRAME, in frame), a status event (kind STATUS, its code 0..4 in
    status) or a request that could not be written (kind WRITE_FAILED). A
    lost line is no message (receive() raises LineLostError), except with
    reconnect on: then kind LINE_LOST tells the loss and kind LINE_BACK the
    line's return, with the seconds it was gone in gone.
    timestamp is in seconds of the library's steady clock, the one that
    time.perf_counter() reads."""

    kind: Kind
    timestamp: float
    frame: Optional[Frame] = None
    status: Optional[int] = None
    gone: Optional[float] = None


def frame_to_c(frame: Frame) -> _lib.CFrame:
    # Only what tovrel_frame cannot hold is refused here (ctypes would cut
    # it short without a word); the library judges identifier and length.
    if not 0 <= frame.id <= 0xFFFFFFFF:
        raise ValueError(f"identifier {frame.id:#x} does not fit the 32 bits of tovrel_frame")
    if not 0 <= frame.length <= 0xFF:
        raise ValueError(f"length {frame.length} does not fit the byte of tovrel_frame")
    if len(frame.data) > frame.length:
        raise ValueError(f"the data holds {len(frame.data)} bytes, more than the length {frame.length}")
    c_frame = _lib.CFrame(frame.id, int(frame.extended), int(frame.remote), frame.length)
    data = frame.data[: len(c_frame.data)]  # a longer frame is refused by the library
    c_frame.data[: len(data)] = data
    return c_frame


def frame_from_c(c_frame: _lib.CFrame) -> Frame:
    length = c_frame.length
    # A remote frame carries no data, whatever the adapter sent after it.
    return Frame(
        c_frame.id,
        b"" if c_frame.remote else bytes(c_frame.data[:length]),
        bool(c_frame.extended),
        bool(c_frame.remote),
        length,
    )


def config_to_c(config: Config) -> _lib.CConfig:
    # As for frames: only what tovrel_config cannot hold is refused here;
    # the library judges the ranges and the widths on the wire.
    values = {}
    for name in _CONFIG_FIELDS:
        value = getattr(config, name)
        bits = 32 if name.startswith("param") else 8
        if not isinstance(value, int) or not 0 <= value < 1 << bits:
            raise ValueError(f"configuration field {name} {value!r} does not fit the {bits} bits of tovrel_config")
        values[name] = value
    return _lib.CConfig(**values)


def config_from_c(c_config: _lib.CConfig) -> Config:
    return Config(**{name: getattr(c_config, name) for name in _CONFIG_FIELDS})


def received_from_c(message: _lib.CMessage) -> Received:
    kind = Kind(message.kind)
    timestamp = message.timestamp_us / 1e6
    if kind == Kind.FRAME:
        return Received(kind, timestamp, frame=frame_from_c(message.frame))
    if kind == Kind.STATUS:
        return Received(kind, timestamp, status=message.status)
    if kind == Kind.LINE_BACK:
        return Received(kind, timestamp, gone=message.status / 1000)
    return Received(kind, timestamp)
