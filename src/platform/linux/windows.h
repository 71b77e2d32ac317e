// The subset of the Win32 API that the driver and its hosts use, for Linux.
// Names, types and results follow Win32 so that the same source builds
// against the real <windows.h> with MinGW and against this one here.
// Each group below names the file that implements it; layer.h says which
// files stand on which.
#ifndef TOVREL_LINUX_WINDOWS_H
#define TOVREL_LINUX_WINDOWS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define WINAPI
#define CALLBACK
#define APIENTRY
// The Win32 API is a C API: C hosts include this header as well.
#ifdef __cplusplus
#define WINBASEAPI extern "C" __attribute__((visibility("default")))
#else
#define WINBASEAPI extern __attribute__((visibility("default")))
#endif
// Every function of this subset ends its declaration with TOVREL_W32(Name):
// the library exports it as tovrel_w32_Name, so a host or another library
// that has its own Sleep or ReadFile neither binds to ours nor replaces it.
// Code that includes this header calls it by its Win32 name all the same.
#define TOVREL_W32(name) __asm__("tovrel_w32_" #name)

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int INT;
typedef unsigned int UINT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef WORD ATOM;
typedef char CHAR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;

typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef HANDLE HMENU;
typedef HANDLE HICON;
typedef HANDLE HCURSOR;
typedef HANDLE HBRUSH;

#define TRUE 1
#define FALSE 0
#define INFINITE 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define MAXDWORD 0xFFFFFFFFu

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u
#define MAXIMUM_WAIT_OBJECTS 64
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_GEN_FAILURE 31u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_SEM_TIMEOUT 121u
#define ERROR_INVALID_NAME 123u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
#define ERROR_IO_PENDING 997u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_CLASS_ALREADY_EXISTS 1410u
#define ERROR_CANNOT_FIND_WND_CLASS 1407u
#define ERROR_CLASS_DOES_NOT_EXIST 1411u
#define ERROR_CLASS_HAS_WINDOWS 1412u
#define ERROR_INVALID_THREAD_ID 1444u
#define ERROR_NOT_FOUND 1168u
#define ERROR_NOT_ENOUGH_QUOTA 1816u
#define ERROR_TIMEOUT 1460u

#define ZeroMemory(dest, size) memset((dest), 0, (size))
#define CopyMemory(dest, src, size) memcpy((dest), (src), (size))
#define LOWORD(value) ((WORD)((DWORD_PTR)(value) & 0xFFFF))
#define HIWORD(value) ((WORD)(((DWORD_PTR)(value) >> 16) & 0xFFFF))

// Interlocked operations: inline, as Windows has them as compiler intrinsics,
// and full barriers, as there. Each returns what Win32's returns: the new
// value for Increment and Decrement, the value before for the others.
static inline LONG InterlockedIncrement(LONG volatile* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedDecrement(LONG volatile* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Handles and errors (handles.cpp)
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE h) TOVREL_W32(CloseHandle);
WINBASEAPI DWORD WINAPI GetLastError(void) TOVREL_W32(GetLastError);
WINBASEAPI VOID WINAPI SetLastError(DWORD code) TOVREL_W32(SetLastError);

// Events and waits (waits.cpp)
WINBASEAPI HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name)
    TOVREL_W32(CreateEventA);
WINBASEAPI BOOL WINAPI SetEvent(HANDLE h) TOVREL_W32(SetEvent);
WINBASEAPI BOOL WINAPI ResetEvent(HANDLE h) TOVREL_W32(ResetEvent);
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) TOVREL_W32(WaitForSingleObject);
WINBASEAPI DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms)
    TOVREL_W32(WaitForMultipleObjects);
// Waits for the handles or for input of the kinds in wakeMask (QS_, with the
// messages); a result of WAIT_OBJECT_0 + count means such input waits. As on
// Windows it delivers no message itself: a following PeekMessageA runs the
// messages sent meanwhile.
WINBASEAPI DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms,
                                                  DWORD wakeMask) TOVREL_W32(MsgWaitForMultipleObjects);

