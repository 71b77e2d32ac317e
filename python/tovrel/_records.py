"""The values the package hands over: frames, the configuration and received
messages, and their conversions to and from the C interface's records."""

import enum
from dataclasses import dataclass
from typing import Dict, Optional, Tuple

from . import _lib


@dataclass(frozen=True)
class Frame:
    """One CAN frame. It is extended only when extended=True: a standard
    identifier above 0x7FF is the library's to refuse (IdRangeError), as every
    host of the library is refused it. length defaults to len(data) (give it
    for a remote frame)."""

    id: int
    data: bytes = b""
    extended: bool = False
    remote: bool = False
    length: Optional[int] = None

    def __post_init__(self):
        object.__setattr__(self, "data", bytes(self.data))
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
    SENT = _lib.KIND_SENT


@dataclass(frozen=True)
class Received:
    """What the adapter sent or the worker reported: a frame from the bus
    (kind FRAME, in frame), a frame this adapter wrote, back once it was
    acknowledged (kind SENT, in frame; only with receive_own), a status event
    (kind STATUS, its code 0..4 in status) or a request that could not be
    written (kind WRITE_FAILED). A lost line is no message (receive() raises
    LineLostError), except with reconnect on: then kind LINE_LOST tells the
    loss and kind LINE_BACK the line's return, with the seconds it was gone in
    gone.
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
    if kind in (Kind.FRAME, Kind.SENT):
        return Received(kind, timestamp, frame=frame_from_c(message.frame))
    if kind == Kind.STATUS:
        return Received(kind, timestamp, status=message.status)
    if kind == Kind.LINE_BACK:
        return Received(kind, timestamp, gone=message.status / 1000)
    return Received(kind, timestamp)


@dataclass(frozen=True)
class IdStats:
    """One identifier over the span of a BusStats: its frames, their rate,
    and the intervals between two of its frames in a row, in seconds (0
    with fewer than two frames); their jitter is how far interval_min and
    interval_max lie from interval_mean. Standard 0x100 and extended 0x100
    are two identifiers."""

    id: int
    extended: bool
    frames: int
    frames_per_second: float
    interval_mean: float
    interval_min: float
    interval_max: float


@dataclass(frozen=True)
class BusStats:
    """The bus over the last window (Adapter.set_bus_window), as the library
    counted it: every frame the adapter reported, received here or not.
    end is when the figures were taken, on the clock of Received.timestamp;
    span is how far back they reach (the window, or less since the port was
    opened or the window set); bits are the frames' bit times on the bus,
    stuff bits included, and load_percent their share of bitrate x span.
    identifiers: one IdStats each, standard ones first, each kind by id.
    counters: Adapter.stats() at the same moment, what was delivered and
    dropped, by cause."""

    end: float
    span: float
    frames: int
    bits: int
    load_percent: float
    frames_per_second: float
    bitrate: int
    identifiers: Tuple[IdStats, ...]
    counters: Dict[str, int]


def bus_stats_from_c(stats: _lib.CBusStats, ids) -> BusStats:
    return BusStats(
        end=stats.end_us / 1e6,
        span=stats.span_us / 1e6,
        frames=stats.frames,
        bits=stats.bits,
        load_percent=stats.load_percent,
        frames_per_second=stats.frames_per_second,
        bitrate=stats.bitrate,
        identifiers=tuple(
            IdStats(
                r.id,
                bool(r.extended),
                r.frames,
                r.frames_per_second,
                r.interval_mean_us / 1e6,
                r.interval_min_us / 1e6,
                r.interval_max_us / 1e6,
            )
            for r in ids
        ),
        counters={name: getattr(stats.counters, name) for name in _lib.STATS_FIELDS},
    )
