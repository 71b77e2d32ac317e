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

Bus.send: tovrel's sends, each acknowledged by tovrel-sim, for half
a second, on an unpaced pty and on a line paced at 115,200 baud, in both
modes. Bus.recv at fixed rates: tovrel-sim --baud B --rate R, three trials
of 0.25 s, the process's CPU time over the frames taken, with the frames'
counters checked for loss.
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


def send_row(name, bus, seconds):
    message = can.Message(arbitration_id=0x123, data=bytes(8), is_extended_id=False)
    count = 0
    wall, cpu = time.perf_counter(), time.process_time()
    while time.perf_counter() - wall < seconds:
        bus.send(message)
        count += 1
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return {"name": name, "calls": count, "rate": count / wall, "cpu_us": 1e6 * cpu / count}


# (frames/s, baud): each rate on a paced line that carries it.
RATES = ((427, 115200), (2000, 1000000), (8400, 3000000))
TRIALS, TRIAL_SECONDS = 3, 0.25


def sim_bus(sim, options, **kwargs):
    """tovrel-sim with options, and a tovrel Bus on its line."""
    process = subprocess.Popen([sim] + options, stdout=subprocess.PIPE, text=True)
    device = process.stdout.readline().split()[-1]
    return process, can.Bus(interface="tovrel", channel=device, **kwargs)


def paced_receive(sim, rate, baud, low_latency):
    """CPU a frame of Bus.recv at a fixed rate: the process's CPU time over
    each trial over the frames it took, the frames' counters checked."""
    # With the line full a version request may find no room: no check.
    process, bus = sim_bus(sim, ["--baud", str(baud), "--rate", str(rate)], low_latency=low_latency, baudrate=baud,
                           check_adapter=False)
    trials, lost, expected = [], 0, None
    try:
        end = time.perf_counter() + 0.2  # the traffic settles
        while time.perf_counter() < end:
            bus.recv(timeout=0.05)
        for _ in range(TRIALS):
            got = 0
            wall, cpu = time.perf_counter(), time.process_time()
            while time.perf_counter() - wall < TRIAL_SECONDS:
                message = bus.recv(timeout=0.05)
                if message is None or message.is_error_frame:
                    continue
                counter = int.from_bytes(message.data[0:4], "little")
                if expected is not None and counter != expected:
                    lost += (counter - expected) & 0xFFFFFFFF
                expected = (counter + 1) & 0xFFFFFFFF
                got += 1
            cpu = time.process_time() - cpu
            trials.append(1e6 * cpu / max(got, 1))
    finally:
        bus.shutdown()
        process.terminate()
        process.wait()
    return sorted(trials)[len(trials) // 2], trials, lost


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
        feeder.stop()

        # Acknowledged sends only: slcan's send writes the line and returns,
        # so it has no figure to set beside these.
        for baud in (0, 115200):
            for low_latency in (False, True):
                options = ["--baud", str(baud)] if baud else []
                process, bus = sim_bus(args.sim, options, low_latency=low_latency, baudrate=baud or 115200)
                try:
                    line = f"line at {baud:,} baud" if baud else "unpaced pty"
                    mode = "low latency" if low_latency else "polling"
                    sends.append(send_row(f"tovrel, {line}, {mode}", bus, 0.5))
                finally:
                    bus.shutdown()
                    process.terminate()
                    process.wait()

        paced = []
        for rate, baud in RATES:
            for low_latency in (False, True):
                paced.append((rate, baud, low_latency) + paced_receive(args.sim, rate, baud, low_latency))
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
    print("| Bus.send, each acknowledged by the adapter | calls | calls/s | CPU per call |")
    print("|---|---|---|---|")
    for row in sends:
        print(f"| {row['name']} | {row['calls']} | {row['rate']:,.0f} | {row['cpu_us']:.1f} us |")
    print()
    print("(a 115,200-baud line carries at most 360 acknowledged 8-byte sends a second: 32 bytes each)")
    print()
    print("| Bus.recv at a fixed rate (tovrel-sim --baud B --rate R) | polling or low latency | CPU per frame, median | trials | lost |")
    print("|---|---|---|---|---|")
    for rate, baud, low_latency, median, trials, lost in paced:
        each = " / ".join(f"{t:.1f}" for t in trials)
        mode = "low latency" if low_latency else "polling"
        print(f"| {rate:,}/s on a line at {baud:,} baud | {mode} | {median:.1f} us | {each} | {lost} |")
    complete = all(row["frames"] == args.frames for row in rows) and all(p[-1] == 0 for p in paced)
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
