/* A host program in C that calls only the C interface and the system: built
 * in Visual C++ mode with clang and lld-link, with no C runtime, and run
 * under Wine against the simulated adapter (started with --echo).
 *
 *     host.exe PORT
 *
 * Opens COM<PORT>, runs every command, receives an echoed frame through each
 * of the three receive modes, checks the counters and the bus statistics, and
 * prints "host: ok". */
#include <windows.h>

#include "tovrelc.h"

static int failures;

/* Without a C runtime: the symbol that code using floating point refers to
 * in Visual C++ mode, which the runtime would define. */
int _fltused = 0;

static void Print(const char* text) {
    DWORD done;
    const char* end = text;
    while (*end) ++end;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)(end - text), &done, NULL);
}

static void Check(int ok, const char* what, int32_t result) {
    char line[256];
    if (ok) return;
    ++failures;
    wsprintfA(line, "host: FAILED %s: %d (%s)\r\n", what, (int)result, tovrel_error_text(result));
    Print(line);
}

#define EXPECT_OK(call) do { int32_t r_ = (call); Check(r_ == TOVREL_OK, #call, r_); } while (0)
#define EXPECT(cond) Check((cond) != 0, #cond, 0)

static void Clear(void* p, unsigned n) {
    volatile unsigned char* b = (volatile unsigned char*)p;
    while (n--) *b++ = 0;
}

/* The last number on the command line. */
static int PortArgument(void) {
    const char* s = GetCommandLineA();
    int n = 0, last = 0;
    for (; *s; ++s) {
        if (*s >= '0' && *s <= '9') n = n * 10 + (*s - '0');
        else { if (n) last = n; n = 0; }
    }
    return n ? n : last;
}

static tovrel_frame Frame(uint32_t id, uint8_t marker) {
    tovrel_frame f;
    Clear(&f, sizeof f);
    f.id = id;
    f.extended = id > 0x7FF;
    f.length = 2;
    f.data[0] = marker;
    f.data[1] = 0xA5;
    return f;
}

static volatile LONG callbackFrames;
static volatile uint32_t callbackId;

static void TOVREL_CALL OnMessage(void* user, const tovrel_message* m) {
    if (m->kind == TOVREL_KIND_FRAME && user == (void*)&callbackFrames) {
        callbackId = m->frame.id;
        ++callbackFrames;
    }
}

static tovrel_handle* windowHandle;
static volatile uint32_t windowId;
static UINT kMessage = WM_USER + 11;

static LRESULT CALLBACK WindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kMessage && lParam == TOVREL_KIND_FRAME) {
        tovrel_frame f;
        if (tovrel_window_frame(windowHandle, &f) == TOVREL_OK) windowId = f.id;
        return 0;
    }
    return DefWindowProcA(wnd, msg, wParam, lParam);
}

/* Runs this thread's messages until the window has seen id, up to 3 s. */
static int PumpFor(uint32_t id) {
    DWORD start = GetTickCount();
    MSG msg;
    while (windowId != id && GetTickCount() - start < 3000) {
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        Sleep(1);
    }
    return windowId == id;
}

/* A frame handed to a callback or a window procedure counts as delivered
 * once the handler has returned, on the worker, a moment after the handler
 * saw it: the statistics are read once they have caught up, or after 3 s. */
static tovrel_stats StatsOnceDelivered(tovrel_handle* h, uint64_t frames) {
    tovrel_stats stats;
    DWORD start = GetTickCount();
    for (;;) {
        Clear(&stats, sizeof stats);
        EXPECT_OK(tovrel_get_stats(h, &stats));
        if (stats.frames_delivered >= frames || GetTickCount() - start >= 3000) return stats;
        Sleep(1);
    }
}

