/* The driver's C interface: plain functions over an opaque handle, callable
 * from C (C99), from C++ of any compiler, and from any language that can call
 * a C function (C#, Python's ctypes, Delphi, LabVIEW).
 *
 * Calling convention: every function and the callback type are __stdcall on
 * Windows (TOVREL_CALL), the default elsewhere. The DLLs export the names
 * undecorated ("tovrel_open", not "_tovrel_open@12"), 32- and 64-bit alike.
 *
 * Results: every function that can fail returns an int32_t, TOVREL_OK (0) on
 * success or one of the negative TOVREL_ERROR_ codes below; tovrel_error_text
 * turns any of them into a sentence, and tovrel_last_error_message says what
 * this thread's last failure was about (which argument and its range, which
 * port and the system's code). No function throws, allocates memory that
 * the caller must free, or keeps a pointer the caller passed after it returns,
 * except where it says so (the callback and its user pointer).
 *
 * Threads: the commands, open, close, purge and the choice of a receive mode
 * may be called from any thread; calls on one handle are taken one at a time,
 * in the order they came (a caller waits only for those ahead of it, each
 * bounded by its time-out), together with the commands of the handle's
 * class object. Every result is read before the next caller goes on.
 * tovrel_receive may wait on other
 * threads meanwhile; tovrel_get_stats and tovrel_reset_stats may be called
 * from any thread at any time. tovrel_destroy must be the last call on a
 * handle, with no other call on it still running.
 *
 *     tovrel_handle* h;
 *     tovrel_message m;
 *     if (tovrel_create(&h) != TOVREL_OK) return 1;
 *     if (tovrel_open(h, 3, 115200) == TOVREL_OK) {           // COM3
 *         while (tovrel_receive(h, &m, 1000) == TOVREL_OK)    // the default mode: a queue
 *             if (m.kind == TOVREL_KIND_FRAME) printf("%X\n", m.frame.id);
 *     }
 *     tovrel_destroy(h);
 */
#ifndef TOVRELC_H
#define TOVRELC_H

#include <stdint.h>

#if defined(_WIN32)
#  define TOVREL_CALL __stdcall
#  if defined(TOVREL_BUILD)
/* The .def file exports the functions, under their undecorated names. */
#    define TOVREL_C_API
#  else
#    define TOVREL_C_API __declspec(dllimport)
#  endif
#else
#  define TOVREL_CALL
#  define TOVREL_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Raised when a structure of this header changes its layout or a function
 * its meaning; additions leave it as it is. */
#define TOVREL_INTERFACE_VERSION 1

/* Result codes. */
#define TOVREL_OK                    0
#define TOVREL_ERROR_ARGUMENT       -1  /* a null pointer, or a value out of its range */
#define TOVREL_ERROR_NO_MEMORY      -2  /* the handle, its receive queue or a copy of its statistics could not be allocated */
#define TOVREL_ERROR_OPEN_FAILED    -3  /* the port could not be opened, for none of the causes below */
#define TOVREL_ERROR_NOT_OPEN       -4  /* the port is not open */
#define TOVREL_ERROR_IS_OPEN        -5  /* the port is open: close it first */
#define TOVREL_ERROR_TIMEOUT        -6  /* no reply within the time-out */
#define TOVREL_ERROR_REPLY          -7  /* a reply came, but not the one the command expects */
#define TOVREL_ERROR_EMPTY          -8  /* nothing was received within the time-out */
#define TOVREL_ERROR_WRONG_MODE     -9  /* the call needs another receive mode */
#define TOVREL_ERROR_BUFFER_TOO_SMALL -10 /* the reply, or the records asked for, do not fit the buffer given */
#define TOVREL_ERROR_ID_RANGE      -11  /* identifier beyond 11 bits (standard, 0..0x7FF) or 29 bits (extended, 0..0x1FFFFFFF) */
#define TOVREL_ERROR_LENGTH_RANGE  -12  /* frame length over 8 data bytes */
#define TOVREL_ERROR_FIELD_WIDTH   -13  /* a configuration value wider than its field on the wire (param1/param2: 4 hex digits, 0..0xFFFF, in a short mode) */
#define TOVREL_ERROR_NO_PORT       -14  /* no such port */
#define TOVREL_ERROR_PORT_BUSY     -15  /* the port is in use (another program or handle holds it) */
#define TOVREL_ERROR_PERMISSION    -16  /* no permission to open the port */
#define TOVREL_ERROR_NOT_SERIAL    -17  /* the device is not a serial port (/dev/null, a directory, a regular file) */
#define TOVREL_ERROR_SETTINGS      -18  /* the port opened but refused the line settings (baud rate, 8N1, queues, time-outs) */
#define TOVREL_ERROR_NO_ANSWER     -19  /* nothing answers on the line (tovrel_check_adapter) */
#define TOVREL_ERROR_ECHO          -20  /* the line sends back what it is sent: an echo or loopback, not the adapter */
#define TOVREL_ERROR_NOT_ADAPTER   -21  /* an answer came, but not this adapter's ("V" and two digits) */
#define TOVREL_ERROR_LINE_LOST     -22  /* the line is gone (hung up, unplugged); tovrel_line_error gives the system's code */
#define TOVREL_ERROR_IN_CALLBACK   -23  /* the call is not allowed inside this handle's callback (tovrel_close, tovrel_destroy from a callback-mode callback) */

