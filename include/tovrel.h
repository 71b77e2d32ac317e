// Driver for a CAN bus adapter on a serial (COM) port.
//
// One CTovrel object per adapter. The host registers its notification window
// and receive record, opens the port with ComPortInit, then calls the
// synchronous commands. Received CAN frames and status events arrive as
// window messages (message number from SetMessage, kind in lParam).
#ifndef TOVREL_H
#define TOVREL_H

#include <windows.h>

#include <atomic>

#include "tovrel_version.h"

#if defined(_WIN32)
#  if defined(TOVREL_BUILD)
#    define TOVREL_API __declspec(dllexport)
#  else
#    define TOVREL_API __declspec(dllimport)
#  endif
#else
#  define TOVREL_API __attribute__((visibility("default")))
#endif

#define TOVREL_BUFFER_SIZE 12800

// lParam of a notification; wParam carries its detail.
#define NOTIFY_FRAME        0  // wParam 0: the receive record holds a new CAN frame
#define NOTIFY_STATUS       1  // wParam 0..4: status code reported by the adapter
#define NOTIFY_WRITE_FAILED 2  // wParam 0: the pending frame could not be written

// One CAN frame, to transmit or as received.
struct STRUCT_CAN_DATA {
    int Extended;           // 0: standard identifier (4 hex digits), 1: extended (8)
    int Remote;             // remote-request attribute, 0 or 1
    int Length;             // data bytes, 0..8
    unsigned int Id;
    unsigned char Data[8];
};

// The adapter's configuration.
struct STRUCT_CAN_ENV {
    unsigned char Mode;     // 0..3
    int Extended;           // 0 or 1
    int Flag3;
    int Flag2;
    int Flag1;
    int Flag0;
    unsigned int Param0;    // always 8 hex digits on the wire
    unsigned int Param1;    // 4 or 8 digits, by Mode and Extended
    unsigned int Param2;
};

class TOVREL_API CTovrel {
public:
    CTovrel();
    // Closes the port and ends the worker; no notification is sent once it
    // has begun. May be called from any thread, also from inside a handler of
    // this object's notification: the worker is released from that
    // notification and waited for, with messages sent to this thread running
    // meanwhile. Returns within a few hundred milliseconds (usually a few;
    // from inside a handler some 50), plus the time a handler that runs at
    // that moment on another thread takes to return.
    ~CTovrel();
    // Copying would hand the port, its events and the worker to two owners.
    CTovrel(const CTovrel&) = delete;
    CTovrel& operator=(const CTovrel&) = delete;

    void SetMessage(HWND* pNotifyWnd, unsigned int notifyMsg);
    void SetBuffer(STRUCT_CAN_DATA* pRxData);

    int ComPortInit(int port, int baudRate);
    int ComPortIsOpened();
    // Once it returns, the receive record is no longer written and no
    // notification follows for anything read before: frames read but not yet
    // dispatched are dropped. Called inside a handler of this object's
    // notification, that notification is the last one. The same bound as the
    // destructor's applies (also to ComPortInit, which closes first, and
    // ComPortPurge).
    void ComPortClose();
    void ComPortPurge();
    // The OS error code (GetLastError) of the first port call of the worker
    // that failed since ComPortInit, 0 while the line works: a device that is
    // gone (an unplugged USB adapter, a hung-up tty) fails every call from then
    // on, and the worker idles without a notification. A purge's abort is no
    // failure.
    unsigned long ComPortError();

    int SendData(char* payload);
    int ReadData(char* reply, int timeoutMs);

    // WriteEnv sends nothing and returns 0 for a width none or a short-width
    // Param1/Param2 above 0xFFFF, WriteData for a standard Id above 0xFFFF:
    // the value would not fit its 4 digits and run into the next field.
    int WriteEnv(STRUCT_CAN_ENV* env);
    int ReadEnv(STRUCT_CAN_ENV* env);
    int RecvEnv(int type, int* state);
    int Reset();
    int WriteData(STRUCT_CAN_DATA* pData);
    int GetVersion(int* first, int* second);

    // Chooses how the worker and the commands wait, before ComPortInit. With
    // 1 (low latency) the worker sleeps until the line has a byte or the host
    // has work for it, and a command wakes as soon as its reply is copied
    // aside: no 1 ms steps, and an idle adapter costs no wake-ups. With 0 (the
    // default) the worker polls every millisecond. Frames, notifications,
    // replies and time-outs are the same in both. Returns 1; 0 while the port
    // is open (the mode stays as it was) or when its events cannot be made.
    int SetLowLatency(int on);

protected:
    unsigned long WriteToPort(unsigned char* data, unsigned long count);
    unsigned long ReadFromPort(unsigned char* buffer);
    int MakeCheckSum(char* payload);
    int MakeThread();
    // Asks the worker to end and waits for it: a slow worker is waited for (up
    // to a minute), and only one held for 2 s inside one notification whose
    // handler does not return is ended by force. Returns 1; m_hThread is 0
    // once the worker has ended.
    int DestroyThread();
    static unsigned int COMThread(void* param);
    void RecvData();
    // One frame content from the assembler into m_RxFrame, then RecvData.
    void TakeFrame(const char* content, int count);

