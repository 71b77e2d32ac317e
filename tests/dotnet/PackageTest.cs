// The Tovrel NuGet package's assembly against the simulated adapter, as a
// host that restored the package uses it (scripts/check-package):
//     mono PackageTest.exe PATH-OF-tovrel-sim
// Every command, frames through the queue and through the event, the errors
// with the library's text, a lost line, close and Dispose. Prints
// "dotnet: N passed, M failed" last.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using Tovrel;

static class PackageTest {
    static int passed, failed;

    static void Expect(bool ok, string what) {
        if (ok) passed++; else failed++;
        Console.WriteLine("dotnet: {0} {1}", ok ? "ok" : "FAILED", what);
    }

    static void Throws(Action call, ResultCode code, string text, string what) {
        try {
            call();
            Expect(false, what + ": no exception");
        } catch (TovrelException e) {
            Expect(e.Code == code && e.Message.Contains(text), what + ": " + e.Code + ": " + e.Message);
        }
    }

    // A simulated adapter of its own, looping transmitted frames back.
    sealed class Sim : IDisposable {
        readonly Process process;
        readonly StringBuilder output = new StringBuilder();
        public readonly string Tty;

        public Sim(string path, string options = "") {
            var info = new ProcessStartInfo(path, "--echo --seconds 120 " + options) {
                UseShellExecute = false, RedirectStandardOutput = true, RedirectStandardError = true,
            };
            process = Process.Start(info);
            process.ErrorDataReceived += (s, e) => {};
            process.BeginErrorReadLine();
            var started = new ManualResetEvent(false);
            string tty = null;
            process.OutputDataReceived += (s, e) => {
                const string mark = "tovrel-sim: adapter on ";
                if (e.Data != null && e.Data.StartsWith(mark)) { tty = e.Data.Substring(mark.Length); started.Set(); }
                if (e.Data != null) lock (output) output.AppendLine(e.Data);
            };
            process.BeginOutputReadLine();
            if (!started.WaitOne(10000)) throw new Exception("tovrel-sim did not start");
            Tty = tty;
        }

        public void Dispose() {
            if (!process.HasExited) process.Kill();
            process.WaitForExit(10000);
        }

        // Ends it as Ctrl-C does, and gives what its paced bus carried, as it counts
        // it itself: the frames and their bit times.
        public ulong[] BusCount() {
            Process.Start("kill", "-TERM " + process.Id).WaitForExit(10000);
            if (!process.WaitForExit(10000)) throw new Exception("tovrel-sim did not end");
            process.WaitForExit();  // and its output is read
            string said;
            lock (output) said = output.ToString();
            var count = Regex.Match(said, @"the bus carried (\d+) frames, (\d+) bit times");
            if (!count.Success) throw new Exception("tovrel-sim printed no count of its bus: " + said);
            return new[] { ulong.Parse(count.Groups[1].Value), ulong.Parse(count.Groups[2].Value) };
        }
    }

    // Another program holding a line open, as a terminal program left on the port does.
    sealed class Holder : IDisposable {
        readonly Process process;
        public int Pid { get { return process.Id; } }

        public Holder(string tty) {
            var info = new ProcessStartInfo("/bin/sh", "-c 'exec 3<>\"$0\" && echo held && exec sleep 120' " + tty) {
                UseShellExecute = false, RedirectStandardOutput = true,
            };
            process = Process.Start(info);
            var said = process.StandardOutput.ReadLineAsync();
            if (!said.Wait(10000) || said.Result != "held") throw new Exception("the holder could not open " + tty);
        }

        public void Dispose() {
            if (!process.HasExited) process.Kill();
            process.WaitForExit(10000);
        }
    }