/* Receive modes, chosen per handle with the tovrel_receive_ functions. */
#define TOVREL_RECEIVE_QUEUE    0  /* the default: a bounded queue read with tovrel_receive */
#define TOVREL_RECEIVE_CALLBACK 1  /* a function called on the driver's worker thread */
#define TOVREL_RECEIVE_WINDOW   2  /* a window message, as the C++ class sends it */

/* Kinds of tovrel_message, equal to the lParam of the window message. */
#define TOVREL_KIND_FRAME        0  /* a CAN frame from the bus, in frame */
#define TOVREL_KIND_STATUS       1  /* a status event of the adapter, its code (0..4) in status */
#define TOVREL_KIND_WRITE_FAILED 2  /* a request could not be written to the port */
#define TOVREL_KIND_LINE_LOST    3  /* the line was lost: told once to callback and window mode (queue mode
                                       gets no such message: tovrel_receive returns TOVREL_ERROR_LINE_LOST),
                                       and with tovrel_reconnect on, in every mode, queue included */
#define TOVREL_KIND_LINE_BACK    4  /* with tovrel_reconnect on: the line lost before is back and its adapter
                                       answers; status holds how long it was gone, in milliseconds */
#define TOVREL_KIND_SENT         5  /* a frame this handle wrote, in frame, back once the adapter acknowledged
                                       it (only with tovrel_receive_own) */

/* tovrel_receive's time-out that never ends. */
#define TOVREL_WAIT_FOREVER (-1)

/* Payload and reply limit of the raw request and reply, in characters. */
#define TOVREL_MAX_PAYLOAD 12795
#define TOVREL_MAX_REPLY   12798

typedef struct tovrel_handle tovrel_handle;

/* One CAN frame, to transmit or as received. 16 bytes. */
typedef struct tovrel_frame {
    uint32_t id;
    uint8_t  extended;    /* 0: standard identifier, 1: extended */
    uint8_t  remote;      /* remote-request attribute, 0 or 1 */
    uint8_t  length;      /* data bytes, 0..8 */
    uint8_t  reserved;    /* 0 */
    uint8_t  data[8];     /* the first length bytes are meaningful */
} tovrel_frame;

/* The adapter's configuration. 20 bytes. The identifier width of param1 and
 * param2 on the wire follows from mode and extended: mode 1, or mode 0 with
 * extended 0, is short (16 bits); mode 2, or mode 0 with extended 1, is long
 * (32 bits); mode 3 has neither, so param1 and param2 read back as 0 and
 * tovrel_write_config refuses it. */
