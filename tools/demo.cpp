// The main job in miniature: a host program that opens the driver on a line
// to the simulated adapter, runs each command once, transmits a few frames
// (the adapter echoes them back as received frames) and prints every
// notification as it arrives, in the candump log form.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "sim.h"
#include "tovrel.h"

namespace {

const UINT kNotifyMsg = WM_USER + 1;
const int kPort = 10;
// The driver gets its address through SetBuffer; WindowProc prints from it on NOTIFY_FRAME.
STRUCT_CAN_DATA record;

// Stamps the frame with the time of printing. An extended identifier takes eight hex digits, a
// standard one three: 0x123 with bytes 11 AB gives 123#11AB, and a remote frame 0x7FF gives 7FF#R.
void PrintFrame(const STRUCT_CAN_DATA& f) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char text[64];
    int n = snprintf(text, sizeof text, f.Extended ? "%08X#" : "%03X#", f.Id);
    if (f.Remote) snprintf(text + n, sizeof text - n, "R");
    for (int i = 0; i < f.Length && !f.Remote; ++i) n += snprintf(text + n, sizeof text - n, "%02X", f.Data[i]);
    printf("(%lld.%06ld) can0 %s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000, text);
}

// Runs on the window thread, where lParam tells the kind of notification and wParam carries the
// status code.
LRESULT CALLBACK WindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != kNotifyMsg) return DefWindowProcA(wnd, msg, wParam, lParam);
    if (lParam == NOTIFY_FRAME) PrintFrame(record);
    if (lParam == NOTIFY_STATUS) printf("# status event: code %u\n", static_cast<unsigned>(wParam));
    if (lParam == NOTIFY_WRITE_FAILED) printf("# a frame could not be written\n");
    // Without it, output sent to a pipe or file would sit in the buffer and not appear as events
    // arrive.
    fflush(stdout);
    return 0;
}

// Written by the window thread before it sets ready, and read by main after the wait, so the event
// orders the two.
HWND window;
HANDLE ready;

// The notification window runs on a thread of its own, so that the commands
// below, called from the main thread, get their replies while frames arrive.
DWORD WINAPI WindowThread(LPVOID) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "TovrelDemo";
    RegisterClassA(&wc);
    // A message-only window, never shown. It has to be created on this thread, because a window's
    // messages go to the thread that made it.
    window = CreateWindowExA(0, "TovrelDemo", "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
    SetEvent(ready);
    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) DispatchMessageA(&msg);
    return 0;
}

}  // namespace

int main() {
    sim::Simulator adapter(sim::OpenEndpoint());
    adapter.SetVersion('2', '1');
    adapter.SetEcho(true);
    std::string com = "COM" + std::to_string(kPort);
    // Maps the COM name to the simulator's end; this has to come before ComPortInit, which opens
    // the port by number.
    DefineDosDeviceA(0, com.c_str(), adapter.Peer().c_str());
    printf("# simulated adapter on %s, mapped to %s\n", adapter.Peer().c_str(), com.c_str());

    ready = CreateEventA(NULL, TRUE, FALSE, NULL);
    DWORD threadId = 0;
    HANDLE thread = CreateThread(NULL, 0, WindowThread, NULL, 0, &threadId);
    WaitForSingleObject(ready, INFINITE);

    int failures = 0;
    {
        // The inner scope destroys the driver while the window and its thread still exist.
        CTovrel driver;
        // The window and buffer are given before the port opens, so early notifications have
        // somewhere to go.
        driver.SetMessage(&window, kNotifyMsg);
        driver.SetBuffer(&record);
        if (!driver.ComPortInit(kPort, 115200)) {
            fprintf(stderr, "demo: cannot open %s\n", com.c_str());
            return 1;
        }
        int first = 0, second = 0;
        if (driver.GetVersion(&first, &second)) printf("# version %d.%d\n", first, second);
        else ++failures;

        STRUCT_CAN_ENV env{};
        env.Mode = 1;
        env.Param0 = 500000;
        env.Param1 = 0x7FF;
        // A false result adds 1, so failures counts the commands that did not succeed and decides
        // the exit status.
        failures += !driver.WriteEnv(&env);
        STRUCT_CAN_ENV read{};
        if (driver.ReadEnv(&read))
            printf("# configuration: mode %d, extended %d, flags %d%d%d%d, params %u 0x%X 0x%X\n", read.Mode,
                   read.Extended, read.Flag3, read.Flag2, read.Flag1, read.Flag0, read.Param0, read.Param1,
                   read.Param2);
        else ++failures;
        for (int type = 0; type < 3; ++type) {
            int state = -1;
            if (driver.RecvEnv(type, &state)) printf("# state %d: %d\n", type, state);
            else ++failures;
        }
        failures += !driver.Reset();

        // A standard, an extended and a remote frame; their echoes print as 123#11AB,
        // 18FF0001#DEADBEEF and 7FF#R.
        STRUCT_CAN_DATA frames[3] = {{0, 0, 2, 0x123, {0x11, 0xAB}},
                                     {1, 0, 4, 0x18FF0001, {0xDE, 0xAD, 0xBE, 0xEF}},
                                     {0, 1, 0, 0x7FF, {}}};
        for (auto& f : frames) failures += !driver.WriteData(&f);

        adapter.StartStream(5, 50, 0x456);
        adapter.WaitStreamDone(5000);
        adapter.SendStatus(0x08);
        // Gives the last notifications time to reach the window before the port closes.
        Sleep(200);
        driver.ComPortClose();
    }
    // WM_QUIT makes GetMessageA return 0, which ends the thread's loop; waiting for it lets
    // pending output finish before the summary.
    PostThreadMessageA(threadId, WM_QUIT, 0, 0);
    WaitForSingleObject(thread, INFINITE);
    printf("# done: %d command(s) failed\n", failures);
    return failures ? 1 : 0;
}
