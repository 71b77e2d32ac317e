// The driver with its protected members opened up for the tests.
#ifndef TOVREL_TEST_PROBE_H
#define TOVREL_TEST_PROBE_H

#include "tovrel.h"

class Probe : public CTovrel {
public:
    using CTovrel::COMThread;
    using CTovrel::DestroyThread;
    using CTovrel::MakeCheckSum;
    using CTovrel::MakeThread;
    using CTovrel::RecvData;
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

    // Puts a frame content where the worker leaves it and dispatches it.
    void Dispatch(const char* content, int count) {
        for (int i = 0; i < TOVREL_BUFFER_SIZE; ++i) m_RxFrame[i] = i < count ? content[i] : 0;
        m_RxLength = count;
        RecvData();
    }
};

#endif