typedef struct tovrel_config {
    uint8_t  mode;        /* 0..3 */
    uint8_t  extended;    /* 0 or 1 */
    uint8_t  flag3;       /* each flag 0 or 1 */
    uint8_t  flag2;
    uint8_t  flag1;
    uint8_t  flag0;
    uint8_t  reserved[2]; /* 0 */
    uint32_t param0;
    uint32_t param1;
    uint32_t param2;
} tovrel_config;

/* What the worker received or reported. 32 bytes. */
typedef struct tovrel_message {
    uint32_t kind;          /* TOVREL_KIND_ */
    int32_t  status;        /* TOVREL_KIND_STATUS: the code, 0..4; TOVREL_KIND_LINE_BACK: the
                               milliseconds the line was gone (at most 0x7FFFFFFF); else 0 */
    uint64_t timestamp_us;  /* monotonic clock in microseconds, read when the frame was decoded
                               (TOVREL_KIND_SENT: when its acknowledgement was) */
    tovrel_frame frame;     /* TOVREL_KIND_FRAME and TOVREL_KIND_SENT: the frame; else all zero */
} tovrel_message;

/* Counters of one handle since it was created or they were last reset.
 * 96 bytes. A frame is counted once: as delivered or under one reason it was
 * dropped for. */
typedef struct tovrel_stats {
    uint64_t frames_delivered;   /* CAN frames handed to the host (TOVREL_KIND_SENT ones too): taken
                                    from the queue, returned from the callback or the window procedure */
    uint64_t events_delivered;   /* status events and write failures handed to the host */
    uint64_t dropped_checksum;   /* frames from the adapter that failed their checksum */
    uint64_t dropped_overlong;   /* frames longer than any buffer, cut off unread */
    uint64_t dropped_purge;      /* frames discarded by tovrel_purge or when the line fell behind */
    uint64_t dropped_queue_full; /* frames and events that found the receive queue full */
    uint64_t dropped_close;      /* frames and events discarded because the port was closed */
    uint64_t write_failures;     /* requests that could not be written to the port */
    uint64_t command_timeouts;   /* commands and reply waits that ended without a reply */
    uint64_t dropped_no_window;  /* frames and events sent to a window that no longer exists */
    uint64_t reserved[2];        /* 0 */
} tovrel_stats;

/* Called on the driver's worker thread for each frame and event, in order,
 * with a copy that is valid only during the call. It must return promptly and
 * must not call this handle's functions other than tovrel_get_stats,
 * tovrel_reset_stats, tovrel_get_bus_stats and tovrel_line_error: the worker is not taking replies
 * while it runs (a command ends by time-out), and tovrel_close,
 * tovrel_destroy, tovrel_open and tovrel_open_path, which would wait for the
 * callback to return, refuse with TOVREL_ERROR_IN_CALLBACK. */
typedef void(TOVREL_CALL* tovrel_callback)(void* user, const tovrel_message* message);

/* The library's version, "MAJOR.MINOR.PATCH" (TOVREL_VERSION_STRING of the
 * tovrel_version.h it was built with): a static string, never NULL. */
TOVREL_C_API const char* TOVREL_CALL tovrel_version(void);

/* TOVREL_INTERFACE_VERSION of the library that was loaded: a binding built
 * against a header with another value must not use it. */
TOVREL_C_API uint32_t TOVREL_CALL tovrel_interface_version(void);

/* One sentence for a result code, e.g. "no reply within the time-out": a
 * static string, never NULL ("unknown result code" for a code not listed). */
TOVREL_C_API const char* TOVREL_CALL tovrel_error_text(int32_t result);

/* This thread's last failure: its result code (TOVREL_OK when none yet), its
 * text naming the argument and its range, or the port and the cause with the
 * system's code (e.g. "baud_rate 0 is out of its range: it must be above 0",
 * "COM3: no such port (system error 2)"), and the system's code behind it (0
 * when none). A call that succeeds leaves them as they were. The text is valid
 * until this thread's next call into the library; never NULL ("" when none). */
TOVREL_C_API int32_t TOVREL_CALL tovrel_last_error(void);
TOVREL_C_API const char* TOVREL_CALL tovrel_last_error_message(void);
TOVREL_C_API uint32_t TOVREL_CALL tovrel_last_system_error(void);

