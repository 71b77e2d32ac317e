// A C++ host through the header-only wrapper, built in Visual C++ mode with
// clang and lld-link: no C++ library, no C runtime, only the C functions of
// the DLL and the system. Run under Wine against the simulated adapter
// (started with --echo).
//
//     wrapper_host.exe PORT
#include <windows.h>

#include "tovrelc.hpp"

// Without a C runtime: the symbol that code using floating point refers to
// in Visual C++ mode, which the runtime would define.
extern "C" int _fltused = 0;

namespace {

int failures;

void Print(const char* text) {
    DWORD done;
    const char* end = text;
    while (*end) ++end;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(end - text), &done, NULL);
}

void Check(bool ok, const char* what, int32_t result) {
    if (ok) return;
    ++failures;
    char line[256];
    wsprintfA(line, "wrapper host: FAILED %s: %d (%s)\r\n", what, static_cast<int>(result), tovrel::error_text(result));
    Print(line);
}

#define EXPECT_OK(call) do { int32_t r_ = (call); Check(r_ == TOVREL_OK, #call, r_); } while (0)
#define EXPECT(cond) Check((cond), #cond, 0)

int PortArgument() {
    const char* s = GetCommandLineA();
    int n = 0, last = 0;
    for (; *s; ++s) {
        if (*s >= '0' && *s <= '9') {
            n = n * 10 + (*s - '0');
        } else {
            if (n) last = n;
            n = 0;
        }
    }
    return n ? n : last;
}

tovrel_frame Frame(uint32_t id, uint8_t marker) {
    tovrel_frame f = {};
    f.id = id;
    f.extended = id > 0x7FF;
    f.length = 1;
    f.data[0] = marker;
    return f;
}

int Run(int port) {
    {
        tovrel::Adapter adapter;
        EXPECT_OK(adapter.created());
        EXPECT_OK(adapter.open(port, 115200));
        EXPECT(adapter.is_open());
        int32_t first = -1, second = -1;
        EXPECT_OK(adapter.adapter_version(&first, &second));
        EXPECT(first >= 0 && second >= 0);
        EXPECT_OK(adapter.reset());
        int32_t state = 5;
        EXPECT_OK(adapter.read_state(0, &state));
        EXPECT(state == 0 || state == 1);

        EXPECT_OK(adapter.write_frame(Frame(0x321, 7)));
        tovrel_message m;
        EXPECT_OK(adapter.receive(&m, 3000));
        EXPECT(m.kind == TOVREL_KIND_FRAME && m.frame.id == 0x321 && m.frame.data[0] == 7);

        // A lambda that captures, called on the worker thread.
        volatile LONG seen = 0;
        volatile uint32_t lastId = 0;
        auto onMessage = [&](const tovrel_message& message) {
            if (message.kind == TOVREL_KIND_FRAME) {
                lastId = message.frame.id;
                ++seen;
            }
        };
        EXPECT(adapter.receive_callback(onMessage) == TOVREL_ERROR_IS_OPEN);
        EXPECT_OK(adapter.close());
        EXPECT_OK(adapter.receive_callback(onMessage));
        EXPECT_OK(adapter.open(port, 115200));
        EXPECT_OK(adapter.write_frame(Frame(0x1ABCDE, 8)));
        DWORD start = GetTickCount();
        while (seen == 0 && GetTickCount() - start < 3000) Sleep(1);
        EXPECT(seen == 1 && lastId == 0x1ABCDE);

        // Counted once the callback has returned, a moment after it saw the frame.
        tovrel_stats stats = {};
        start = GetTickCount();
        EXPECT_OK(adapter.get_stats(&stats));
        while (stats.frames_delivered < 2 && GetTickCount() - start < 3000) {
            Sleep(1);
            EXPECT_OK(adapter.get_stats(&stats));
        }
        EXPECT(stats.frames_delivered == 2 && stats.command_timeouts == 0);
        tovrel_bus_stats bus;  // filled whole by the call (no memset without a runtime)
        EXPECT_OK(adapter.get_bus_stats(500000, &bus));
        EXPECT(bus.frames == 1 && bus.identifiers == 1 && bus.load_percent > 0.0);
        // The handle goes with the object, its worker and port with it.
    }
    Print(failures ? "wrapper host: FAILED\r\n" : "wrapper host: ok\r\n");
    return failures ? 1 : 0;
}

}  // namespace

extern "C" void start() { ExitProcess(static_cast<UINT>(Run(PortArgument()))); }
