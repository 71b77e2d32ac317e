"""ISO-TP's shape, enough for the tests: a single frame, or a first frame,
flow control from the receiver (a block of BLOCK frames at a time) and
consecutive frames with their sequence numbers. Used by the tests and by
node_peer.py on the other node."""

import can

BLOCK = 4


def _frame(id_, data):
    return can.Message(arbitration_id=id_, data=bytes(data), is_extended_id=False)


def _next(bus, id_, timeout):
    while True:
        message = bus.recv(timeout)
        if message is None:
            raise TimeoutError(f"nothing on {id_:03X} within {timeout} s")
        if message.arbitration_id == id_ and not message.is_error_frame:
            return message


def send(bus, tx, rx, payload, timeout=5.0):
    if len(payload) <= 7:
        bus.send(_frame(tx, bytes([len(payload)]) + payload))
        return
    bus.send(_frame(tx, bytes([0x10 | len(payload) >> 8, len(payload) & 0xFF]) + payload[:6]))
    rest, sequence = payload[6:], 1
    while rest:
        control = _next(bus, rx, timeout).data
        assert control[0] == 0x30, f"expected flow control, got {bytes(control).hex()}"
        block = control[1] or len(rest)
        for _ in range(block):
            if not rest:
                break
            bus.send(_frame(tx, bytes([0x20 | sequence]) + rest[:7]))
            rest, sequence = rest[7:], (sequence + 1) % 16


def receive(bus, rx, tx, timeout=5.0, first=None):
    """The payload of one transfer on rx; first: its first frame, if already read."""
    data = bytes((first or _next(bus, rx, timeout)).data)
    if data[0] >> 4 == 0:
        return data[1 : 1 + data[0]]
    assert data[0] >> 4 == 1, f"expected a first frame, got {data.hex()}"
    size = (data[0] & 0x0F) << 8 | data[1]
    payload, sequence = bytearray(data[2:]), 1
    while len(payload) < size:
        bus.send(_frame(tx, [0x30, BLOCK, 0]))
        for _ in range(BLOCK):
            if len(payload) >= size:
                break
            frame = bytes(_next(bus, rx, timeout).data)
            assert frame[0] == 0x20 | sequence, f"consecutive frame {sequence} expected, got {frame.hex()}"
            payload += frame[1:]
            sequence = (sequence + 1) % 16
    return bytes(payload[:size])