/* Makes a handle with its port closed, in TOVREL_RECEIVE_QUEUE mode with a
 * queue of 1024 messages, and stores it in *handle (NULL on failure).
 * TOVREL_ERROR_ARGUMENT, TOVREL_ERROR_NO_MEMORY. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_create(tovrel_handle** handle);

/* Closes the port, ends the worker and frees the handle. NULL is accepted and
 * does nothing. The calling thread keeps delivering the messages sent to its
 * windows meanwhile. Returns TOVREL_OK; TOVREL_ERROR_IN_CALLBACK (the handle
 * stays as it was) from inside this handle's callback in callback mode. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_destroy(tovrel_handle* handle);

/* Opens COM port com_port (1..255) at baud_rate (bits per second, > 0), with
 * 8 data bits, no parity and one stop bit, and starts the worker. A port
 * already open is closed first. It opens whatever is on the line: a check that
 * an adapter answers is tovrel_check_adapter. TOVREL_ERROR_ARGUMENT; for a
 * port that does not open, its cause: TOVREL_ERROR_NO_PORT, TOVREL_ERROR_PORT_BUSY
 * (Windows reports a port held by another program, and one this user may not
 * open, as access denied: both come as busy), TOVREL_ERROR_PERMISSION,
 * TOVREL_ERROR_NOT_SERIAL, TOVREL_ERROR_SETTINGS, else
 * TOVREL_ERROR_OPEN_FAILED; tovrel_last_system_error gives the system's code
 * and tovrel_last_error_message the port and the cause. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_open(tovrel_handle* handle, int32_t com_port, int32_t baud_rate);

/* As tovrel_open, for a device named directly: a path such as "/dev/ttyUSB0"
 * on Linux, a name such as "\\\\.\\COM12" on Windows. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_open_path(tovrel_handle* handle, const char* device, int32_t baud_rate);

/* The programs other than the calling one that hold the serial device open,
 * as "minicom (pid 812), cat (pid 900)", written into text (size bytes, NUL
 * included); "" when none is seen. device is named as tovrel_open_path takes
 * it, or as "COM3". tovrel_open refuses such a device with
 * TOVREL_ERROR_PORT_BUSY and names them in tovrel_last_error_message; this
 * call tells it without opening, for a list of ports. Linux shows a user
 * only its own processes (root all of them); Windows does not tell, and the
 * text is always "". Any thread, no handle needed. TOVREL_ERROR_ARGUMENT;
 * TOVREL_ERROR_BUFFER_TOO_SMALL, with as much of the text as fits. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_port_holders(const char* device, char* text, uint32_t size);

/* 1 when the port is open, 0 when not; TOVREL_ERROR_ARGUMENT for NULL. A
 * port whose line is gone while tovrel_reconnect tries it again counts as
 * open until it is closed. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_is_open(tovrel_handle* handle);

/* Closes the port. Messages still in the receive queue, and frames the worker
 * has not yet delivered, are discarded and counted as dropped_close; a
 * tovrel_receive waiting meanwhile returns TOVREL_ERROR_NOT_OPEN. When it
 * returns, no callback or window message of this handle is running, and none
 * starts until the port is opened again; while it waits for one that runs,
 * the calling thread delivers the messages sent to its windows. It may be
 * called inside the handler of this handle's window message: the worker
 * waiting for that handler is released (ReplyMessage). TOVREL_OK also when
 * the port was not open. Inside this handle's callback in callback mode it
 * returns TOVREL_ERROR_IN_CALLBACK and leaves the port open: the close would
 * wait for the very callback that calls it. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_close(tovrel_handle* handle);

/* Discards what the port's queues and the receive queue hold; messages taken
 * from the receive queue count as dropped_purge. TOVREL_ERROR_NOT_OPEN. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_purge(tovrel_handle* handle);

/* The commands. Each sends one request and waits up to 1000 ms for its reply.
 * Besides TOVREL_ERROR_ARGUMENT, each returns TOVREL_ERROR_NOT_OPEN without
 * sending when the port is closed, TOVREL_ERROR_LINE_LOST when the line is
 * gone (without sending, or in place of the time-out when it went during the
 * wait), TOVREL_ERROR_TIMEOUT when
 * no reply (or only one with a wrong checksum) arrived in time, and, where a
 * reply letter is expected, TOVREL_ERROR_REPLY for any other reply. Output
 * arguments are written only on success. */

