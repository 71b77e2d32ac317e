// The records of tovrelc.h, laid out as the header lays them out. Their sizes
// are compared at load with the ones the header asserts (Header.g.cs, made
// from tovrelc.h when the assembly is built).
using System;
using System.Runtime.InteropServices;

namespace Tovrel {
    /// <summary>One CAN frame, to transmit or as received (tovrel_frame, 16 bytes).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Frame {
        public uint Id;
        /// <summary>0: standard identifier, 1: extended.</summary>
        public byte Extended;
        /// <summary>Remote-request attribute, 0 or 1.</summary>
        public byte Remote;
        /// <summary>Data bytes, 0..8.</summary>
        public byte Length;
        byte reserved;
        /// <summary>The eight data bytes, the first in the low byte; the first Length are meaningful.</summary>
        public ulong RawData;

        /// <summary>A data frame with a standard identifier: an extended one is asked for with the
        /// constructor that takes extended, and a standard identifier above 0x7FF is the library's
        /// to refuse (ResultCode.IdRange), as it is for every host.</summary>
        public Frame(uint id, byte[] data, bool remote = false) : this(id, data, false, remote) {}

        public Frame(uint id, byte[] data, bool extended, bool remote) {
            if (data == null) data = new byte[0];
            if (data.Length > 8) throw new ArgumentOutOfRangeException("data", "a CAN frame carries at most 8 bytes");
            Id = id;
            Extended = (byte)(extended ? 1 : 0);
            Remote = (byte)(remote ? 1 : 0);
            Length = (byte)data.Length;
            reserved = 0;
            RawData = 0;
            for (int i = 0; i < data.Length; i++) RawData |= (ulong)data[i] << (8 * i);
        }

        /// <summary>The first Length data bytes (at most 8).</summary>
        public byte[] Data {
            get {
                var bytes = new byte[Math.Min((int)Length, 8)];
                for (int i = 0; i < bytes.Length; i++) bytes[i] = (byte)(RawData >> (8 * i));
                return bytes;
            }
        }

        public override string ToString() {
            return string.Format(Extended != 0 ? "{0:X8}#{1}{2}" : "{0:X3}#{1}{2}", Id, Remote != 0 ? "R" : "",
                                 BitConverter.ToString(Data).Replace("-", ""));
        }
    }

    /// <summary>The adapter's configuration (tovrel_config, 20 bytes).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Config {
        /// <summary>0..3; the width of Param1 and Param2 follows from Mode and Extended, as tovrelc.h says.</summary>
        public byte Mode;
        public byte Extended;
        public byte Flag3, Flag2, Flag1, Flag0;
        byte reserved0, reserved1;
        public uint Param0, Param1, Param2;
    }

    /// <summary>What tovrel_message's kind says.</summary>
    public enum MessageKind : uint {
        Frame = 0,
        Status = 1,
        WriteFailed = 2,
        LineLost = 3,
        /// <summary>With Adapter.SetReconnect: the line is back; Status holds the milliseconds it was gone.</summary>
        LineBack = 4,
        /// <summary>A frame this adapter wrote, back once acknowledged (SetReceiveOwn).</summary>
        Sent = 5,
    }

    /// <summary>What the worker received or reported (tovrel_message, 32 bytes).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Message {
        public MessageKind Kind;
        /// <summary>For MessageKind.Status: the code, 0..4; for MessageKind.LineBack: the
        /// milliseconds the line was gone; else 0.</summary>
        public int Status;
        /// <summary>Monotonic clock in microseconds, read when the frame was decoded.</summary>
        public ulong TimestampUs;
        /// <summary>For MessageKind.Frame and MessageKind.Sent: the frame; else all zero.</summary>
        public Frame Frame;
    }

    /// <summary>The counters of one adapter object (tovrel_stats, 96 bytes).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Stats {
        public ulong FramesDelivered, EventsDelivered, DroppedChecksum, DroppedOverlong, DroppedPurge,
            DroppedQueueFull, DroppedClose, WriteFailures, CommandTimeouts, DroppedNoWindow;
        ulong reserved0, reserved1;
    }

    /// <summary>The bus over the window of Adapter.GetBusStats (tovrel_bus_stats, 152 bytes):
    /// every frame the adapter reported, delivered or not.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct BusStats {
        /// <summary>When the figures were taken, on the clock of Message.TimestampUs.</summary>
        public ulong EndUs;
        /// <summary>How far back they reach: the window, or less since the port was opened or the window set.</summary>
        public ulong SpanUs;
        public ulong Frames;
        /// <summary>The frames' bit times on the bus, stuff bits included.</summary>
        public ulong Bits;
        /// <summary>Bits over the bit rate times the span, in percent.</summary>
        public double LoadPercent;
        public double FramesPerSecond;
        public uint Bitrate;
        /// <summary>Distinct identifiers within the span, standard and extended apart.</summary>
        public uint Identifiers;
        /// <summary>The adapter's counters at the same moment, as GetStats gives them.</summary>
        public Stats Counters;
    }

    /// <summary>One identifier over the span of a BusStats (tovrel_id_stats, 40 bytes). An
    /// interval is the time between two of its frames in a row; 0 with fewer than two.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct IdStats {
        public uint Id;
        /// <summary>0: standard, 1: extended.</summary>
        public byte Extended;
        byte reserved0, reserved1, reserved2;
        public uint Frames;
        public uint IntervalMinUs, IntervalMaxUs;
        uint reserved3;
        public double FramesPerSecond;
        public double IntervalMeanUs;
    }

    /// <summary>A message delivered through Adapter.MessageReceived.</summary>
    public sealed class MessageEventArgs : EventArgs {
        public MessageEventArgs(Message message) { Message = message; }
        public Message Message { get; private set; }
    }
}
