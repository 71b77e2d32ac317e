"""The other node, as its own program: python-can on a tovrel adapter.
An ISO-TP transfer on 7E0 is answered with its payload reversed on 7E8;
a request on 600 (one counter byte) with the counter and its complement
on 580; a frame on 7FF ends it. Prints what it did."""

import sys

import can

import isotp_shape

with can.Bus(interface="tovrel", channel=sys.argv[1]) as bus:
    print("ready", flush=True)
    transfers = requests = 0
    while True:
        message = bus.recv(10.0)
        if message is None:
            sys.exit("peer: nothing for 10 s")
        if message.is_error_frame:
            continue
        if message.arbitration_id == 0x7FF:
            break
        if message.arbitration_id == 0x7E0:
            payload = isotp_shape.receive(bus, 0x7E0, 0x7E8, first=message)
            isotp_shape.send(bus, 0x7E8, 0x7E0, payload[::-1])
            transfers += 1
        elif message.arbitration_id == 0x600:
            n = message.data[0]
            bus.send(can.Message(arbitration_id=0x580, data=[n, n ^ 0xFF], is_extended_id=False))
            requests += 1
    print(f"peer: {transfers} transfers, {requests} requests", flush=True)
