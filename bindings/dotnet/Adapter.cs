using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Tovrel {
    /// <summary>A failed call of the library: its result code and its text (tovrel_error_text,
    /// with this thread's tovrel_last_error_message where the library has it).</summary>
    public class TovrelException : Exception {
        public TovrelException(int result, string message) : base(message) { Result = result; }

        /// <summary>The C interface's result code (a negative TOVREL_ERROR_ value), 0 for a
        /// mismatch between this assembly and the library.</summary>
        public int Result { get; private set; }

        /// <summary>The result code by name, as tovrelc.h names it.</summary>
        public ResultCode Code { get { return (ResultCode)Result; } }

        internal static TovrelException From(int result, string call) {
            // The thread's last error names the argument or the cause, and so says
            // more exactly what the code's general sentence says.
            string text = Library.LastErrorMessage() ?? Library.ErrorText(result);
            return new TovrelException(result, call + ": " + text);
        }
    }

    /// <summary>One adapter on a serial line, through the C interface. Calls may come from
    /// any thread; the library takes them one at a time. Dispose (or using) ends the
    /// worker and frees the handle.</summary>
    public sealed class Adapter : IDisposable {
        // One delegate for every adapter, alive for the whole process: the worker calls
        // it with a weak handle to its adapter, so a forgotten adapter can still be
        // collected, and its handle destroyed before that slot is freed.
        static readonly Native.Callback dispatch = Dispatch;

        readonly AdapterHandle handle;
        Exception handlerException;

        /// <summary>An adapter object with its port closed, in queue mode.</summary>
        public Adapter() {
            Library.Check();
            handle = AdapterHandle.Create();
            handle.Owner = GCHandle.Alloc(this, GCHandleType.Weak);
        }

        /// <summary>Opens a device such as "/dev/ttyUSB0", or "\\.\COM12" on Windows.</summary>
        public Adapter(string device, int baud = 115200) : this() {
            try { Open(device, baud); } catch { Dispose(); throw; }
        }

        /// <summary>Opens COM port comPort (1..255).</summary>
        public Adapter(int comPort, int baud = 115200) : this() {
            try { Open(comPort, baud); } catch { Dispose(); throw; }
        }

        /// <summary>Raised on the driver's worker thread for each frame and event, in order,
        /// after UseEvents. A handler must return promptly and must not call this adapter's
        /// methods other than GetStats and ResetStats. An exception it throws is kept in
        /// HandlerException (the first one) instead of ending the process.</summary>
        public event EventHandler<MessageEventArgs> MessageReceived;

        /// <summary>The first exception a MessageReceived handler threw, or null.</summary>
        public Exception HandlerException { get { return Volatile.Read(ref handlerException); } }

        public void Open(string device, int baud = 115200) {
            if (device == null) throw new ArgumentNullException("device");
            Check(Native.tovrel_open_path(handle, device, baud), "open " + device);
        }

        public void Open(int comPort, int baud = 115200) {
            Check(Native.tovrel_open(handle, comPort, baud), "open COM" + comPort);
        }

        public bool IsOpen {
            get {
                int r = Native.tovrel_is_open(handle);
                if (r < 0) Check(r, "is_open");
                return r == 1;
            }
        }

        /// <summary>Closes the port; when it returns no MessageReceived handler of this adapter
        /// runs. Closing a closed port does nothing.</summary>
        public void Close() { Check(Native.tovrel_close(handle), "close"); }

        public void Purge() { Check(Native.tovrel_purge(handle), "purge"); }

        /// <summary>The driver's low-latency mode (true) or its polling mode; only while closed.</summary>
        public void SetLowLatency(bool on) { Check(Native.tovrel_low_latency(handle, on ? 1 : 0), "low_latency"); }

        /// <summary>Own frames back (any time, from the next WriteFrame on): each frame the adapter
        /// acknowledges comes once more as a message of MessageKind.Sent, in order with those received.</summary>
        public void SetReceiveOwn(bool on) { Check(Native.tovrel_receive_own(handle, on ? 1 : 0), "receive_own"); }

        /// <summary>Only while closed. With intervalMs above 0, a lost line (the adapter unplugged)
        /// is opened again every intervalMs until the adapter answers: a message of kind LineLost
        /// and then one of kind LineBack (Status: the milliseconds it was gone) come in order with
        /// the frames, from the queue too, and the commands throw LineLost only during the gap.
        /// 0 turns it off.</summary>
        public void SetReconnect(int intervalMs) { Check(Native.tovrel_reconnect(handle, intervalMs), "reconnect"); }

        // The commands: each waits up to 1000 ms for its reply.

        public void WriteFrame(Frame frame) { Check(Native.tovrel_write_frame(handle, ref frame), "write_frame"); }

        public void WriteConfig(Config config) { Check(Native.tovrel_write_config(handle, ref config), "write_config"); }

        public Config ReadConfig() {
            Config config;
            Check(Native.tovrel_read_config(handle, out config), "read_config");
            return config;
        }

        /// <summary>State request type 0, 1 or 2: the state, 0 or 1.</summary>
        public int ReadState(int type) {
            int state = -1;
            Check(Native.tovrel_read_state(handle, type, out state), "read_state");
            return state;
        }

        public void Reset() { Check(Native.tovrel_reset(handle), "reset"); }

        /// <summary>The adapter's two version digits, as Major and Minor.</summary>
        public Version AdapterVersion() {
            int first, second;
            Check(Native.tovrel_adapter_version(handle, out first, out second), "adapter_version");
            return new Version(first, second);
        }

        /// <summary>Asks the version and makes sure an adapter gave it: throws with NoAnswer,
        /// Echo (the line sends back what it is sent) or NotAdapter otherwise.</summary>
        public void CheckAdapter(int timeoutMs = 1000) {
            Check(Native.tovrel_check_adapter(handle, timeoutMs), "check_adapter");
        }

        /// <summary>The system's error code of the port call that failed first since the
        /// port was opened: 0 while the line works.</summary>
        public uint LineError() {
            uint error;
            Check(Native.tovrel_line_error(handle, out error), "line_error");
            return error;
        }

        /// <summary>The raw exchange: queues payload, which the library frames and checksums,
        /// and returns at once; ReadReply then takes its reply.</summary>
        public void SendRequest(string payload) {
            if (payload == null) throw new ArgumentNullException("payload");
            Check(Native.tovrel_send_request(handle, payload), "send_request");
        }

        /// <summary>The payload of the reply to SendRequest's request, waiting up to timeoutMs.</summary>
        public string ReadReply(int timeoutMs = 1000) {
            var buffer = new byte[Header.MaxReply + 1];
            uint length;
            Check(Native.tovrel_read_reply(handle, buffer, (uint)buffer.Length, timeoutMs, out length), "read_reply");
            return Encoding.ASCII.GetString(buffer, 0, (int)length);
        }

        /// <summary>Queue mode (the default): frames and events wait in a queue of capacity
        /// messages for Receive; only while closed.</summary>
        public void UseQueue(uint capacity = 1024) {
            Check(Native.tovrel_receive_queue(handle, capacity), "receive_queue");
        }

        /// <summary>Event mode: frames and events raise MessageReceived; only while closed.</summary>
        public void UseEvents() {
            Check(Native.tovrel_receive_callback(handle, dispatch, GCHandle.ToIntPtr(handle.Owner)), "receive_callback");
        }

        /// <summary>Queue mode: the oldest message, waiting up to timeoutMs (-1: until one comes
        /// or the port closes); false when none came in time.</summary>
        public bool TryReceive(out Message message, int timeoutMs) {
            int r = Native.tovrel_receive(handle, out message, timeoutMs);
            if (r == (int)ResultCode.Empty) return false;
            Check(r, "receive");
            return true;
        }

        public Stats GetStats() {
            Stats stats;
            Check(Native.tovrel_get_stats(handle, out stats), "get_stats");
            return stats;
        }

        public void ResetStats() { Check(Native.tovrel_reset_stats(handle), "reset_stats"); }

        /// <summary>The window of GetBusStats, 10..60000 ms (1000 until set); setting it starts
        /// the figures afresh, as Open does.</summary>
        public void SetBusWindow(uint windowMs) { Check(Native.tovrel_bus_stats_window(handle, windowMs), "bus_stats_window"); }

        /// <summary>The bus over the window: its load at bitrate (the bus's own rate, 1000..10000000
        /// bit/s, which the adapter's configuration sets), frames a second, the counters, and in
        /// ids one record an identifier, standard ones first, each kind by identifier.</summary>
        public BusStats GetBusStats(uint bitrate, out IdStats[] ids) {
            var room = new IdStats[64];
            for (;;) {
                BusStats stats;
                uint count;
                int r = Native.tovrel_get_bus_stats(handle, bitrate, out stats, room, (uint)room.Length, out count);
                if (r == (int)ResultCode.BufferTooSmall) {
                    room = new IdStats[2 * stats.Identifiers];  // more may come before the next call
                    continue;
                }
                Check(r, "get_bus_stats");
                ids = new IdStats[count];
                Array.Copy(room, ids, count);
                return stats;
            }
        }

        public void Dispose() { handle.Dispose(); }

        static void Check(int result, string call) {
            if (result < 0) throw TovrelException.From(result, call);
        }

        static void Dispatch(IntPtr user, ref Message message) {
            var adapter = GCHandle.FromIntPtr(user).Target as Adapter;
            if (adapter == null) return;
            var handlers = adapter.MessageReceived;
            if (handlers == null) return;
            try {
                handlers(adapter, new MessageEventArgs(message));
            } catch (Exception e) {
                // Thrown through the library, it would end the process.
                Interlocked.CompareExchange(ref adapter.handlerException, e, null);
            }
        }
    }
}