    HANDLE m_hComm;
    OVERLAPPED m_osWrite;
    OVERLAPPED m_osRead;
    COMMTIMEOUTS m_CommTimeouts;
    DCB m_Dcb;
    HANDLE m_hThread;
    char m_RxFrame[TOVREL_BUFFER_SIZE];
    int m_RxLength;
    char m_TxFrame[TOVREL_BUFFER_SIZE];
    int m_TxLength;
    std::atomic<int> m_StopThread;
    // 0: the slot is the host's; 1: a frame is queued; 2: the worker is
    // copying it out (the host waits that moment out before rewriting it).
    std::atomic<int> m_TxPending;
    // The notification target and the receive record may be changed by the
    // host while the worker runs, so they are atomic too.
    std::atomic<HWND*> m_pNotifyWnd;
    std::atomic<UINT> m_NotifyMsg;
    std::atomic<int> m_ReplyArrived;
    std::atomic<STRUCT_CAN_DATA*> m_pRxData;

private:
    static DWORD WINAPI ThreadStart(LPVOID param);
    // The steps of one pass of the worker, in order; WorkerState is the
    // worker's own storage (worker.cpp).
    struct WorkerState;
    void PumpMessage();
    void Receive(WorkerState& w);
    void Transmit(WorkerState& w);
    bool Delivering() const;
    bool EnterPort();
    void LeavePort();
    bool ShutPort(DWORD ms);
    void CancelTransfers();
    bool WaitWorker(HANDLE thread, DWORD ms);
    void ForgetWorker();
    void ReleaseSender();
    void TakeRequest(char* frame, int* length);
    bool ReplyReady(bool queued);
    int Exchange(const char* payload, char* reply);
    void Notify(WPARAM detail, LPARAM kind);
    unsigned long FinishTransfer(OVERLAPPED* ov, BOOL started, DWORD done, unsigned cancels);
    void NoteLineError(DWORD error);

protected:
    // The reply aside: dispatch copies a reply here while m_ReplyArrived is 0
    // and then sets it; from then on it is the host's until the flag is cleared,
    // so later frames cannot replace or tear it.
    char m_Reply[TOVREL_BUFFER_SIZE];
    int m_ReplyLength;

private:
    // Set by SendData, taken by the ReadData that follows: the worker clears the
    // reply flag itself when it takes the request, so that wait must not.
    bool m_RequestQueued;

    // For the C interface (src/capi), which reaches these through its one
    // friend: a receiver that takes every notification on the worker in place
    // of the window message, set before the worker starts, and is told once
    // (kind HookLineLost) when a port call first fails; counters of the
    // frames the worker dropped (by checksum, overlong, with the line behind,
    // at a close), written by the worker alone and only ever increased
    // (readers take differences); whether the last ReadData ended by
    // time-out rather than on a bad frame.
    friend struct TovrelAccess;
    typedef void (*ReceiveHook)(void* user, LPARAM kind, WPARAM detail);
    static const LPARAM HookLineLost = 3;
    int OpenDevice(const char* name, int baudRate);
    void CountBehind(const unsigned char* bytes, unsigned long n);
    ReceiveHook m_ReceiveHook;
    void* m_pReceiveUser;
    std::atomic<unsigned long long> m_DroppedChecksum;
    std::atomic<unsigned long long> m_DroppedOverlong;
    std::atomic<unsigned long long> m_DroppedBehind;
    std::atomic<unsigned long long> m_DroppedClosing;
    bool m_WaitTimedOut;

    // The port gate: the worker uses the port, and dispatches what it read,
    // only between EnterPort and LeavePort; ComPortClose/ComPortInit shut it
    // and change the handle and the overlapped records only once the worker
    // is out, so nothing read before a close is delivered after it.
    std::atomic<int> m_PortOpen;
    std::atomic<int> m_WorkerInPort;
    // Counts the purges and closes that want the worker's transfer ended: a
    // transfer started after the count changed is cancelled by the worker
    // itself (CancelIo), one started before by the host (CancelIoEx).
    std::atomic<unsigned> m_Cancels;
    // The window the worker is sending a notification to, null otherwise,
    // and when that send began: a close or delete inside that notification's
    // handler releases the worker with ReplyMessage rather than wait for it.
    std::atomic<HWND> m_SendingTo;
    std::atomic<DWORD> m_SendStart;
    // Raised by one as a notification's handler is entered and again as it
    // returns (odd: in a handler); written by the worker alone.
    std::atomic<unsigned> m_Notifying;

    // The low-latency mode: set only while the port is closed, read by the
    // worker at every pass. m_hWake (auto-reset) wakes the worker; SendData,
    // ComPortInit, the close and the destructor set it. m_osWait is the
    // worker's one-byte read that ends when the line has a byte, used only
    // inside the gate. m_hReplyEvent (auto-reset) wakes ReadData once dispatch
    // has copied a reply aside. The events live until the destructor.
    std::atomic<int> m_LowLatency;
    HANDLE m_hWake;
    HANDLE m_hReplyEvent;
    OVERLAPPED m_osWait;
    bool WaitForWork(unsigned char* byte, char* tx, unsigned* cancels);
    bool m_TimerPeriod;

    // The first failure of a port call on the worker (NoteLineError), cleared
    // by ComPortInit.
    std::atomic<DWORD> m_LineError{0};

    // Why the last open failed, for the C interface: the step that failed
    // and the GetLastError of its call.
    enum OpenStep { OpenedFine, EventsFailed, CreateFailed, MaskFailed, SetupFailed, WorkerFailed };
    OpenStep m_OpenStep = OpenedFine;
    DWORD m_OpenError = 0;
    int OpenFailed(OpenStep step);
};

#endif
