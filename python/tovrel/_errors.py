"""The package's exceptions: one class a cause of failure, each carrying the
library's result code and its text for this failure.

check() turns a failed call's result code into the exception of its class:
the package's other modules raise through it.
"""

from typing import Optional

from . import _lib


def error_text(code: int) -> str:
    """The library's sentence for a result code."""
    return _lib.library().tovrel_error_text(code).decode("ascii", "replace")


class TovrelError(Exception):
    """A call into the library failed. code: its result code; text: the
    library's words for this failure, naming the argument, the field or the
    port and the cause where there is one; system_error: the system's error
    code behind it, 0 when none: GetLastError's on Windows, and the same
    Win32 numbers on Linux, where the driver's layer turns errno into them
    (2 no such file, 5 access denied, 32 in use, 31 a lost line)."""

    def __init__(self, code: int, what: str = "", text: Optional[str] = None, system_error: int = 0):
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
    lib = _lib.library()
    text = lib.tovrel_last_error_message().decode("utf-8", "replace")
    if lib.tovrel_last_error() != code or not text:
        text, system_error = None, 0
    else:
        system_error = lib.tovrel_last_system_error()
    return _ERRORS.get(code, TovrelError)(code, what, text, system_error)


def check(code: int, what: str) -> None:
    if code != _lib.OK:
        raise _error(code, what)