/* Transmits a CAN frame (extended and remote 0 or 1); any reply acknowledges
 * it. Before the port is looked at, TOVREL_ERROR_ID_RANGE for an identifier
 * beyond 11 bits (standard: 0..0x7FF) or 29 bits (extended: 0..0x1FFFFFFF),
 * TOVREL_ERROR_LENGTH_RANGE for a length over 8. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_write_frame(tovrel_handle* handle, const tovrel_frame* frame);

/* Writes the configuration (mode 0..2 with a width as tovrel_config says,
 * extended and flags 0 or 1); any reply acknowledges it. Before the port is
 * looked at, TOVREL_ERROR_FIELD_WIDTH when param1 or param2 is wider than the
 * width the mode selects (short: 4 hex digits, 0..0xFFFF): the adapter would
 * read its last digit into the next field. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_write_config(tovrel_handle* handle, const tovrel_config* config);

/* Reads the configuration; the reply must begin with 'Y'. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_read_config(tovrel_handle* handle, tovrel_config* config);

/* Sends state request type (0, 1 or 2) and stores the state, 0 or 1, in
 * *state; the reply must begin with 'G'. A reply whose state character is
 * neither '0' nor '1' still succeeds and leaves *state as it was. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_read_state(tovrel_handle* handle, int32_t type, int32_t* state);

/* Resets the adapter; the reply must begin with 'R'. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_reset(tovrel_handle* handle);

/* The adapter's version: its two digits in *first and *second; the reply
 * must be 'V' and two decimal digits, TOVREL_ERROR_NOT_ADAPTER for any other
 * (the request sent back by an echo, too). */
TOVREL_C_API int32_t TOVREL_CALL tovrel_adapter_version(tovrel_handle* handle, int32_t* first, int32_t* second);

