"""Two python-can socketcand clients of tovrel serve, one of them stalled.

Run by serve_linux_test with Debian's /usr/bin/python3 (python3-can):
    serve_python.py PORT COUNT
It opens clients a and b, prints "ready" and waits for the test to start a
stream of COUNT frames on identifier 100 whose first four data bytes count
up from 0. b takes one frame and stops reading; a must get every frame of
the stream. Then both send a frame (0A1, 0B1): a must get b's once, from the
server (the adapter echoes, and its echoes go to nobody), and not its own.
The last line says what a got; the exit status is 0 when nothing was missing
and nothing came twice.
"""
import collections
import socket
import sys
import time

import can

port, count = int(sys.argv[1]), int(sys.argv[2])


def bus():
    return can.Bus(interface="socketcand", channel="can0", host="127.0.0.1", port=port)


a, b = bus(), bus()
# b's own buffer is kept small, so that the server's limit is what fills.
b._SocketCanDaemonBus__socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
print("ready", flush=True)

deadline = time.monotonic() + 60  # generous: a loaded machine is slow, not wrong
while time.monotonic() < deadline:
    m = b.recv(1)
    if m is not None and m.arbitration_id == 0x100:
        print("b first", int.from_bytes(m.data[0:4], "little"), flush=True)
        break
else:
    print("b got no frame of the stream")
    sys.exit(1)

seen, others = set(), collections.Counter()
deadline = time.monotonic() + 200


def take():
    m = a.recv(1)
    if m is None:
        return
    if m.arbitration_id == 0x100 and len(m.data) == 8:
        seen.add(int.from_bytes(m.data[0:4], "little"))
    else:
        others[(m.arbitration_id, bytes(m.data).hex())] += 1


while time.monotonic() < deadline and len(seen) < count:
    take()
# The frames go once the stream has passed: the driver waits a fixed second
# for the adapter's answer, and behind a flood a loaded machine answers later.
# b's queue is still full, as it still does not read.
a.send(can.Message(arbitration_id=0x0A1, data=[0xA1, 0x05], is_extended_id=False))
b.send(can.Message(arbitration_id=0x0B1, data=[0xB1], is_extended_id=False))
print("sent", flush=True)
# b's frame from the server means the server has counted it as b's.
want = {(0x0B1, "b1"): 1}
while time.monotonic() < deadline and any(others[k] < n for k, n in want.items()):
    take()
# Time for a second copy, or a's own, to come.
settle = time.monotonic() + 0.5
while time.monotonic() < settle:
    take()
missing = sorted(set(range(count)) - seen)
print(f"a: {len(seen)} of {count} stream frames, missing {len(missing)}: {missing[:3]}..{missing[-3:]}, "
      f"others {sorted((hex(i), d, n) for (i, d), n in others.items())}", flush=True)
a.shutdown()
b.shutdown()
sys.exit(0 if not missing and dict(others) == want else 1)