static int Run(int port) {
    tovrel_handle* h = 0;
    tovrel_message m;
    tovrel_config config, back;
    tovrel_stats stats;
    tovrel_bus_stats bus;
    tovrel_id_stats ids[4];
    uint32_t count = 0;
    tovrel_frame frame;
    int32_t a = 0, b = 0, state = 5;
    char reply[64];
    uint32_t length = 0;
    DWORD start;
    WNDCLASSA wc;
    HWND wnd;

    Print("host: library ");
    Print(tovrel_version());
    Print("\r\n");
    EXPECT(tovrel_interface_version() == TOVREL_INTERFACE_VERSION);
    EXPECT_OK(tovrel_create(&h));
    EXPECT(tovrel_open(h, 0, 115200) == TOVREL_ERROR_ARGUMENT);
    EXPECT_OK(tovrel_open(h, port, 115200));
    EXPECT(tovrel_is_open(h) == 1);

    EXPECT_OK(tovrel_adapter_version(h, &a, &b));
    EXPECT(a >= 0 && a <= 9 && b >= 0 && b <= 9);
    EXPECT_OK(tovrel_reset(h));
    Clear(&config, sizeof config);
    config.mode = 2;
    config.param0 = 0x1F4;
    config.param1 = 0x12345678;
    config.param2 = 0x1FFFFFFF;
    EXPECT_OK(tovrel_write_config(h, &config));
    Clear(&back, sizeof back);
    EXPECT_OK(tovrel_read_config(h, &back));
    EXPECT(back.mode == 2 && back.param1 == 0x12345678 && back.param2 == 0x1FFFFFFF);
    EXPECT_OK(tovrel_read_state(h, 2, &state));
    EXPECT(state == 0 || state == 1);
    EXPECT_OK(tovrel_send_request(h, "V"));
    EXPECT_OK(tovrel_read_reply(h, reply, sizeof reply, 1000, &length));
    EXPECT(length == 3 && reply[0] == 'V');

    /* The queue: the echo of a transmitted frame comes back as a received one. */
    frame = Frame(0x123, 1);
    EXPECT_OK(tovrel_write_frame(h, &frame));
    EXPECT_OK(tovrel_receive(h, &m, 3000));
    EXPECT(m.kind == TOVREL_KIND_FRAME && m.frame.id == 0x123 && m.frame.data[0] == 1 && m.frame.length == 2);
    EXPECT(tovrel_receive(h, &m, 0) == TOVREL_ERROR_EMPTY);

    /* The callback, on the worker thread. */
    EXPECT_OK(tovrel_close(h));
    EXPECT(tovrel_reset(h) == TOVREL_ERROR_NOT_OPEN);
    EXPECT_OK(tovrel_receive_callback(h, OnMessage, (void*)&callbackFrames));
    EXPECT_OK(tovrel_open(h, port, 115200));
    frame = Frame(0x18FF0001, 2);
    EXPECT_OK(tovrel_write_frame(h, &frame));
    start = GetTickCount();
    while (callbackFrames == 0 && GetTickCount() - start < 3000) Sleep(1);
    EXPECT(callbackFrames == 1 && callbackId == 0x18FF0001);

    /* The window message, to a window of this thread. */
    EXPECT_OK(tovrel_close(h));
    Clear(&wc, sizeof wc);
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "TovrelHost";
    RegisterClassA(&wc);
    wnd = CreateWindowExA(0, "TovrelHost", "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
    EXPECT(wnd != NULL);
    windowHandle = h;
    EXPECT_OK(tovrel_receive_window(h, wnd, kMessage));
    EXPECT_OK(tovrel_open(h, port, 115200));
    frame = Frame(0x2A5, 3);
    EXPECT_OK(tovrel_write_frame(h, &frame));
    EXPECT(PumpFor(0x2A5));

    /* The bus since this open: the one frame, in the header's layout. */
    Clear(&bus, sizeof bus);
    Clear(ids, sizeof ids);
    EXPECT_OK(tovrel_get_bus_stats(h, 500000, &bus, ids, 4, &count));
    EXPECT(bus.frames == 1 && bus.identifiers == 1 && bus.bitrate == 500000 && bus.bits > 47);
    EXPECT(bus.load_percent > 0.0 && bus.counters.frames_delivered >= 2);
    EXPECT(count == 1 && ids[0].id == 0x2A5 && ids[0].extended == 0 && ids[0].frames == 1);
    EXPECT(tovrel_get_bus_stats(h, 999, &bus, ids, 4, &count) == TOVREL_ERROR_ARGUMENT);

    stats = StatsOnceDelivered(h, 3);
    EXPECT(stats.frames_delivered == 3);
    EXPECT(stats.command_timeouts == 0);
    EXPECT(stats.dropped_checksum == 0);
    EXPECT_OK(tovrel_reset_stats(h));
    EXPECT_OK(tovrel_get_stats(h, &stats));
    EXPECT(stats.frames_delivered == 0);
    EXPECT_OK(tovrel_destroy(h));
    DestroyWindow(wnd);

    Print(failures ? "host: FAILED\r\n" : "host: ok\r\n");
    return failures ? 1 : 0;
}

void start(void) { ExitProcess((UINT)Run(PortArgument())); }
