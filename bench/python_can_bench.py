"""python-can with the tovrel interface beside python-can's own slcan
interface, each on a pseudo-terminal fed the same traffic, in one run.

Run by scripts/bench-python. Each receive row: a feeder process writes a
burst of frames (three identifiers in turn, 8 data bytes each) into the line
as fast as the line takes them, and Bus.recv takes them; frames per second
is the burst over the time from the feeder's start to the last frame
received, CPU per frame this process's CPU time (the driver's worker
thread included) over the same span. The tovrel burst is a recording of
tovrel-sim's own output, replayed byte for byte; the slcan burst is the same
frames in slcan's text form.
"""

import argparse
import os
import select
import subprocess
import sys
import time
import tty

import can

IDS = (0x100, 0x2A5, 0x18FF0001)

# A separate process, so that its CPU time is not counted: makes a
# pseudo-terminal, prints its name, waits for a line on stdin, then writes
# the burst and drains what the host writes. It keeps only the master: the
# library refuses a tty that another program holds open. Once the host has
# closed the tty the master reads fail; then it waits for its stop.
FEEDER = r"""
import os, select, sys, tty
burst = open(sys.argv[1], "rb").read()
master, slave = os.openpty()
tty.setraw(slave)
name = os.ttyname(slave)
os.close(slave)
print(name, flush=True)
sys.stdin.readline()
view = memoryview(burst)
while True:
    readable, writable, _ = select.select([master, 0], [master] if view else [], [], 1.0)
    if 0 in readable:
        break
    if master in readable:
        try:
            os.read(master, 65536)
        except OSError:
            sys.stdin.readline()
            break
    if view and master in writable:
        view = view[os.write(master, view[:65536]):]
"""


def record_tovrel_burst(sim, frames):
    """tovrel-sim's output for `frames` frames, cut at frame ends."""
    process = subprocess.Popen([sim, "--rate", "200000"], stdout=subprocess.PIPE, text=True)
    try:
        device = process.stdout.readline().split()[-1]
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        data = bytearray()
        while data.count(b"\r") < frames + 1:
            if select.select([fd], [], [], 5.0)[0]:
                data += os.read(fd, 65536)
            else:
                raise RuntimeError("tovrel-sim sent nothing")
        os.close(fd)
    finally:
        process.terminate()
        process.wait()
    start = data.index(b"\r") + 1  # the first frame may have begun before we listened
    end = start
    for _ in range(frames):
        end = data.index(b"\r", end) + 1
    return bytes(data[start:end])


def slcan_burst(frames):
    lines = []
    for n in range(frames):
        ident = IDS[n % 3]
        payload = (n & 0xFFFFFFFF).to_bytes(4, "little") * 2
        text = f"T{ident:08X}8" if ident > 0x7FF else f"t{ident:03X}8"
        lines.append(text + payload.hex().upper() + "\r")
    return "".join(lines).encode("ascii")


class Feeder:
    def __init__(self, burst_path):
        self.process = subprocess.Popen(
            [sys.executable, "-c", FEEDER, burst_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        self.device = self.process.stdout.readline().strip()

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def stop(self):
        try:
            self.process.stdin.write("stop\n")
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        self.process.wait(timeout=10)


def receive_row(name, bus, feeder, frames):
    feeder.go()
    wall, cpu = time.perf_counter(), time.process_time()
    got = 0
    while got < frames:
        message = bus.recv(timeout=5.0)
        if message is None:
            break
        if not message.is_error_frame:
            got += 1
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return {"name": name, "frames": got, "fps": got / wall, "cpu_us": 1e6 * cpu / max(got, 1)}


def send_row(name, bus, count):
    message = can.Message(arbitration_id=0x123, data=bytes(8), is_extended_id=False)
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(count):
        bus.send(message)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return {"name": name, "calls": count, "rate": count / wall, "cpu_us": 1e6 * cpu / count}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="path of tovrel-sim")
    parser.add_argument("--frames", type=int, default=20000)
    parser.add_argument("--work", default="/tmp", help="folder for the recorded bursts")
    args = parser.parse_args()

    tovrel_path = os.path.join(args.work, f"tovrel-burst-{os.getpid()}.bin")
    slcan_path = os.path.join(args.work, f"slcan-burst-{os.getpid()}.bin")
    with open(tovrel_path, "wb") as f:
        f.write(record_tovrel_burst(args.sim, args.frames))
    with open(slcan_path, "wb") as f:
        f.write(slcan_burst(args.frames))

    rows, sends = [], []
    try:
        feeder = Feeder(tovrel_path)
        # The feeder only plays its burst: it answers no version request.
        with can.Bus(interface="tovrel", channel=feeder.device, queue_size=1 << 20, check_adapter=False) as bus:
            rows.append(receive_row("tovrel", bus, feeder, args.frames))
            rows[-1]["dropped"] = sum(v for k, v in bus.stats().items() if k.startswith("dropped"))
        feeder.stop()

        feeder = Feeder(slcan_path)
        with can.Bus(interface="slcan", channel=feeder.device, sleep_after_open=0) as bus:
            rows.append(receive_row("slcan", bus, feeder, args.frames))
            sends.append(send_row("slcan (no acknowledgement awaited)", bus, 5000))
        feeder.stop()

        sim = subprocess.Popen([args.sim, "--echo"], stdout=subprocess.PIPE, text=True)
        try:
            device = sim.stdout.readline().split()[-1]
            with can.Bus(interface="tovrel", channel=device) as bus:
                sends.insert(0, send_row("tovrel (each acknowledged by the adapter)", bus, 500))
        finally:
            sim.terminate()
            sim.wait()
    finally:
        os.unlink(tovrel_path)
        os.unlink(slcan_path)

    print(f"python-can {can.__version__}, {sys.executable} {sys.version.split()[0]}, burst of {args.frames} frames")
    print()
    print("| Bus.recv, burst on a pty | frames received | frames/s | CPU per frame |")
    print("|---|---|---|---|")
    for row in rows:
        print(f"| {row['name']} | {row['frames']} | {row['fps']:,.0f} | {row['cpu_us']:.1f} us |")
    tovrel_row, slcan_row = rows
    print()
    print(
        f"tovrel/slcan: {tovrel_row['fps'] / slcan_row['fps']:.1f} x the frames per second, "
        f"{tovrel_row['cpu_us'] / slcan_row['cpu_us']:.3f} x the CPU per frame; "
        f"tovrel dropped {tovrel_row['dropped']}"
    )
    print()
    print("| Bus.send | calls | calls/s | CPU per call |")
    print("|---|---|---|---|")
    for row in sends:
        print(f"| {row['name']} | {row['calls']} | {row['rate']:,.0f} | {row['cpu_us']:.1f} us |")
    complete = all(row["frames"] == args.frames for row in rows)
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
