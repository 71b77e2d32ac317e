"""Python access to the tovrel CAN adapter through the driver's C library.

    import tovrel

    with tovrel.Adapter("/dev/ttyUSB0") as adapter:      # or a COM number: Adapter(3)
        print(adapter.adapter_version())                 # (1, 0)
        adapter.write_frame(tovrel.Frame(0x123, b"\\x11\\xab"))
        message = adapter.receive(timeout=1.0)           # a Received, or None
        print(adapter.stats())                           # {"frames_delivered": 1, ...}
        print(adapter.bus_stats(500000).load_percent)    # the bus load over the last second

Commands return their results as values; a failure raises a TovrelError of
its cause's class (OpenError's NoPortError, PortBusyError, ..., ReplyTimeout,
LineLostError, FieldWidthError, ...) whose text is the library's own and
names the argument, the field or the port. The library does all the work:
frames, checksums, every range and width, the worker thread and the receive
queue are its.
"""

# The modules' names start with _ so that dir(tovrel) shows only the names
# below. The plain names inside them that are not re-exported here (check,
# frame_to_c, receive_record, ...) are what the package's modules use of
# each other, and no part of its interface.
from ._adapter import Adapter
from ._errors import (
    ArgumentError,
    EchoError,
    FieldWidthError,
    IdRangeError,
    LengthRangeError,
    LineLostError,
    NoAnswerError,
    NoPortError,
    NotAdapterError,
    NotOpenError,
    NotSerialError,
    OpenError,
    PortBusyError,
    PortPermissionError,
    ReplyError,
    ReplyTimeout,
    SettingsError,
    TovrelError,
    error_text,
)
from ._lib import library, library_version
from ._records import BusStats, Config, Frame, IdStats, Kind, Received
from ._version import __version__  # written from include/tovrel_version.h when the package is built

__all__ = [
    "Adapter",
    "BusStats",
    "IdStats",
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

# Tracebacks and pickles name them tovrel.NoPortError, tovrel.Frame, ...:
# where a user finds them, not the private module that defines them.
for _name in __all__:
    globals()[_name].__module__ = __name__
del _name