/* Asks the adapter's version and checks that an adapter gave it: TOVREL_OK for
 * 'V' and two digits; TOVREL_ERROR_NO_ANSWER when nothing came within
 * timeout_ms (>= 0), TOVREL_ERROR_ECHO when the line sent the request back,
 * TOVREL_ERROR_NOT_ADAPTER for any other answer (tovrel_last_error_message
 * shows it); TOVREL_ERROR_NOT_OPEN, TOVREL_ERROR_LINE_LOST. A port opens
 * whatever is on the line (a loopback plug, a modem, a port with nothing on
 * it): call this after tovrel_open to know an adapter is there. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_check_adapter(tovrel_handle* handle, int32_t timeout_ms);

/* The system's error code (errno on Linux, GetLastError on Windows) of the
 * first port call that failed since the port was opened, in *system_error (0
 * while the line works, and while the port is closed; with tovrel_reconnect
 * on, the loss's code until the line is back). Any thread, any time, also
 * inside the callback. TOVREL_OK; TOVREL_ERROR_ARGUMENT. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_line_error(tovrel_handle* handle, uint32_t* system_error);

/* The raw exchange. tovrel_send_request queues payload (zero-terminated,
 * at most TOVREL_MAX_PAYLOAD characters, framed and checksummed here) and
 * returns at once. tovrel_read_reply then waits up to timeout_ms (>= 0) for
 * the reply to that request, copies its payload into reply (size bytes,
 * followed by a terminating zero, so size must exceed the payload's length)
 * and stores the payload's length in *length (length may be NULL).
 * TOVREL_ERROR_TIMEOUT,
 * TOVREL_ERROR_BUFFER_TOO_SMALL (the reply is lost), TOVREL_ERROR_NOT_OPEN,
 * TOVREL_ERROR_LINE_LOST.
 * The commands above are taken one at a time with this pair: a command
 * between them takes the reply. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_send_request(tovrel_handle* handle, const char* payload);
TOVREL_C_API int32_t TOVREL_CALL tovrel_read_reply(tovrel_handle* handle, char* reply, uint32_t size,
                                                   int32_t timeout_ms, uint32_t* length);

/* The driver's low-latency mode (on 1) or its default polling mode (0), as
 * CTovrel::SetLowLatency: the worker waits on the line and the commands on
 * their reply instead of looking every millisecond, and an idle adapter costs
 * no wake-ups; frames, events, replies and time-outs are the same. Only while
 * the port is closed (TOVREL_ERROR_IS_OPEN); the choice stays until another
 * is made. TOVREL_ERROR_ARGUMENT for another value of on,
 * TOVREL_ERROR_NO_MEMORY when the mode's events cannot be made. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_low_latency(tovrel_handle* handle, int32_t on);

/* Reconnect: with interval_ms above 0 (up to 3600000), a handle whose line
 * is lost (an unplugged USB adapter, a hung-up line) opens it again by
 * itself. It closes the port, so that the device can go and come back under
 * the same name, and every interval_ms opens the same COM number or device
 * name as the last open did, at the same baud rate, and asks the adapter its
 * version as tovrel_check_adapter does (a line that opens but where no
 * adapter answers within 500 ms is closed and tried again). Once one answers
 * the line is back, and receiving goes on in the same mode, with the same
 * queue, low-latency mode, callback or window, and counters.
 * - The host is told once each way, in order with the frames: a message of
 *   kind TOVREL_KIND_LINE_LOST when the line goes and TOVREL_KIND_LINE_BACK
 *   (status: the milliseconds it was gone) when it is back, before the
 *   frames that came after it. Both go through the receive mode, the queue
 *   too: in queue mode with reconnect on, tovrel_receive takes those two
 *   messages and never returns TOVREL_ERROR_LINE_LOST; during the gap it
 *   waits or returns TOVREL_ERROR_EMPTY. Frames the adapter sent while it
 *   was gone are lost.
 * - While the line is gone every command returns TOVREL_ERROR_LINE_LOST at
 *   once (its text says the port is being opened again), tovrel_line_error
 *   gives the loss's system code, and tovrel_is_open returns 1.
 * - tovrel_close ends the gap: nothing more is tried; it waits for an
 *   attempt under way (at most about 500 ms). A later open starts afresh.
 * - A command that was waiting for its reply when the line went holds the
 *   first attempt until its time-out (1000 ms) has ended it.
 * The handle has a thread of its own for this from the first call with
 * interval_ms above 0 until tovrel_destroy, which ends it; it touches
 * nothing of the host's, and the host's callback and window are called
 * only on the worker thread, as for every other message.
 * 0 (the default) turns it off: a lost line stays lost. Only while the port
 * is closed (TOVREL_ERROR_IS_OPEN); the choice stays until another is made.
 * TOVREL_ERROR_ARGUMENT for a value out of range, TOVREL_ERROR_NO_MEMORY when
 * the thread cannot be started. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_reconnect(tovrel_handle* handle, int32_t interval_ms);

/* Receive modes. Each may be chosen only while the port is closed
 * (TOVREL_ERROR_IS_OPEN); the choice stays until another is made. */

