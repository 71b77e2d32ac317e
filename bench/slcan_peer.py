#!/usr/bin/python3
"""The event-driven peer of the benchmark: python-can's slcan driver asks a
minimal slcan adapter for its version over a pseudo-terminal, ROUNDS times.
The adapter runs in a child process, so it does not share the interpreter's
lock with the driver. Prints one line, "median p99" of the round trip in
microseconds, or a message and a non-zero exit status.

    /usr/bin/python3 bench/slcan_peer.py [ROUNDS]
"""
import math
import os
import signal
import sys
import time
import tty

try:
    import can
except ImportError as error:
    print(f"python-can is missing ({error}): scripts/install-deps installs python3-can")
    sys.exit(1)


def adapter(fd):
    """Answers "V" with a version and everything else (open, close, bit rate) with CR."""
    pending = b""
    while True:
        data = os.read(fd, 4096)
        if not data:
            return
        pending += data
        while b"\r" in pending:
            line, pending = pending.split(b"\r", 1)
            os.write(fd, b"V1013\r" if line == b"V" else b"\r")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, math.ceil(p * len(ordered)) - 1))]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    child = os.fork()
    if child == 0:
        os.close(slave)
        try:
            adapter(master)
        finally:
            os._exit(0)
    os.close(master)
    try:
        bus = can.Bus(interface="slcan", channel=os.ttyname(slave), sleep_after_open=0)
        try:
            for _ in range(50):  # the answers to open and close, and a warm start
                bus.get_version(1.0)
            times = []
            for _ in range(rounds):
                start = time.perf_counter()
                hw, sw = bus.get_version(1.0)
                times.append((time.perf_counter() - start) * 1e6)
                if hw is None:
                    print("the slcan adapter did not answer a version request within 1 s")
                    return 1
        finally:
            bus.shutdown()
    finally:
        os.kill(child, signal.SIGTERM)
        os.waitpid(child, 0)
        os.close(slave)
    print(f"{percentile(times, 0.5):.1f} {percentile(times, 0.99):.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
