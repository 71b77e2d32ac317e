// The records a host exchanges with the driver, and the notification kinds.
// Plain C layout and no operating-system types: the protocol code and hosts
// of any platform include this alone.
#ifndef TOVREL_RECORDS_H
#define TOVREL_RECORDS_H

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

#endif
