// P/Invoke of the C interface. "tovrel" is tovrel.dll on Windows (the one of
// the process's width) and libtovrel.so elsewhere; every function is
// __stdcall on 32-bit Windows, the platform's default elsewhere (Winapi).
using System;
using System.Runtime.InteropServices;

namespace Tovrel {
    static class Native {
        const string Lib = "tovrel";
        const CallingConvention Call = CallingConvention.Winapi;

        [UnmanagedFunctionPointer(Call)]
        internal delegate void Callback(IntPtr user, ref Message message);

        // The texts are the library's own strings: taken as IntPtr, so that
        // the marshaller does not free them.
        [DllImport(Lib, CallingConvention = Call)] internal static extern IntPtr tovrel_version();
        [DllImport(Lib, CallingConvention = Call)] internal static extern uint tovrel_interface_version();
        [DllImport(Lib, CallingConvention = Call)] internal static extern IntPtr tovrel_error_text(int result);
        [DllImport(Lib, CallingConvention = Call)] internal static extern IntPtr tovrel_last_error_message();
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_create(out IntPtr handle);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_destroy(IntPtr handle);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_open(AdapterHandle handle, int comPort, int baud);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_open_path(AdapterHandle handle, string device, int baud);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_is_open(AdapterHandle handle);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_close(AdapterHandle handle);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_purge(AdapterHandle handle);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_write_frame(AdapterHandle handle, ref Frame frame);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_write_config(AdapterHandle handle, ref Config config);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_read_config(AdapterHandle handle, out Config config);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_read_state(AdapterHandle handle, int type, out int state);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_reset(AdapterHandle handle);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_adapter_version(AdapterHandle handle, out int first, out int second);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_check_adapter(AdapterHandle handle, int timeoutMs);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_line_error(AdapterHandle handle, out uint systemError);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_send_request(AdapterHandle handle, string payload);
        [DllImport(Lib, CallingConvention = Call)]
        internal static extern int tovrel_read_reply(AdapterHandle handle, byte[] reply, uint size, int timeoutMs, out uint length);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_low_latency(AdapterHandle handle, int on);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_receive_own(AdapterHandle handle, int on);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_reconnect(AdapterHandle handle, int intervalMs);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_receive_queue(AdapterHandle handle, uint capacity);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_receive(AdapterHandle handle, out Message message, int timeoutMs);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_receive_callback(AdapterHandle handle, Callback callback, IntPtr user);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_get_stats(AdapterHandle handle, out Stats stats);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_reset_stats(AdapterHandle handle);
        [DllImport(Lib, CallingConvention = Call)] internal static extern int tovrel_bus_stats_window(AdapterHandle handle, uint windowMs);
        [DllImport(Lib, CallingConvention = Call)]
        internal static extern int tovrel_get_bus_stats(AdapterHandle handle, uint bitrate, out BusStats stats, [Out] IdStats[] ids,
                                                        uint capacity, out uint count);
    }

    /// <summary>The C interface's handle: destroyed once, by Dispose or, if that was
    /// forgotten, by the finalizer. It also holds the adapter's callback slot, which
    /// must outlive every call the worker may still make.</summary>
    sealed class AdapterHandle : SafeHandle {
        internal GCHandle Owner;

        AdapterHandle() : base(IntPtr.Zero, true) {}

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle() {
            Native.tovrel_destroy(handle);
            // Only now: until tovrel_destroy returned, the worker could still call back with it.
            if (Owner.IsAllocated) Owner.Free();
            return true;
        }

        internal static AdapterHandle Create() {
            var h = new AdapterHandle();
            IntPtr raw;
            int r = Native.tovrel_create(out raw);
            if (r != 0) throw TovrelException.From(r, "tovrel_create");
            h.SetHandle(raw);
            return h;
        }
    }

    /// <summary>The library, checked once before its first use: the interface version it
    /// speaks and the record sizes this assembly was built for.</summary>
    public static class Library {
        static readonly object gate = new object();
        static bool checkedOk;
        static int hasLastErrorMessage = -1;

        /// <summary>The loaded library's version, "MAJOR.MINOR.PATCH".</summary>
        public static string Version {
            get { Check(); return Marshal.PtrToStringAnsi(Native.tovrel_version()); }
        }

        /// <summary>The library's sentence for a result code.</summary>
        public static string ErrorText(int result) {
            return Marshal.PtrToStringAnsi(Native.tovrel_error_text(result));
        }

        /// <summary>This thread's last failure in words, from a library that tells it;
        /// null from one that does not.</summary>
        public static string LastErrorMessage() {
            if (hasLastErrorMessage == 0) return null;
            try {
                string text = Marshal.PtrToStringAnsi(Native.tovrel_last_error_message());
                hasLastErrorMessage = 1;
                return string.IsNullOrEmpty(text) ? null : text;
            } catch (EntryPointNotFoundException) {
                hasLastErrorMessage = 0;
                return null;
            }
        }

        /// <summary>Loads the library and checks it; throws TovrelException when it
        /// does not match, DllNotFoundException when there is none.</summary>
        public static void Check() {
            lock (gate) {
                if (checkedOk) return;
                CheckSize(typeof(Frame), Header.FrameSize, "tovrel_frame");
                CheckSize(typeof(Config), Header.ConfigSize, "tovrel_config");
                CheckSize(typeof(Message), Header.MessageSize, "tovrel_message");
                CheckSize(typeof(Stats), Header.StatsSize, "tovrel_stats");
                CheckSize(typeof(BusStats), Header.BusStatsSize, "tovrel_bus_stats");
                CheckSize(typeof(IdStats), Header.IdStatsSize, "tovrel_id_stats");
                uint loaded = Native.tovrel_interface_version();
                if (loaded != Header.InterfaceVersion)
                    throw new TovrelException(0, string.Format(
                        "the tovrel library speaks interface version {0}; Tovrel.dll was built for version {1}",
                        loaded, Header.InterfaceVersion));
                checkedOk = true;
            }
        }

        static void CheckSize(Type type, int header, string name) {
            int size = Marshal.SizeOf(type);
            if (size != header)
                throw new TovrelException(0, string.Format("{0} is {1} bytes in this assembly, {2} in tovrelc.h",
                                                           name, size, header));
        }
    }
}
