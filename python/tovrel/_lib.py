"""The ctypes binding of the driver's C interface (tovrelc.h), and the one
library the package loads.

Only the layouts, the prototypes and the loading live here: the protocol,
the worker and the receive queue are the library's.
"""

import ctypes
import glob
import os
import struct
import sys
import threading

INTERFACE_VERSION = 1

OK = 0
ERROR_ARGUMENT = -1
ERROR_NO_MEMORY = -2
ERROR_OPEN_FAILED = -3
ERROR_NOT_OPEN = -4
ERROR_IS_OPEN = -5
ERROR_TIMEOUT = -6
ERROR_REPLY = -7
ERROR_EMPTY = -8
ERROR_WRONG_MODE = -9
ERROR_BUFFER_TOO_SMALL = -10
ERROR_ID_RANGE = -11
ERROR_LENGTH_RANGE = -12
ERROR_FIELD_WIDTH = -13
ERROR_NO_PORT = -14
ERROR_PORT_BUSY = -15
ERROR_PERMISSION = -16
ERROR_NOT_SERIAL = -17
ERROR_SETTINGS = -18
ERROR_NO_ANSWER = -19
ERROR_ECHO = -20
ERROR_NOT_ADAPTER = -21
ERROR_LINE_LOST = -22
ERROR_IN_CALLBACK = -23

KIND_FRAME = 0
KIND_STATUS = 1
KIND_WRITE_FAILED = 2
KIND_LINE_LOST = 3  # in the queue only with reconnect on; else receive raises ERROR_LINE_LOST
KIND_LINE_BACK = 4  # with reconnect on: the line is back; status holds the milliseconds it was gone
KIND_SENT = 5  # a frame written, back once acknowledged (tovrel_receive_own)

WAIT_FOREVER = -1
MAX_PAYLOAD = 12795
MAX_REPLY = 12798

ENV_LIBRARY = "TOVREL_LIBRARY"


class CFrame(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_uint32),
        ("extended", ctypes.c_uint8),
        ("remote", ctypes.c_uint8),
        ("length", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8),
        ("data", ctypes.c_uint8 * 8),
    ]


class CConfig(ctypes.Structure):
    _fields_ = [
        ("mode", ctypes.c_uint8),
        ("extended", ctypes.c_uint8),
        ("flag3", ctypes.c_uint8),
        ("flag2", ctypes.c_uint8),
        ("flag1", ctypes.c_uint8),
        ("flag0", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8 * 2),
        ("param0", ctypes.c_uint32),
        ("param1", ctypes.c_uint32),
        ("param2", ctypes.c_uint32),
    ]


class CMessage(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_uint32),
        ("status", ctypes.c_int32),
        ("timestamp_us", ctypes.c_uint64),
        ("frame", CFrame),
    ]


STATS_FIELDS = (
    "frames_delivered",
    "events_delivered",
    "dropped_checksum",
    "dropped_overlong",
    "dropped_purge",
    "dropped_queue_full",
    "dropped_close",
    "write_failures",
    "command_timeouts",
    "dropped_no_window",
)


class CStats(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in STATS_FIELDS] + [("reserved", ctypes.c_uint64 * 2)]


class CBusStats(ctypes.Structure):
    _fields_ = [
        ("end_us", ctypes.c_uint64),
        ("span_us", ctypes.c_uint64),
        ("frames", ctypes.c_uint64),
        ("bits", ctypes.c_uint64),
        ("load_percent", ctypes.c_double),
        ("frames_per_second", ctypes.c_double),
        ("bitrate", ctypes.c_uint32),
        ("identifiers", ctypes.c_uint32),
        ("counters", CStats),
    ]


class CIdStats(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_uint32),
        ("extended", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8 * 3),
        ("frames", ctypes.c_uint32),
        ("interval_min_us", ctypes.c_uint32),
        ("interval_max_us", ctypes.c_uint32),
        ("reserved2", ctypes.c_uint32),
        ("frames_per_second", ctypes.c_double),
        ("interval_mean_us", ctypes.c_double),
    ]


# The header fixes these sizes; a binding that disagreed would read garbage.
for _type, _size in ((CFrame, 16), (CConfig, 20), (CMessage, 32), (CStats, 96), (CBusStats, 152), (CIdStats, 40)):
    assert ctypes.sizeof(_type) == _size, (_type.__name__, ctypes.sizeof(_type))

_here = os.path.dirname(os.path.abspath(__file__))


