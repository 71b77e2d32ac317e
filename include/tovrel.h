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

#include "tovrel_records.h"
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

// The records of the bus statistics, defined in tovrelc.h.
struct tovrel_bus_stats;
struct tovrel_id_stats;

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

    // The commands below, SendData and ReadData may be called from several
    // threads at once: they take turns in the order they came, so each waits
    // at most for the ones ahead of it (each bounded by its time-out) and
    // gets its own reply. A host that pairs SendData and ReadData itself on
    // several threads keeps the pair together itself: another thread's
    // command may come between the two.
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
    // has work for it, a command writes its request and takes its reply on
    // the calling thread while the worker waits, and ReadData wakes as soon
    // as its reply is copied aside: no 1 ms steps, and an idle adapter costs
    // no wake-ups. With 0 (the
    // default) the worker polls every millisecond. Frames, notifications,
    // replies and time-outs are the same in both. Returns 1; 0 while the port
    // is open (the mode stays as it was) or when its events cannot be made.
    int SetLowLatency(int on);

    // The bus as this object received it over a sliding window: every CAN
    // frame the adapter reported, delivered or not, with the load at bitrate
    // (1000..10000000), frames a second, and per identifier its rate and
    // intervals, in the records of tovrelc.h as tovrel_get_bus_stats fills
    // them; the counters hold the driver's own drops (checksum, overlong,
    // purge for a line that fell behind, close), the rest 0. *count (may be
    // null) gets the records written to ids (capacity of them; ids may be
    // null with capacity 0). Returns 1; 0 for an argument out of its range,
    // without memory for the window's copy, or when the window holds more
    // identifiers than capacity (stats and the records that fit are written,
    // and stats->identifiers says how many to make room for). Any thread.
    int GetBusStats(unsigned long bitrate, tovrel_bus_stats* stats, tovrel_id_stats* ids, unsigned int capacity,
                    unsigned int* count);
    // The window, 10..60000 ms (1000 unless set); setting it starts the
    // figures afresh, as ComPortInit does. Returns 1; 0 out of that range.
    int SetBusWindow(int windowMs);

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

    // Everything else the implementation keeps (the gate, the reply aside,
    // the counters, the low-latency events, ...): defined inside the library
    // (src/core/state.h), so that internal work leaves the object's size and
    // layout as hosts compiled them. Hosts see only the name.
    struct State;

private:
    State* m_pState;
};

#endif
