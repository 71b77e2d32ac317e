// A C# host: P/Invoke of the C interface, with the callback as a delegate.
// Run with Mono against the Linux library and the simulated adapter (started
// with --echo):
//
//     mono host.exe /dev/pts/N
using System;
using System.Runtime.InteropServices;
using System.Threading;

static class Tovrel {
    const string Lib = "tovrel";

    [StructLayout(LayoutKind.Sequential)]
    public struct Frame {
        public uint Id;
        public byte Extended, Remote, Length, Reserved;
        public ulong Data;  // the eight data bytes, the first in the low byte
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Message {
        public uint Kind;
        public int Status;
        public ulong TimestampUs;
        public Frame Frame;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Stats {
        public ulong FramesDelivered, EventsDelivered, DroppedChecksum, DroppedOverlong, DroppedPurge,
            DroppedQueueFull, DroppedClose, WriteFailures, CommandTimeouts, DroppedNoWindow, Reserved0, Reserved1;
    }

    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void Callback(IntPtr user, ref Message message);

    // The texts are the library's own static strings: marshalled as IntPtr, so
    // that the marshaller does not free them.
    [DllImport(Lib, CallingConvention = CallingConvention.Winapi)] public static extern IntPtr tovrel_version();
    [DllImport(Lib, CallingConvention = CallingConvention.Winapi)] public static extern IntPtr tovrel_error_text(int result);
    [DllImport(Lib, CallingConvention = CallingConvention.Winapi)] public static extern int tovrel_create(out IntPtr handle);
    [DllImport(Lib, CallingConvention = CallingConvention.Winapi)] public static extern int tovrel_destroy(IntPtr handle);
    [DllImport(Lib, CallingConvention = CallingConvention.Winapi)] public static extern int tovrel_open_path(IntPtr handle, string device, int baud);
    [DllImport(Lib, CallingConvention = CallingConvention.Winapi)] public static extern int tovrel_close(IntPtr handle);
    [DllImport(Lib, CallingConvention = CallingConvention.Winapi)] public static extern int tovrel_adapter_version(IntPtr handle, out int first, out int second);
    [DllImport(Lib, CallingConvention = CallingConvention.Winapi)] public static extern int tovrel_reset(IntPtr handle);
    [DllImport(Lib, CallingConvention = CallingConvention.Winapi)] public static extern int tovrel_write_frame(IntPtr handle, ref Frame frame);
    [DllImport(Lib, CallingConvention = CallingConvention.Winapi)] public static extern int tovrel_receive(IntPtr handle, out Message message, int timeoutMs);
    [DllImport(Lib, CallingConvention = CallingConvention.Winapi)] public static extern int tovrel_receive_callback(IntPtr handle, Callback callback, IntPtr user);
    [DllImport(Lib, CallingConvention = CallingConvention.Winapi)] public static extern int tovrel_get_stats(IntPtr handle, out Stats stats);

    public static string Text(int result) { return Marshal.PtrToStringAnsi(tovrel_error_text(result)); }
}

static class Host {
    static int failures;
    static int seen;
    static uint lastId;
    // Held for as long as the library may call it: a collected delegate would
    // leave the worker calling freed code.
    static Tovrel.Callback onMessage = OnMessage;

    static void OnMessage(IntPtr user, ref Tovrel.Message message) {
        if (message.Kind != 0) return;
        lastId = message.Frame.Id;
        Interlocked.Increment(ref seen);
    }

    static void Ok(int result, string what) {
        if (result == 0) return;
        failures++;
        Console.WriteLine("cs host: FAILED {0}: {1} ({2})", what, result, Tovrel.Text(result));
    }

    static void Expect(bool ok, string what) {
        if (ok) return;
        failures++;
        Console.WriteLine("cs host: FAILED {0}", what);
    }

    static Tovrel.Frame Frame(uint id, byte marker) {
        var f = new Tovrel.Frame();
        f.Id = id;
        f.Extended = (byte)(id > 0x7FF ? 1 : 0);
        f.Length = 2;
        f.Data = marker | 0xA500UL;
        return f;
    }

    static int Main(string[] args) {
        Console.WriteLine("cs host: library {0}", Marshal.PtrToStringAnsi(Tovrel.tovrel_version()));
        Expect(Marshal.SizeOf(typeof(Tovrel.Message)) == 32 && Marshal.SizeOf(typeof(Tovrel.Stats)) == 96, "record sizes");
        Expect(Tovrel.Text(-6).Length > 0 && Tovrel.Text(-6) != Tovrel.Text(-1), "error texts");
        IntPtr h;
        Ok(Tovrel.tovrel_create(out h), "create");
        Ok(Tovrel.tovrel_open_path(h, args[0], 115200), "open_path " + args[0]);
        int first, second;
        Ok(Tovrel.tovrel_adapter_version(h, out first, out second), "adapter_version");
        Ok(Tovrel.tovrel_reset(h), "reset");

        var frame = Frame(0x123, 1);
        Ok(Tovrel.tovrel_write_frame(h, ref frame), "write_frame");
        Tovrel.Message m;
        Ok(Tovrel.tovrel_receive(h, out m, 3000), "receive");
        Expect(m.Kind == 0 && m.Frame.Id == 0x123 && m.Frame.Length == 2 && m.Frame.Data == 0xA501, "queued frame");

        Ok(Tovrel.tovrel_close(h), "close");
        Ok(Tovrel.tovrel_receive_callback(h, onMessage, IntPtr.Zero), "receive_callback");
        Ok(Tovrel.tovrel_open_path(h, args[0], 115200), "reopen");
        frame = Frame(0x18FF0001, 2);
        Ok(Tovrel.tovrel_write_frame(h, ref frame), "write_frame");
        for (int i = 0; i < 3000 && Volatile.Read(ref seen) == 0; i++) Thread.Sleep(1);
        Expect(Volatile.Read(ref seen) == 1 && lastId == 0x18FF0001, "frame through the delegate");

        Tovrel.Stats stats;
        Ok(Tovrel.tovrel_get_stats(h, out stats), "get_stats");
        Expect(stats.FramesDelivered == 2 && stats.CommandTimeouts == 0, "stats");
        Ok(Tovrel.tovrel_destroy(h), "destroy");
        Console.WriteLine(failures == 0 ? "cs host: ok" : "cs host: FAILED");
        return failures == 0 ? 0 : 1;
    }
}