// Threads (threads.cpp; what the layer keeps for each thread is in
// thread_state.cpp)
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);
WINBASEAPI HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                                      LPVOID param, DWORD flags, LPDWORD threadId) TOVREL_W32(CreateThread);
WINBASEAPI BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode) TOVREL_W32(GetExitCodeThread);
WINBASEAPI BOOL WINAPI TerminateThread(HANDLE thread, DWORD exitCode) TOVREL_W32(TerminateThread);
WINBASEAPI DWORD WINAPI GetCurrentThreadId(void) TOVREL_W32(GetCurrentThreadId);
WINBASEAPI VOID WINAPI Sleep(DWORD ms) TOVREL_W32(Sleep);

// Time (time.cpp), the multimedia timer with it (mmsystem.h on Windows)
WINBASEAPI DWORD WINAPI GetTickCount(void) TOVREL_W32(GetTickCount);
typedef UINT MMRESULT;
#define TIMERR_NOERROR 0u
WINBASEAPI DWORD WINAPI timeGetTime(void) TOVREL_W32(timeGetTime);
WINBASEAPI MMRESULT WINAPI timeBeginPeriod(UINT period) TOVREL_W32(timeBeginPeriod);
WINBASEAPI MMRESULT WINAPI timeEndPeriod(UINT period) TOVREL_W32(timeEndPeriod);
// Not Win32: lets a test place timeGetTime's reading, for example just before
// the 32-bit wrap. The clock runs on from the given value.
WINBASEAPI VOID WINAPI LinuxSetTimeGetTime(DWORD now) TOVREL_W32(LinuxSetTimeGetTime);

// Serial devices (devices.cpp)
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define DDD_RAW_TARGET_PATH 0x00000001u
#define DDD_REMOVE_DEFINITION 0x00000002u

// Opens a serial device (a tty, or a stream socket standing for one). Fails
// with ERROR_FILE_NOT_FOUND for a name with no device, ERROR_SHARING_VIOLATION
// for a device another handle or process holds, ERROR_ACCESS_DENIED without
// permission, ERROR_INVALID_FUNCTION for what is no tty (/dev/null, a
// directory, a regular file).
WINBASEAPI HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                     DWORD disposition, DWORD flags, HANDLE templateFile) TOVREL_W32(CreateFileA);
// Maps a DOS device name such as "COM7" to a device path such as "/dev/pts/3";
// without a mapping COMn is /dev/ttyS<n-1>.
WINBASEAPI BOOL WINAPI DefineDosDeviceA(DWORD flags, LPCSTR deviceName, LPCSTR targetPath) TOVREL_W32(DefineDosDeviceA);

// Comm settings (comm.cpp)
#define EV_RXCHAR 0x0001u
#define EV_RXFLAG 0x0002u
#define EV_TXEMPTY 0x0004u
#define EV_CTS 0x0008u
#define EV_DSR 0x0010u
#define EV_RLSD 0x0020u
#define EV_BREAK 0x0040u
#define EV_ERR 0x0080u
#define EV_RING 0x0100u

#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

#define CBR_9600 9600u
#define CBR_19200 19200u
#define CBR_38400 38400u
#define CBR_57600 57600u
#define CBR_115200 115200u

#define CE_RXOVER 0x0001u
#define CE_OVERRUN 0x0002u
#define CE_RXPARITY 0x0004u
#define CE_FRAME 0x0008u
#define CE_BREAK 0x0010u

typedef struct _COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

typedef struct _DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
} DCB, *LPDCB;

typedef struct _COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
} COMSTAT, *LPCOMSTAT;

WINBASEAPI BOOL WINAPI SetCommMask(HANDLE file, DWORD mask) TOVREL_W32(SetCommMask);
WINBASEAPI BOOL WINAPI GetCommMask(HANDLE file, LPDWORD mask) TOVREL_W32(GetCommMask);
WINBASEAPI BOOL WINAPI SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) TOVREL_W32(SetupComm);
WINBASEAPI BOOL WINAPI SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) TOVREL_W32(SetCommTimeouts);
WINBASEAPI BOOL WINAPI GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) TOVREL_W32(GetCommTimeouts);
WINBASEAPI BOOL WINAPI GetCommState(HANDLE file, LPDCB dcb) TOVREL_W32(GetCommState);
WINBASEAPI BOOL WINAPI SetCommState(HANDLE file, LPDCB dcb) TOVREL_W32(SetCommState);
WINBASEAPI BOOL WINAPI PurgeComm(HANDLE file, DWORD flags) TOVREL_W32(PurgeComm);
WINBASEAPI BOOL WINAPI ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat) TOVREL_W32(ClearCommError);

