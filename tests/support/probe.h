// The driver with its protected members opened up for the tests.
#ifndef TOVREL_TEST_PROBE_H
#define TOVREL_TEST_PROBE_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "tovrel.h"

// The driver suites run twice: as they stand, in the default polling mode,
// and with TOVREL_TEST_LOW_LATENCY=1 (ctest's "low-latency:" runs), in which
// every Probe selects the low-latency mode when it is made.
inline bool LowLatencyRun() {
    const char* value = getenv("TOVREL_TEST_LOW_LATENCY");
    return value && strcmp(value, "1") == 0;
}

// The mode a Probe is made in: the run's, or one a test needs whatever the
// run (Polling is a plain CTovrel's).
enum class DriverMode { OfTheRun, Polling, LowLatency };

class Probe : public CTovrel {
public:
    explicit Probe(DriverMode mode = DriverMode::OfTheRun) {
        bool low = mode == DriverMode::LowLatency || (mode == DriverMode::OfTheRun && LowLatencyRun());
        if ((low || mode == DriverMode::Polling) && SetLowLatency(low ? 1 : 0) != 1)
            ADD_FAILURE() << "SetLowLatency(" << low << ") failed on a new driver";
    }

    using CTovrel::COMThread;
    using CTovrel::DestroyThread;
    using CTovrel::MakeCheckSum;
    using CTovrel::MakeThread;
    using CTovrel::RecvData;
    using CTovrel::TakeFrame;
    using CTovrel::m_Dcb;
    using CTovrel::m_CommTimeouts;
    using CTovrel::m_hComm;
    using CTovrel::m_hThread;
    using CTovrel::m_osRead;
    using CTovrel::m_osWrite;
    using CTovrel::m_ReplyArrived;
    using CTovrel::m_RxFrame;
    using CTovrel::m_RxLength;
    using CTovrel::m_TxFrame;
    using CTovrel::m_TxLength;
    using CTovrel::m_TxPending;
    using CTovrel::m_pNotifyWnd;
    using CTovrel::m_NotifyMsg;
    using CTovrel::m_pRxData;
    using CTovrel::m_StopThread;

    // Hands a frame content over as the worker does, and so dispatches it.
    void Dispatch(const char* content, int count) { TakeFrame(content, count); }
};

#endif