def candidates():
    """The files tried, in order: the environment variable, then beside the
    package, then the system's loader."""
    named = os.environ.get(ENV_LIBRARY)
    if named:
        return [named]
    if sys.platform == "win32":
        # A 64-bit interpreter can load only the 64-bit DLL, and a 32-bit one
        # only the 32-bit DLL. Both are named tovrel.dll, so beside the
        # package they sit in the folders x64 and x86; one of
        # the wrong width is passed over.
        arch = "x64" if struct.calcsize("P") == 8 else "x86"
        return [os.path.join(_here, arch, "tovrel.dll"), os.path.join(_here, "tovrel.dll"), "tovrel.dll"]
    beside = [os.path.join(_here, "libtovrel.so")]
    beside += sorted(glob.glob(os.path.join(_here, "libtovrel.so.*")))
    return beside + ["libtovrel.so", "libtovrel.so.1"]


def _prototypes(lib):
    c_int32, c_uint32, p = ctypes.c_int32, ctypes.c_uint32, ctypes.c_void_p
    table = {
        "tovrel_version": (ctypes.c_char_p, []),
        "tovrel_interface_version": (c_uint32, []),
        "tovrel_error_text": (ctypes.c_char_p, [c_int32]),
        "tovrel_last_error": (c_int32, []),
        "tovrel_last_error_message": (ctypes.c_char_p, []),
        "tovrel_last_system_error": (c_uint32, []),
        "tovrel_create": (c_int32, [ctypes.POINTER(p)]),
        "tovrel_destroy": (c_int32, [p]),
        "tovrel_open": (c_int32, [p, c_int32, c_int32]),
        "tovrel_open_path": (c_int32, [p, ctypes.c_char_p, c_int32]),
        "tovrel_is_open": (c_int32, [p]),
        "tovrel_low_latency": (c_int32, [p, c_int32]),
        "tovrel_reconnect": (c_int32, [p, c_int32]),
        "tovrel_close": (c_int32, [p]),
        "tovrel_purge": (c_int32, [p]),
        "tovrel_write_frame": (c_int32, [p, ctypes.POINTER(CFrame)]),
        "tovrel_write_config": (c_int32, [p, ctypes.POINTER(CConfig)]),
        "tovrel_read_config": (c_int32, [p, ctypes.POINTER(CConfig)]),
        "tovrel_read_state": (c_int32, [p, c_int32, ctypes.POINTER(c_int32)]),
        "tovrel_reset": (c_int32, [p]),
        "tovrel_adapter_version": (c_int32, [p, ctypes.POINTER(c_int32), ctypes.POINTER(c_int32)]),
        "tovrel_check_adapter": (c_int32, [p, c_int32]),
        "tovrel_line_error": (c_int32, [p, ctypes.POINTER(c_uint32)]),
        "tovrel_send_request": (c_int32, [p, ctypes.c_char_p]),
        "tovrel_read_reply": (
            c_int32,
            [p, ctypes.c_char_p, c_uint32, c_int32, ctypes.POINTER(c_uint32)],
        ),
        "tovrel_receive_queue": (c_int32, [p, c_uint32]),
        "tovrel_receive": (c_int32, [p, ctypes.POINTER(CMessage), c_int32]),
        "tovrel_receive_own": (c_int32, [p, c_int32]),
        "tovrel_get_stats": (c_int32, [p, ctypes.POINTER(CStats)]),
        "tovrel_reset_stats": (c_int32, [p]),
        "tovrel_bus_stats_window": (c_int32, [p, c_uint32]),
        "tovrel_get_bus_stats": (
            c_int32,
            [p, c_uint32, ctypes.POINTER(CBusStats), ctypes.POINTER(CIdStats), c_uint32, ctypes.POINTER(c_uint32)],
        ),
    }
    for name, (restype, argtypes) in table.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


def load(path=None):
    """Loads the library and checks that it speaks this binding's interface.
    Raises OSError naming what was tried."""
    # The functions are __stdcall on 32-bit Windows; elsewhere WinDLL and CDLL
    # call alike.
    loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL
    tried = []
    for name in [path] if path else candidates():
        if os.sep in name and not os.path.exists(name):
            tried.append(f"{name} (no such file)")
            continue
        try:
            lib = loader(name)
        except OSError as error:
            tried.append(f"{name} ({error})")
            continue
        try:
            _prototypes(lib)
        except AttributeError as error:
            tried.append(f"{name} (not the driver's C interface: {error})")
            continue
        found = lib.tovrel_interface_version()
        if found != INTERFACE_VERSION:
            tried.append(f"{name} (interface version {found}, this package needs {INTERFACE_VERSION})")
            continue
        return lib
    raise OSError(
        "cannot load the tovrel library; tried: "
        + "; ".join(tried)
        + f". Put it beside the package or name it in {ENV_LIBRARY}."
    )


_library = None
_library_lock = threading.Lock()


def library():
    """The loaded C library (loaded on first use)."""
    global _library
    with _library_lock:
        if _library is None:
            _library = load()
        return _library


def library_version() -> str:
    """The C library's version, "MAJOR.MINOR.PATCH"."""
    return library().tovrel_version().decode("ascii")