/* Queue mode: the worker puts each frame and event into a queue of capacity
 * messages (1..1048576); when it is full the new one is dropped and counted
 * as dropped_queue_full. What the old queue held is discarded.
 * TOVREL_ERROR_NO_MEMORY. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_receive_queue(tovrel_handle* handle, uint32_t capacity);

/* Takes the oldest message from the queue into *message, waiting for one up
 * to timeout_ms: 0 only looks, TOVREL_WAIT_FOREVER waits until one comes or
 * the port is closed or the line lost. TOVREL_ERROR_EMPTY when none came in
 * time, TOVREL_ERROR_NOT_OPEN when the queue is empty and the port closed,
 * TOVREL_ERROR_LINE_LOST when the queue is empty and the line is gone (an
 * unplugged adapter: at once, also with TOVREL_WAIT_FOREVER, and a receive
 * waiting when it goes wakes with it; close the port; with tovrel_reconnect
 * on the queue carries TOVREL_KIND_LINE_LOST and TOVREL_KIND_LINE_BACK
 * messages instead), TOVREL_ERROR_WRONG_MODE
 * outside queue mode. Several threads may wait at once; each message goes to
 * one of them. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_receive(tovrel_handle* handle, tovrel_message* message, int32_t timeout_ms);

/* Callback mode: callback(user, message) on the worker thread for each frame
 * and event, and once a message of kind TOVREL_KIND_LINE_LOST when the line
 * goes (and TOVREL_KIND_LINE_BACK when it is back, with tovrel_reconnect). The library keeps both pointers until another mode is chosen or the
 * handle destroyed. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_receive_callback(tovrel_handle* handle, tovrel_callback callback, void* user);

/* Window mode: each frame and event is sent (SendMessage, so the worker waits
 * for the window procedure) to window (an HWND) as message number message,
 * with the kind in lParam and the status code in wParam, exactly as the C++
 * class does, and once lParam TOVREL_KIND_LINE_LOST (wParam 0) when the line
 * goes, which the class does not send (with tovrel_reconnect, lParam
 * TOVREL_KIND_LINE_BACK with the milliseconds gone in wParam when it is back). A NULL window sends nothing and counts nothing as delivered;
 * what is sent to a window that no longer exists counts as dropped_no_window.
 * As with the class, a command called on the window's own thread cannot take
 * its reply while a message waits for that thread, and ends by time-out: call
 * the commands from another thread, or use another mode.
 * Inside the handler of a TOVREL_KIND_FRAME message, tovrel_window_frame gives
 * the frame. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_receive_window(tovrel_handle* handle, void* window, uint32_t message);

/* The frame of the TOVREL_KIND_FRAME or TOVREL_KIND_SENT window message being
 * handled; only meaningful inside its handler. TOVREL_ERROR_WRONG_MODE outside
 * window mode. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_window_frame(tovrel_handle* handle, tovrel_frame* frame);

/* Own frames back (on 1; off 0, the default), as SocketCAN's
 * receive-own-messages: each frame that tovrel_write_frame transmits and the
 * adapter acknowledges is delivered once more, as a message of kind
 * TOVREL_KIND_SENT with the frame as it went out, stamped when the
 * acknowledgement came. It is delivered in every receive mode, by the worker
 * and in order with the received frames: after those that came before the
 * acknowledgement, before those after it, and before tovrel_write_frame
 * returns TOVREL_OK (in window mode, then, call tovrel_write_frame from
 * another thread than the window's). An acknowledgement that comes after its
 * write timed out still brings the frame back, unless a purge, a close or
 * the next request came first. Frames of the raw tovrel_send_request, and
 * those written with the option off, never come back. May be set at any
 * time, also while the port is open: it applies from the next
 * tovrel_write_frame on, and stays until it is set again. In the
 * low-latency mode, a frame to come back is written and acknowledged
 * through the worker, as in the polling mode, rather than on the calling
 * thread. TOVREL_ERROR_ARGUMENT for another value of on. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_receive_own(tovrel_handle* handle, int32_t on);

/* The handle's counters (tovrel_stats), and their reset to zero. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_get_stats(tovrel_handle* handle, tovrel_stats* stats);
TOVREL_C_API int32_t TOVREL_CALL tovrel_reset_stats(tovrel_handle* handle);

/* Bus statistics. The handle keeps every CAN frame the adapter reports, in
 * every receive mode and whether or not it is delivered, over a sliding
 * window (1000 ms unless tovrel_bus_stats_window sets another), and gives
 * for it the bus load, the frames a second and, per identifier, the rate
 * and the intervals between its frames. Frames count at the moment the
 * worker decodes them, on the clock of tovrel_message's timestamp_us. */