// Transfers (transfers.cpp)
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;      // status of the transfer
    ULONG_PTR InternalHigh;  // bytes transferred
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

WINBASEAPI BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ov)
    TOVREL_W32(ReadFile);
WINBASEAPI BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov)
    TOVREL_W32(WriteFile);
WINBASEAPI BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait)
    TOVREL_W32(GetOverlappedResult);
// A pending overlapped transfer sets its event when it completes. It moves
// only while a thread waits on that event or in GetOverlappedResult (see
// transfers.cpp).

// Cancel the transfers pending on the file: CancelIoEx those started with ov
// (all of them for a null ov), from any thread, and fails with ERROR_NOT_FOUND
// when there are none; CancelIo those the calling thread started. Each
// cancelled transfer completes with ERROR_OPERATION_ABORTED.
WINBASEAPI BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED ov) TOVREL_W32(CancelIoEx);
WINBASEAPI BOOL WINAPI CancelIo(HANDLE file) TOVREL_W32(CancelIo);

// Windows and messages
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_SENDMESSAGE 0x0040u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_ALLINPUT 0x04FFu
#define QS_ALLEVENTS 0x04BFu

#define HWND_MESSAGE ((HWND)(intptr_t)-3)

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

typedef struct tagWNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
} WNDCLASSA;

WINBASEAPI HMODULE WINAPI GetModuleHandleA(LPCSTR name) TOVREL_W32(GetModuleHandleA);
WINBASEAPI ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) TOVREL_W32(RegisterClassA);
WINBASEAPI BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE instance) TOVREL_W32(UnregisterClassA);
WINBASEAPI HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                                       int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                                       LPVOID param) TOVREL_W32(CreateWindowExA);
WINBASEAPI BOOL WINAPI DestroyWindow(HWND wnd) TOVREL_W32(DestroyWindow);
WINBASEAPI BOOL WINAPI IsWindow(HWND wnd) TOVREL_W32(IsWindow);
// The thread that owns the window, 0 for no window; the process id goes to
// *processId when that is not null.
WINBASEAPI DWORD WINAPI GetWindowThreadProcessId(HWND wnd, LPDWORD processId) TOVREL_W32(GetWindowThreadProcessId);
WINBASEAPI LRESULT WINAPI DefWindowProcA(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) TOVREL_W32(DefWindowProcA);
WINBASEAPI BOOL WINAPI GetMessageA(LPMSG msg, HWND wnd, UINT filterMin, UINT filterMax) TOVREL_W32(GetMessageA);
WINBASEAPI BOOL WINAPI PeekMessageA(LPMSG msg, HWND wnd, UINT filterMin, UINT filterMax, UINT removeMsg)
    TOVREL_W32(PeekMessageA);
WINBASEAPI BOOL WINAPI TranslateMessage(const MSG* msg) TOVREL_W32(TranslateMessage);
WINBASEAPI LRESULT WINAPI DispatchMessageA(const MSG* msg) TOVREL_W32(DispatchMessageA);
WINBASEAPI BOOL WINAPI PostMessageA(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) TOVREL_W32(PostMessageA);
WINBASEAPI BOOL WINAPI PostThreadMessageA(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam)
    TOVREL_W32(PostThreadMessageA);
WINBASEAPI VOID WINAPI PostQuitMessage(int exitCode) TOVREL_W32(PostQuitMessage);
WINBASEAPI LRESULT WINAPI SendMessageA(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) TOVREL_W32(SendMessageA);
// True while the calling thread runs a message that another thread sent,
// also once it has replied to it.
WINBASEAPI BOOL WINAPI InSendMessage(void) TOVREL_W32(InSendMessage);
// Releases the sender of that message with the result given; the procedure
// runs on, and its own result then goes nowhere. FALSE when there is no such
// sender to release (none, or replied to already).
WINBASEAPI BOOL WINAPI ReplyMessage(LRESULT result) TOVREL_W32(ReplyMessage);

#endif