    static int Main(string[] args) {
        string simPath = args[0];
        Expect(Library.Version.Split('.').Length == 3, "library version " + Library.Version);

        // A line another program holds is refused, the program named; free again once it has gone.
        using (var sim = new Sim(simPath)) {
            var holder = new Holder(sim.Tty);
            try {
                new Adapter(sim.Tty).Dispose();
                Expect(false, "a held line: no exception");
            } catch (TovrelException e) {
                Expect(e.Code == ResultCode.PortBusy && e.Message.Contains("the port is in use: held by ")
                       && e.Message.Contains(" (pid " + holder.Pid + ") (system error 32)"), "a held line: " + e.Message);
            }
            holder.Dispose();
            using (var adapter = new Adapter(sim.Tty)) Expect(adapter.IsOpen, "the line opens once its holder has gone");
        }

        using (var sim = new Sim(simPath))
        using (var adapter = new Adapter(sim.Tty)) {
            Expect(adapter.IsOpen, "open " + sim.Tty);
            Expect(adapter.AdapterVersion() == new Version(1, 0), "adapter version");
            adapter.CheckAdapter();  // throws unless an adapter answered
            adapter.Reset();
            Expect(new[] { 0, 1, 2 }.Select(adapter.ReadState).All(s => s == 0 || s == 1), "read_state 0..2");
            var config = new Config { Mode = 2, Flag0 = 1, Flag3 = 1, Param0 = 500000, Param1 = 0x18FF0001, Param2 = 0x1FFFFFFF };
            adapter.WriteConfig(config);
            var back = adapter.ReadConfig();
            Expect(back.Mode == 2 && back.Flag0 == 1 && back.Flag3 == 1 && back.Flag1 == 0 && back.Param0 == 500000
                   && back.Param1 == 0x18FF0001 && back.Param2 == 0x1FFFFFFF, "configuration round trip");
            adapter.SendRequest("R");
            Expect(adapter.ReadReply(1000) == "R", "raw request and reply");

            // Queue mode, the default: frames come back in order.
            adapter.WriteFrame(new Frame(0x123, new byte[] { 0x11, 0xAB }));
            adapter.WriteFrame(new Frame(0x18FF0001, new byte[] { 1, 2, 3, 4, 5, 6, 7, 8 }, extended: true, remote: false));
            adapter.WriteFrame(new Frame(0x7FF, null, remote: true));
            var got = new Frame[3];
            for (int i = 0; i < got.Length; i++) {
                Message m;
                bool any = adapter.TryReceive(out m, 3000);
                while (any && m.Kind != MessageKind.Frame) any = adapter.TryReceive(out m, 3000);
                got[i] = m.Frame;
            }
            Expect(got[0].Id == 0x123 && got[0].Extended == 0 && got[0].Data.SequenceEqual(new byte[] { 0x11, 0xAB }), "frame 1: " + got[0]);
            Expect(got[1].Id == 0x18FF0001 && got[1].Extended == 1 && got[1].Data.SequenceEqual(new byte[] { 1, 2, 3, 4, 5, 6, 7, 8 }),
                   "frame 2: " + got[1]);
            Expect(got[2].Id == 0x7FF && got[2].Remote == 1 && got[2].Length == 0, "frame 3: " + got[2]);
            Message none;
            Expect(!adapter.TryReceive(out none, 50), "an empty queue gives false");
            adapter.Purge();
            var stats = adapter.GetStats();
            Expect(stats.FramesDelivered == 3 && stats.CommandTimeouts == 0, "stats after the queue: " + stats.FramesDelivered);
            adapter.ResetStats();
            Expect(adapter.GetStats().FramesDelivered == 0, "reset_stats");

            // Own frames back: the frame as sent, delivered before the write returns, then the echo.
            adapter.SetReceiveOwn(true);
            adapter.WriteFrame(new Frame(0x124, new byte[] { 7 }));
            Message own, echo;
            Expect(adapter.TryReceive(out own, 0) && own.Kind == MessageKind.Sent && own.Frame.Id == 0x124
                   && adapter.TryReceive(out echo, 3000) && echo.Kind == MessageKind.Frame && echo.Frame.Id == 0x124,
                   "own frame back as sent, then its echo: " + own.Kind);
            adapter.SetReceiveOwn(false);

            // Failures carry the library's text.
            Throws(() => adapter.UseEvents(), ResultCode.IsOpen, Library.ErrorText((int)ResultCode.IsOpen), "a mode change while open");
            Throws(() => adapter.ReadState(3), ResultCode.Argument, "type 3 is out of its range", "read_state 3");
            // A frame is extended only when asked: 0x800 without it is refused, not sent as extended.
            Throws(() => adapter.WriteFrame(new Frame(0x800, new byte[] { 1 })), ResultCode.IdRange,
                   "frame id 0x800 is out of its range: a standard id is 0..0x7FF", "a standard id above 0x7FF");

            // Event mode, after a close and a reopen in low-latency mode.
            adapter.Close();
            Expect(!adapter.IsOpen, "close");
            Throws(() => adapter.Reset(), ResultCode.NotOpen, "not open", "a command while closed");
            var frames = 0;
            var seenOn = -1;
            var arrived = new ManualResetEvent(false);
            adapter.UseEvents();
            adapter.MessageReceived += (s, e) => {
                if (e.Message.Kind != MessageKind.Frame) return;
                seenOn = Thread.CurrentThread.ManagedThreadId;
                if (Interlocked.Increment(ref frames) == 2) arrived.Set();
            };
            adapter.MessageReceived += (s, e) => { throw new InvalidOperationException("a handler that throws"); };
            adapter.SetLowLatency(true);
            adapter.Open(sim.Tty);
            adapter.WriteFrame(new Frame(0x321, new byte[] { 9 }));
            adapter.WriteFrame(new Frame(0x322, new byte[] { 8 }));
            Expect(arrived.WaitOne(3000), "two frames through MessageReceived");
            Expect(seenOn != Thread.CurrentThread.ManagedThreadId, "raised on the worker thread");
            Expect(adapter.HandlerException is InvalidOperationException, "a handler's exception is kept");
            Throws(() => adapter.TryReceive(out none, 0), ResultCode.WrongMode, Library.ErrorText((int)ResultCode.WrongMode),
                   "receive in event mode");
            adapter.Close();
            int after = Volatile.Read(ref frames);
            Thread.Sleep(100);
            Expect(Volatile.Read(ref frames) == after, "no event after close");
            adapter.UseQueue(16);
            adapter.SetLowLatency(false);

            // A lost line: the adapter's end goes away, and a command says so.
            adapter.Open(sim.Tty);
            Expect(adapter.LineError() == 0, "a line error on a working line");
            sim.Dispose();
            // Bounded generously: the worker notices at its next port call.
            for (int i = 0; i < 1000 && adapter.LineError() == 0; ++i) Thread.Sleep(10);
            Expect(adapter.LineError() != 0, "the lost line was never noticed");
            Throws(() => adapter.AdapterVersion(), ResultCode.LineLost, "the line is gone", "a command on a lost line");
            adapter.Close();
        }

        // The bus statistics against a bus paced at 125 kbit/s: the bit times are the
        // bus's own count of them, and the load their share of the span.
        using (var sim = new Sim(simPath, "--bitrate 125000"))
        using (var adapter = new Adapter(sim.Tty)) {
            adapter.SetBusWindow(10000);
            var sent = new List<Frame>();
            for (int i = 0; i < 30; i++) sent.Add(new Frame((uint)(0x100 + i % 3), Enumerable.Repeat((byte)i, i % 9).ToArray()));
            sent.Add(new Frame(0x18FF0001, new byte[8], true, false));
            foreach (var f in sent) adapter.WriteFrame(f);
            int echoed = 0;
            Message m;
            while (echoed < sent.Count && adapter.TryReceive(out m, 3000)) echoed++;
            Expect(echoed == sent.Count, "the frames came back over the bus: " + echoed);
            IdStats[] ids;
            BusStats bus = adapter.GetBusStats(125000, out ids);
            Throws(() => adapter.GetBusStats(999, out ids), ResultCode.Argument, "bitrate 999 is out of its range", "get_bus_stats 999");
            Throws(() => adapter.SetBusWindow(5), ResultCode.Argument, "window_ms 5 is out of its range", "bus_stats_window 5");
            ulong[] carried = sim.BusCount();
            Expect(bus.Frames == carried[0] && bus.Frames == (ulong)sent.Count, "bus frames " + bus.Frames + ", the bus carried " + carried[0]);
            Expect(bus.Bits == carried[1], "bus bits " + bus.Bits + ", the bus's count " + carried[1]);
            double load = 100.0 * carried[1] / (125000 * (bus.SpanUs / 1e6));
            Expect(Math.Abs(bus.LoadPercent - load) <= load * 0.01, "bus load " + bus.LoadPercent + " %, by the bus's count " + load);
            Expect(bus.Counters.FramesDelivered == (ulong)sent.Count, "the counters beside it");
            Expect(ids.Length == 4 && ids[0].Id == 0x100 && ids[0].Frames == 10 && ids[2].Id == 0x102
                   && ids[3].Id == 0x18FF0001 && ids[3].Extended == 1 && ids[3].Frames == 1,
                   "one record an identifier, standard ones first: " + string.Join(" ", ids.Select(r => r.Id.ToString("X") + ":" + r.Frames)));
            Expect(ids.All(r => r.IntervalMinUs <= r.IntervalMeanUs && r.IntervalMeanUs <= r.IntervalMaxUs), "intervals");
        }

        // Reconnect: a simulator that unplugs itself and plugs in again, its link following it.
        string link = System.IO.Path.Combine(System.IO.Path.GetTempPath(), "tovrel-dotnet-" + Process.GetCurrentProcess().Id);
        using (var sim = new Sim(simPath, "--link " + link + " --replug-every 0.6"))
        using (var adapter = new Adapter()) {
            adapter.SetReconnect(50);
            adapter.Open(link);
            Message m;
            var kinds = new System.Collections.Generic.List<Message>();
            var until = DateTime.UtcNow.AddSeconds(10);
            while (!kinds.Any(k => k.Kind == MessageKind.LineBack) && DateTime.UtcNow < until)
                if (adapter.TryReceive(out m, 100) && m.Kind != MessageKind.Frame) kinds.Add(m);
            Expect(kinds.Count == 2 && kinds[0].Kind == MessageKind.LineLost && kinds[1].Kind == MessageKind.LineBack,
                   "the queue tells the loss and the return: " + string.Join(",", kinds.Select(k => k.Kind)));
            Expect(kinds.Count == 2 && kinds[1].Status >= 150 && kinds[1].Status < 2000,
                   "the return says how long the line was gone: " + (kinds.Count == 2 ? kinds[1].Status : -1) + " ms");
            Expect(adapter.AdapterVersion().Major == 1, "a command once the line is back");
            adapter.Close();
            Throws(() => adapter.SetReconnect(-1), ResultCode.Argument, "interval_ms -1 is out of its range", "reconnect -1");
        }
        System.IO.File.Delete(link);  // the simulator was killed, and left it

        Throws(() => new Adapter("/dev/tovrel-no-such-line").Dispose(), ResultCode.NoPort, "open /dev/tovrel-no-such-line: ",
               "open a missing line");
        var disposed = new Adapter();
        disposed.Dispose();
        try {
            disposed.Reset();
            Expect(false, "a disposed adapter refuses calls");
        } catch (ObjectDisposedException) {
            Expect(true, "a disposed adapter refuses calls");
        }
        Console.WriteLine("dotnet: {0} passed, {1} failed", passed, failed);
        return failed == 0 ? 0 : 1;
    }
}