/* The bus over the window, as tovrel_get_bus_stats gives it. 152 bytes. */
typedef struct tovrel_bus_stats {
    uint64_t end_us;             /* when the figures were taken, on the clock of timestamp_us */
    uint64_t span_us;            /* how far back they reach: the window, or less while the port was opened
                                    (or the window set) more recently */
    uint64_t frames;             /* CAN frames received within the span, data and remote, standard and extended */
    uint64_t bits;               /* their bit times on the bus: stuff bits, the end of frame and the 3-bit
                                    intermission included (an 8-byte standard frame is 111 to 135) */
    double   load_percent;       /* bits over bitrate x span: the share of the span the bus was busy */
    double   frames_per_second;  /* frames over span */
    uint32_t bitrate;            /* the bit rate asked for */
    uint32_t identifiers;        /* distinct identifiers within the span, standard and extended apart */
    tovrel_stats counters;       /* the handle's counters, as tovrel_get_stats gives them: what was
                                    delivered, and what was dropped, by cause */
} tovrel_bus_stats;

/* One identifier over the same span. 40 bytes. The interval is the time
 * between two of its frames in a row; its jitter is how far interval_min_us
 * and interval_max_us lie from interval_mean_us. */
typedef struct tovrel_id_stats {
    uint32_t id;
    uint8_t  extended;           /* 0: standard, 1: extended (standard 0x100 and extended 0x100 are two records) */
    uint8_t  reserved[3];        /* 0 */
    uint32_t frames;             /* its frames within the span */
    uint32_t interval_min_us;    /* the shortest interval within the span; 0 with fewer than two frames */
    uint32_t interval_max_us;    /* the longest */
    uint32_t reserved2;          /* 0 */
    double   frames_per_second;  /* frames over span */
    double   interval_mean_us;   /* (last - first) / (frames - 1); 0 with fewer than two frames */
} tovrel_id_stats;

/* The window of the bus statistics, window_ms 10..60000 (1000 when the
 * handle is made). Setting it starts the figures afresh, as opening the port
 * does. Any thread, any time. TOVREL_ERROR_ARGUMENT. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_bus_stats_window(tovrel_handle* handle, uint32_t window_ms);

/* The bus over the window that ends now: *stats, and one record a distinct
 * identifier in ids (capacity records; ids may be NULL with capacity 0 for
 * the totals alone), standard identifiers first, each kind by identifier;
 * *count (may be NULL) gets the records written. The load is counted at
 * bitrate (1000..10000000 bit/s), which the library cannot know: the adapter
 * sets its bus rate by its configuration. Any thread, any time, also inside
 * the callback; it holds up the worker only while it copies the window.
 * TOVREL_ERROR_ARGUMENT; TOVREL_ERROR_BUFFER_TOO_SMALL when the span holds
 * more identifiers than capacity: *stats and the first capacity records are
 * written all the same, and stats->identifiers says how many to make room
 * for; TOVREL_ERROR_NO_MEMORY when the window's copy cannot be made. */
TOVREL_C_API int32_t TOVREL_CALL tovrel_get_bus_stats(tovrel_handle* handle, uint32_t bitrate, tovrel_bus_stats* stats,
                                                      tovrel_id_stats* ids, uint32_t capacity, uint32_t* count);

#ifdef __cplusplus
}
#endif

/* The layouts above are fixed; every compiler that includes this header
 * checks them. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#  define TOVREL_STATIC_ASSERT(what, name) static_assert(what, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define TOVREL_STATIC_ASSERT(what, name) _Static_assert(what, #name)
#else
#  define TOVREL_STATIC_ASSERT(what, name) typedef char tovrel_assert_##name[(what) ? 1 : -1]
#endif
TOVREL_STATIC_ASSERT(sizeof(tovrel_frame) == 16, frame_size);
TOVREL_STATIC_ASSERT(sizeof(tovrel_config) == 20, config_size);
TOVREL_STATIC_ASSERT(sizeof(tovrel_message) == 32, message_size);
TOVREL_STATIC_ASSERT(sizeof(tovrel_stats) == 96, stats_size);
TOVREL_STATIC_ASSERT(sizeof(tovrel_bus_stats) == 152, bus_stats_size);
TOVREL_STATIC_ASSERT(sizeof(tovrel_id_stats) == 40, id_stats_size);

#endif
