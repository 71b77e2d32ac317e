// The command-line tool: the built program (bin/tovrel, beside this test;
// cli_args_test has its pure parts) as a child process against the simulated
// adapter, with can-utils' log2asc reading its dumps and tmux as the terminal
// for monitor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_tool.h"
#include "frame_syntax.h"
#include "sim.h"
#include "sim_port.h"
#include "test_records.h"

namespace {

using namespace clitest;

// Compares whole lines, so the leading spaces of "  mode: 0" count, and "state 1: 0" is not found
// in a line "state 1: 01".
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

// Ten digits, a dot and six digits of time, then an identifier of exactly 3 or 8 upper-case hex
// digits. After the # comes either R with an optional length 1 to 8, or 0 to 8 whole bytes. "123#"
// passes as a frame without data, "123#1" does not. The tests use it with regex_match, so nothing
// may follow on the line.
const std::regex kFrameLine(R"(\(\d{10}\.\d{6}\) can0 ([0-9A-F]{3}|[0-9A-F]{8})#(R[1-8]?|([0-9A-F]{2}){0,8}))");
// The leading # keeps a status line from matching kFrameLine. DumpLog expects these lines on
// stderr only, since the log readers stop at them.
const std::regex kStatusLine(R"(# \(\d{10}\.\d{6}\) status event: code [0-4])");

// The expected lines are looked for one by one, so their order and further lines between them are
// left open, while stderr must be empty.
TEST(Tool, InfoPrintsVersionConfigurationAndStates) {
    Outcome r = Tool({"--sim", "info"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    std::vector<std::string> lines = r.OutLines();
    for (const char* want : {"version: 1.0", "configuration:", "  mode: 0", "  extended: 0", "  flag3: 0",
                             "  flag0: 0", "  param0: 0x00000000 (0)", "  param1: 0x0000 (0)",
                             "  param1/param2 width: 4 hex digits (short)", "state 0: 0", "state 1: 0", "state 2: 0"})
        EXPECT_TRUE(Contains(lines, want)) << "no line \"" << want << "\" in\n" << r;
    EXPECT_EQ(r.err, "");
}

TEST(Tool, SendGoesOutAndComesBackLooped) {
    Outcome plain = Tool({"--sim", "send", "123#11AB"});
    EXPECT_TRUE(plain.finished && plain.status == 0 && plain.err.empty()) << plain;

    // The same in the driver's low-latency mode.
    for (bool lowLatency : {false, true}) {
        // Two frames with -c 2 make four: the list is sent as a whole and then again, not each
        // frame twice in a row. The extended remote request R3 travels beside a standard data
        // frame, so both identifier widths and both kinds are covered.
        std::vector<std::string> args = {"--sim-quiet", "send", "-v", "-c", "2", "--listen", "300", "123#11AB",
                                         "18FF0001#R3"};
        // The option goes in front of the command name, where the options that choose and open the
        // port stand.
        if (lowLatency) args.insert(args.begin(), "--low-latency");
        Outcome r = Tool(args);
        ASSERT_TRUE(r.finished && r.status == 0) << r;
        std::vector<std::string> sent, back, lines = r.OutLines();
        ASSERT_FALSE(lines.empty()) << r;
        EXPECT_EQ(lines.back(), "send: 4 frames sent, 0 failed") << r;
        // The summary is taken off first, because the loop below takes each line that does not
        // begin with "sent " for a received frame.
        lines.pop_back();
        for (const std::string& line : lines) {
            // Reports of sending and echoed frames may come mixed on stdout. Sorting them into two
            // lists checks the order within each list without fixing how the two interleave.
            if (line.compare(0, 5, "sent ") == 0) {
                sent.push_back(line.substr(5));
            } else {
                EXPECT_TRUE(std::regex_match(line, kFrameLine)) << "not a candump line: " << line;
                // " can0 " is 6 characters long, so what is kept is the bare frame, such as
                // "123#11AB", in the same form as the text after "sent ".
                back.push_back(line.substr(line.find(" can0 ") + 6));
            }
        }
        std::vector<std::string> want = {"123#11AB", "18FF0001#R3", "123#11AB", "18FF0001#R3"};
        EXPECT_EQ(sent, want) << r;
        EXPECT_EQ(back, want) << "the adapter's echo, and nothing else without generated traffic\n" << r;
    }
}

// The tool against a simulated adapter of this process, through --device.
class ToolOnDevice : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use sim_
    // without checking it.
    void SetUp() override {
        sim_ = OpenSimulator();
        ASSERT_TRUE(sim_);
    }
    // gtest makes a new fixture object for each test, so a fault, a state or a configuration set
    // in one test does not reach the next. Within one test the simulator outlives the single runs
    // of the tool, and that is what lets one command see what an earlier one wrote.
    std::unique_ptr<sim::Simulator> sim_;
};

// The steps build on each other: each run of the tool is a new process, and what carries over
// between them is the state of the simulated adapter. Moving a step changes what the later ones
// find.
TEST_F(ToolOnDevice, SendAndConfigReachTheLineAsTheDriverWritesThem) {
    Outcome r = Tool({"--device", sim_->Peer(), "send", "123#11AB", "18FF0001#5A"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    std::vector<std::string> requests = sim_->Requests();
    // The run may make other requests before it sends, so only the last two are compared; this
    // check keeps the index size() - 2 within the list.
    ASSERT_GE(requests.size(), 2u);
    // The digit after W is 0 for the standard frame and 2 for the extended one below, then comes
    // the length. The identifier fills 4 or 8 digits and the data follows: 0, 2, 0123, 11AB here,
    // and 2, 1, 18FF0001, 5A there.
    EXPECT_EQ(requests[requests.size() - 2], "W02012311AB");
    EXPECT_EQ(requests.back(), "W2118FF00015A");

    r = Tool({"--device", sim_->Peer(), "config", "mode=1", "param0=500000", "param1=0x7FF", "flag2=1"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    // Asks the simulator itself and not the tool's output, so this proves what arrived over the
    // line. The values were given in decimal and in hex, and both forms must be understood.
    STRUCT_CAN_ENV env = sim_->Configuration();
    EXPECT_EQ(env.Mode, 1);
    EXPECT_EQ(env.Flag2, 1);
    EXPECT_EQ(env.Param0, 500000u);
    EXPECT_EQ(env.Param1, 0x7FFu);
    EXPECT_TRUE(Contains(r.OutLines(), "  param1: 0x07FF (2047)")) << r;

    // Fields not named keep what the adapter had.
    r = Tool({"--device", sim_->Peer(), "config", "param2=0x10"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    env = sim_->Configuration();
    // This run named param2 alone. As it is a process of its own, mode 1 and 500000 can only be
    // kept if it first reads the configuration from the adapter and changes that.
    EXPECT_EQ(env.Mode, 1);
    EXPECT_EQ(env.Param0, 500000u);
    EXPECT_EQ(env.Param2, 0x10u);

    // A change that cannot be written shows what the change was made on: here
    // mode 1 cannot hold the 29-bit param1 of mode 2.
    r = Tool({"--device", sim_->Peer(), "config", "mode=2", "param1=0x18FF0001"});
    // Mode 2 must be in place before the next run, which then tries to go back to mode 1 while
    // param1 still holds 0x18FF0001, more than 4 hex digits can hold.
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    r = Tool({"--device", sim_->Peer(), "config", "mode=1"});
    ASSERT_TRUE(r.finished) << r;
    // The refusal counts as bad input, status 2, although the adapter had to be read to find it.
    EXPECT_EQ(r.status, 2) << r;
    std::vector<std::string> shown = r.OutLines();
    for (const char* want : {"configuration not written; the adapter holds:", "  mode: 2", "  param1: 0x18FF0001 (419364865)"})
        EXPECT_TRUE(Contains(shown, want)) << "no line \"" << want << "\" in\n" << r;
    EXPECT_NE(r.err.find("param1 and param2 are 4 hex digits"), std::string::npos) << r;
    // The adapter still holds mode 2, so the command refused before writing and left no half-made
    // change.
    EXPECT_EQ(sim_->Configuration().Mode, 2);

    sim_->SetState(1, '1');
    r = Tool({"--device", sim_->Peer(), "state", "1"});
    EXPECT_TRUE(r.finished && r.status == 0 && r.out == "state 1: 1\n") << r;
    r = Tool({"--device", sim_->Peer(), "reset"});
    EXPECT_TRUE(r.finished && r.status == 0) << r;
    // The reset request must be the very last one, so the tool may send nothing after it, not even
    // while closing.
    EXPECT_EQ(sim_->Requests().back(), "R");
}

TEST_F(ToolOnDevice, AnAdapterThatDoesNotAnswerIsOneLineAndExit1) {
    // The fault is set once and stays for all four commands; each run opens the port anew and
    // meets the same silence.
    sim_->SetFault(sim::Fault::NoReply);
    for (std::vector<std::string> command : std::vector<std::vector<std::string>>{
             {"info"}, {"dump", "--probe"}, {"reset"}, {"send", "123#11"}}) {
        // The loop variable is a copy, so the list itself stays as written. After the two words
        // put in front, the command name is command[2], which the messages below print.
        command.insert(command.begin(), {"--device", sim_->Peer()});
        Outcome r = Tool(command);
        ASSERT_TRUE(r.finished) << command[2] << ": " << r;
        EXPECT_EQ(r.status, 1) << command[2] << ": " << r;
        ASSERT_EQ(r.ErrLines().size(), 1u) << command[2] << ": " << r;
        // No --port is given here, and the message names the port as COM10; the table of bad input
        // has the case where --port 7 makes it COM7.
        EXPECT_NE(r.err.find("no reply from " + sim_->Peer() + " (as COM10) within 1 s"), std::string::npos) << r;
    }
}

// dump whose output is not read: the pipe fills, dump waits in its write, and
// the frames that come meanwhile find its queue full. What it dropped it
// says, as frames, and the log it wrote is incomplete: exit status 1.
TEST_F(ToolOnDevice, ADumpThatFallsBehindSaysWhatItDroppedAndFails) {
    const uint32_t kStream = 100000;  // well beyond the queue (65536) and what the pipe holds
    // "1 frame" where a report holds a single one.
    const std::regex dropped(R"(tovrel: (\d+) frames? dropped: the output was too slow)");
    // The closing line must match this as a whole. It does not match the pattern of the single
    // reports, so its total is not added to their sum below.
    const std::regex incomplete(R"(tovrel: the log is incomplete: (\d+) frames? dropped in all; .*)");
    for (bool lowLatency : {false, true}) {
        SCOPED_TRACE(lowLatency ? "low latency" : "polling");
        std::vector<std::string> args = {ToolPath(), "--device", sim_->Peer(), "dump"};
        // Child takes the full command line with the program first, unlike Tool, which takes
        // arguments only. The option therefore goes in at begin() + 1, after the path.
        if (lowLatency) args.insert(args.begin() + 1, "--low-latency");
        Child dump(args);
        // Listening once a frame comes through.
        bool listening = false;
        // A frame sent before dump has opened the line may be lost, so it is sent again until one
        // shows in the output, 100 times at most.
        for (int tries = 0; !listening && tries < 100; ++tries) {
            // Identifier 123 sets these probes apart from the stream's 124, so they are not
            // counted as printed frames further down.
            sim_->SendFrame(CanFrame(0, 0x123, {1}));
            listening = dump.WaitOutput(" can0 123#01", 50);
        }
        ASSERT_TRUE(listening) << dump.Wait(0);
        sim_->StartStream(kStream, 40000, 0x124);
        // The interrupt may come only when the whole stream has gone out. Otherwise frames would
        // still be on their way and the counts below would depend on timing.
        ASSERT_TRUE(sim_->WaitStreamDone(20000)) << "the stream did not go out";
        dump.Signal(SIGINT);
        // From here the output is read again, which frees dump from its blocked write and lets it
        // empty its queue before it ends.
        Outcome r = dump.Wait(10000);
        ASSERT_TRUE(r.finished) << r.err;
        EXPECT_EQ(r.status, 1) << r.err;
        uint64_t told = 0;
        std::smatch m;
        std::vector<std::string> err = r.ErrLines();
        // The drops may be told in several reports, each with the number since the one before.
        // Their sum must equal the total of the last line: reports of 20000 and 5000 need a total
        // of 25000.
        for (const std::string& line : err)
            if (std::regex_match(line, m, dropped)) told += std::stoull(m[1]);
        ASSERT_FALSE(err.empty());
        ASSERT_TRUE(std::regex_match(err.back(), m, incomplete)) << err.back();
        EXPECT_EQ(std::stoull(m[1]), told);
        size_t printed = 0;
        // Each comparison adds 0 or 1, so this counts the lines that carry a frame of the stream.
        for (const std::string& line : r.OutLines()) printed += line.find(" can0 124#") != std::string::npos;
        EXPECT_GT(told, 0u) << r.err;
        // An upper bound and not an equality: with 70000 frames printed, at most 30000 may be told
        // as dropped. A sum above kStream would mean that a frame was counted both as printed and
        // as dropped.
        EXPECT_LE(printed + told, kStream) << "more told dropped than the frames that were not printed";
        // What was queued when Ctrl-C came had arrived before it: it is in the log.
        EXPECT_GT(printed, 65536u);
    }
}

TEST(Tool, BadInputIsOneClearLineAndNonZeroExit) {
    // Status 2 stands for a mistake in the arguments, 1 for a port that cannot be opened. Short
    // options may be joined: -nq3 is -n with the value "q3", hence the complaint about the count,
    // while -vk is the flag -v followed by an unknown -k. The text in says is any part of the
    // message, so a case can leave out wording it does not care about.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--sim", "send", "12G#00"}, 2, "bad frame \"12G#00\": the identifier \"12G\" must be 3 hex digits"},
        {{"--sim", "send", "123#112233445566778899"}, 2, "bad frame \"123#112233445566778899\": more than 8 data bytes"},
        {{"send", "123#11AB"}, 2, "no port given"},
        {{"--device", "/dev/tovrel-no-such-port", "info"}, 1, "cannot open /dev/tovrel-no-such-port"},
        {{"--device", "/dev/tovrel-no-such-port", "--port", "7", "dump"}, 1, "(as COM7)"},
        {{"--sim", "state", "3"}, 2, "state needs one number, 0, 1 or 2"},
        {{"--sim", "config", "mode=3"}, 2, "mode 3 gives param1 and param2 no width"},
        {{"--sim", "config", "speed=9"}, 2, "unknown field \"speed\""},
        {{"--sim", "dump", "-c", "3"}, 2, "dump takes no option -c"},
        {{"--sim", "dump", "-n", "x"}, 2, "--count needs a count"},
        {{"--sim", "launch"}, 2, "unknown command \"launch\""},
        {{"--sim", "--colour", "info"}, 2, "unknown option --colour"},
        {{"--sim", "monitor"}, 2, "monitor needs a terminal"},
        {{"--sim", "monitor", "-t", "5"}, 2, "monitor takes no option -t"},
        {{"--sim", "send", "123#11..22"}, 2, "two dots in a row"},
        {{"--sim", "dump", "12G:7FF"}, 2, "bad filter \"12G:7FF\": the identifier \"12G\" is not 1 to 8 hex digits"},
        {{"--sim", "dump", "800:7FF"}, 2, "above 7FF; write an extended one with 8 digits"},
        {{"--sim", "dump", "123#11"}, 2, "dump takes filters ID:MASK or ID~MASK"},
        {{"--sim", "dump", "-tx"}, 2, "--timestamp needs a, d, z or A"},
        {{"--sim", "dump", "-n"}, 2, "-n needs a value"},
        {{"--sim", "play"}, 2, "play needs one log file"},
        {{"--sim", "play", "/tmp/tovrel-no-such-log"}, 2, "cannot read /tmp/tovrel-no-such-log"},
        {{"--sim", "play", "/tmp"}, 2, "cannot read /tmp: Is a directory"},
        {{"--sim", "send", "800#11"}, 2, "the standard identifier 800 is above 7FF"},
        {{"--sim", "send", "20000000#11"}, 2, "the extended identifier 20000000 is above 1FFFFFFF"},
        {{"--sim", "config", "mode=1", "param1=0x12345"}, 2, "param1 and param2 are 4 hex digits (up to 0xFFFF)"},
        {{"--sim", "dump", "-nq3"}, 2, "--count needs a count"},
        {{"--sim", "send", "-vk", "123#11"}, 2, "unknown option -k in -vk"},
        {{"--sim", "play", "--max-gap", "0", "bus.log"}, 2, "--max-gap needs a number of seconds above 0"},
        {{"--sim", "play", "-I", "a.log", "-I", "b.log"}, 2, "play needs one log file"},
        {{"--sim", "gen", "-I", "800"}, 2, "gen -I 800: a standard identifier is at most 7FF; -e gives 29-bit ones"},
        {{"--sim", "gen", "-e", "-I", "20000000"}, 2, "an extended identifier is at most 1FFFFFFF"},
        {{"--sim", "gen", "-I", "x"}, 2, "--id needs r, i or a hex identifier"},
        {{"--sim", "gen", "-L", "9"}, 2, "--length needs r, i or a length 0..8"},
        {{"--sim", "gen", "-D", "ABC"}, 2, "--data needs r, i or up to 8 hex bytes"},
        {{"--sim", "gen", "-D", "112233445566778899"}, 2, "--data needs r, i or up to 8 hex bytes"},
        {{"--sim", "gen", "can0"}, 2, "gen takes no argument \"can0\""},
    };
    // A run that does not finish or prints other than one line ends the whole test, since err[0]
    // is read next. A wrong status or text is noted and the remaining cases still run.
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        Outcome r = Tool(c.args);
        ASSERT_TRUE(r.finished) << shown << r;
        EXPECT_EQ(r.status, c.status) << shown << r;
        std::vector<std::string> err = r.ErrLines();
        ASSERT_EQ(err.size(), 1u) << shown << r;
        // The 8 characters compared are the program's name, the colon and the space, which start
        // each message on stderr.
        EXPECT_EQ(err[0].compare(0, 8, "tovrel: "), 0) << shown << r;
        EXPECT_NE(err[0].find(c.says), std::string::npos) << shown << r;
    }
}

// A full disk loses no output without a word: the write error is reported
// and the exit status says it failed, also for what needs no port.
TEST(Tool, AWriteErrorOfTheOutputFailsTheCommand) {
    // /dev/full opens like any file and fails each write with "No space left on device", so the
    // error can be met only when the output is really written out. The list mixes commands that
    // open the simulated adapter with help, version and ports, which have no port.
    for (const char* command : {"--sim info", "--sim dump -n 3", "ports", "--help", "--version", "dump --help"}) {
        // The shell is there for the redirection alone. Its exit status is that of the tool, its
        // last command, and stderr stays connected to the test.
        std::string line = ToolPath() + " " + command + " > /dev/full";
        Outcome r = RunProgram({"/bin/sh", "-c", line}, kRunLimitMs);
        ASSERT_TRUE(r.finished) << line << r;
        EXPECT_EQ(r.status, 1) << line << r;
        EXPECT_NE(r.err.find("tovrel: cannot write the output: No space left on device"), std::string::npos)
            << line << r;
    }
}

TEST(Tool, EveryCommandHasHelp) {
    Outcome top = Tool({"--help"});
    ASSERT_TRUE(top.finished && top.status == 0) << top;
    for (const char* command : {"info", "send", "dump", "config", "reset", "state", "monitor", "play", "gen", "ports"}) {
        // The two spaces before and the one after the name match an entry of the command list, not
        // the same word inside a sentence.
        EXPECT_NE(top.out.find(std::string("  ") + command + " "), std::string::npos) << command << " not listed";
        Outcome r = Tool({command, "--help"});
        ASSERT_TRUE(r.finished && r.status == 0) << command << ": " << r;
        // strcmp gives 0 for "ports" alone, so that is the one usage line without "[port] "; for
        // info it is "usage: tovrel [port] info".
        std::string usage = std::string("usage: tovrel ") + (strcmp(command, "ports") ? "[port] " : "") + command;
        EXPECT_EQ(r.out.compare(0, usage.size(), usage), 0) << r;
        Outcome h = Tool({"help", command});
        EXPECT_EQ(h.out, r.out) << command;
    }
    // Without arguments the same help text goes to stderr and the status is 2, so a script that
    // forgot its command does not take the help for output.
    Outcome none = Tool({});
    EXPECT_TRUE(none.finished && none.status == 2 && none.err == top.out) << none;
}

// The README's examples of the tool, run as they stand, one after the other
// in a directory of their own (play replays the log that dump wrote).
TEST(Tool, TheReadmesExamplesRun) {
    std::ifstream readme(std::string(TOVREL_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme) << "no README.md in " << TOVREL_SOURCE_DIR;
    std::vector<std::string> examples;
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        // Each second-level heading switches the section on or off. A "### " heading differs in
        // its third character and leaves it as it is.
        if (line.compare(0, 3, "## ") == 0) inSection = line == "## The command-line tool";
        bool example = inSection && line.compare(0, 11, "    tovrel ") == 0;
        // The first block of examples; monitor needs a terminal: the Tmux tests run it.
        if (!example && !examples.empty()) break;
        // Drops the four spaces of the Markdown code block. A monitor line still counts as an
        // example, so it is left out without ending the block.
        if (example && line.find(" monitor") == std::string::npos) examples.push_back(line.substr(4));
    }
    // Guards against an empty test: if the heading or the indentation in the README changes, no
    // examples are found and the loop below would check nothing.
    ASSERT_GE(examples.size(), 9u);
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tovrel-cli-readme-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string bin = ToolPath().substr(0, ToolPath().rfind('/'));
    for (const std::string& example : examples) {
        // The examples call plain "tovrel"; putting the built program's directory first in PATH
        // makes them run this build and not an installed one. They share the directory, so their
        // order in the README matters.
        Outcome r = RunProgram({"/bin/sh", "-c", "cd " + std::string(dir) + " && PATH=" + bin + ":$PATH " + example});
        EXPECT_TRUE(r.finished && r.status == 0) << example << "\n" << r;
        if (example.find(" play ") != std::string::npos) {
            EXPECT_EQ(r.out, "play: 20 frames sent, 0 failed, 0 skipped\n") << example << "\n" << r;
        }
        if (example.find(" dump -n 5 ") != std::string::npos) {
            std::vector<std::string> lines = r.OutLines();
            ASSERT_EQ(lines.size(), 5u) << r;
            // The 20 characters are the time stamp and the space after it: the example must count
            // time from its first frame, which then stands at zero.
            EXPECT_EQ(lines[0].compare(0, 20, "(0000000000.000000) "), 0) << r;
            // The generated traffic also has 18FF0001, so a frame of that identifier here means
            // that the example's selection did not work.
            for (const std::string& l : lines)
                EXPECT_TRUE(l.find(" can0 100#") != std::string::npos || l.find(" can0 2A5#") != std::string::npos) << l;
        }
    }
    RunProgram({"/bin/rm", "-rf", dir});
}

// dump -n 20 and what the log readers make of it: python-can's LogReader and
// logconvert, can-utils' log2asc and log2long.
class DumpLog : public ::testing::Test {
protected:
    // One run of the tool serves all tests of the suite, so they judge the same log and the wait
    // for 20 frames is paid once. Each test checks finished and status first, as a failed run is
    // stored here without complaint.
    static void SetUpTestSuite() { run_ = new Outcome(Tool({"--sim", "dump", "-n", "20"})); }
    static void TearDownTestSuite() { delete run_; }
    static Outcome* run_;
};
Outcome* DumpLog::run_ = nullptr;

TEST_F(DumpLog, FramesGoToStdoutAndStatusEventsToStderr) {
    const Outcome& r = *run_;
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    std::vector<std::string> ids;
    for (const std::string& line : r.OutLines()) {
        EXPECT_TRUE(std::regex_match(line, kFrameLine)) << "not a frame line on stdout: \"" << line << "\"";
        // The time in brackets, "can0" and their spaces fill the first 25 columns, so the
        // identifier starts at 25. In "(1712345678.000000) can0 100#..." the # is at 28, which
        // leaves 3 characters.
        ids.push_back(line.substr(25, line.find('#') - 25));
    }
    EXPECT_EQ(ids.size(), 20u) << r;
    // The generated traffic: a status event half a second in, 16 frames a second.
    int statuses = 0;
    for (const std::string& line : r.ErrLines()) {
        EXPECT_TRUE(std::regex_match(line, kStatusLine)) << "not a status line on stderr: \"" << line << "\"";
        ++statuses;
    }
    // 20 frames at 16 a second take more than a second, so the event at half a second falls within
    // the run.
    EXPECT_GE(statuses, 1) << r;
    for (const char* id : {"100", "2A5", "18FF0001"})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "no frame of " << id << "\n" << r;
}

// Returns the path of a new file, which the caller has to unlink, or an empty string if none could
// be made. The suffix matters to readers that choose the format by the file name's ending.
std::string WriteTemp(const std::string& text, const char* suffix = "") {
    std::string path = "/tmp/tovrel-cli-test-XXXXXX" + std::string(suffix);
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    // mkstemps fills in the X's in place, hence the writable copy with its own terminating zero.
    // The suffix length tells it how many characters after the X's to leave alone.
    int fd = mkstemps(name.data(), static_cast<int>(strlen(suffix)));
    if (fd < 0) return "";
    // Marks the test as failed but goes on, so that the descriptor is closed and the caller still
    // gets the path to remove.
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "short write";
    close(fd);
    return name.data();
}

// log2asc converts the interfaces named on its command line, and can0 is the name that the tool
// puts in its dumps. The file can go as soon as RunProgram returns, for the program has ended by
// then.
Outcome Log2asc(const std::string& log) {
    std::string path = WriteTemp(log);
    Outcome r = RunProgram({"/usr/bin/log2asc", "-I", path, "can0"});
    unlink(path.c_str());
    return r;
}

// The frames of our log as "ID LENGTH DATA" (R for a remote request), in the
// words of each reader.
std::vector<std::string> OurFrames(const std::string& log) {
    std::vector<std::string> frames;
    for (const std::string& line : SplitLines(log)) {
        STRUCT_CAN_DATA f{};
        std::string text = line.substr(line.find(" can0 ") + 6);
        // Reads the line back with the tool's own parser, so the tests compare what an outside
        // reader understood with what the tool itself means by that text. A line that does not
        // parse fails the test and is left out of the list.
        if (!cli::ParseFrame(text, &f, nullptr)) {
            ADD_FAILURE() << "our own line does not read back: " << line;
            continue;
        }
        char head[32];
        // Produces "100 8" or "18FF0001 2". The same buffer is used again for the data bytes,
        // which is possible because words already holds a copy.
        snprintf(head, sizeof head, f.Extended ? "%08X %d" : "%03X %d", f.Id, f.Length);
        std::string words = head;
        if (f.Remote) words += " R";
        // A remote request has a length but no data, so 123#R3 becomes "123 3 R" and its bytes are
        // not listed.
        for (int i = 0; i < f.Length && !f.Remote; ++i) {
            snprintf(head, sizeof head, " %02X", f.Data[i]);
            words += head;
        }
        frames.push_back(words);
    }
    return frames;
}

// python-can (Debian's, which /usr/bin/python3 has) reads a candump log file.
const char kPythonReader[] = R"(
import sys, can
for m in can.LogReader(sys.argv[1]):
    head = ("%08X" if m.is_extended_id else "%03X") % m.arbitration_id + " %d" % m.dlc
    body = " R" if m.is_remote_frame else "".join(" %02X" % b for b in m.data)
    print(head + body)
)";

// python-can's LogReader picks the format by the file's extension, so the .log suffix is needed
// here. The path reaches the script as sys.argv[1].
Outcome PythonCanRead(const std::string& log) {
    std::string path = WriteTemp(log, ".log");
    Outcome r = RunProgram({"/usr/bin/python3", "-c", kPythonReader, path});
    unlink(path.c_str());
    return r;
}

TEST_F(DumpLog, PythonCanReadsEveryFrameAndConvertsTheLog) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "python3 is missing (scripts/install-deps)";
    const Outcome& dump = *run_;
    ASSERT_TRUE(dump.finished && dump.status == 0) << dump;
    Outcome r = PythonCanRead(dump.out);
    ASSERT_TRUE(r.finished && r.status == 0) << "python-can could not read the log:\n" << r;
    // Comparing the whole lists covers number, order, identifier, length and data of the frames at
    // once.
    EXPECT_EQ(r.OutLines(), OurFrames(dump.out)) << r;

    // logconvert to Vector's ASC, as the README shows, and read back by python-can.
    std::string in = WriteTemp(dump.out, ".log"), out = in + ".asc";
    // logconvert takes both formats from the extensions. The output's name ends in ".log.asc", of
    // which the last part counts.
    Outcome convert = RunProgram({"/usr/bin/python3", "-m", "can.logconvert", in, out});
    EXPECT_TRUE(convert.finished && convert.status == 0) << convert;
    Outcome back = RunProgram({"/usr/bin/python3", "-c", kPythonReader, out});
    EXPECT_TRUE(back.finished && back.status == 0) << back;
    // The frames have gone through two formats by now and must still equal the tool's own reading
    // of the first log.
    EXPECT_EQ(back.OutLines(), OurFrames(dump.out)) << back;
    unlink(in.c_str());
    unlink(out.c_str());

    // The check can fail: a status event in the log, as comment lines were
    // written before, stops python-can.
    Outcome old = PythonCanRead(dump.out + "# (1712345678.000000) status event: code 1\n");
    EXPECT_TRUE(old.finished && old.status != 0) << "python-can took a comment line\n" << old;
}

TEST_F(DumpLog, Log2longAndLog2ascConvertEveryFrame) {
    ASSERT_EQ(access("/usr/bin/log2long", X_OK), 0) << "log2long is missing: apt-get install can-utils (scripts/install-deps)";
    const Outcome& dump = *run_;
    ASSERT_TRUE(dump.finished && dump.status == 0) << dump;
    std::string path = WriteTemp(dump.out);
    // log2long reads stdin, so a shell does the redirection. With exec the program takes the
    // shell's place and the status is its own.
    Outcome r = RunProgram({"/bin/sh", "-c", "exec /usr/bin/log2long < " + path});
    unlink(path.c_str());
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    // log2long: "(time)  can0  ID   [LEN]  DATA..." a frame, in order.
    std::vector<std::string> got;
    for (const std::string& line : r.OutLines()) {
        std::istringstream words(line);
        std::string time, iface, id, length;
        ASSERT_TRUE(words >> time >> iface >> id >> length) << line;
        // Takes the brackets off: "[8]" becomes "8", the form that OurFrames writes.
        std::string shown = id + " " + length.substr(1, length.size() - 2);
        std::string w;
        if (line.find("remote request") != std::string::npos) {
            shown += " R";
        } else {
            // stoi stops at the closing bracket of "8]". Only as many words as the length says are
            // taken, so anything printed after the data stays out of the comparison.
            for (int i = 0; i < std::stoi(length.substr(1)) && words >> w; ++i) shown += " " + w;
        }
        got.push_back(shown);
    }
    EXPECT_EQ(got, OurFrames(dump.out)) << r;

    Outcome asc = Log2asc(dump.out);
    ASSERT_TRUE(asc.finished && asc.status == 0) << asc;
    // One "Rx" line a frame, in order, with log2asc's reading of the identifier.
    std::vector<std::string> ascIds, want;
    for (const std::string& line : asc.OutLines()) {
        std::istringstream words(line);
        std::string time, channel, id, dir;
        // Lines whose fourth word is not Rx, such as the header of an ASC file, are passed over,
        // so only frames are collected.
        if (words >> time >> channel >> id >> dir && dir == "Rx") ascIds.push_back(id);
    }
    for (const std::string& line : dump.OutLines()) {
        std::string id = line.substr(25, line.find('#') - 25);
        // ASC marks an extended identifier with a trailing x: 18FF0001 is expected as "18FF0001x",
        // while 100 stays as it is.
        want.push_back(id.size() == 8 ? id + "x" : id);
    }
    EXPECT_EQ(ascIds, want) << asc;

    // The check can fail: log2long stops at a status comment line.
    std::string bad = WriteTemp(dump.out + "# (1712345678.000000) status event: code 1\n");
    Outcome old = RunProgram({"/bin/sh", "-c", "exec /usr/bin/log2long < " + bad});
    unlink(bad.c_str());
    // Looks at the message and not at the exit status, since the message is what shows that the
    // comment line was the cause.
    EXPECT_NE(old.err.find("incomplete CAN frame"), std::string::npos) << old;
}

// dump -x ends each frame line with its direction as candump -L -x does, and
// the readers take it: python-can as is_rx, log2asc as Rx. A T in its place
// reads as sent, so the readers do look at the mark.
TEST(DumpDirection, MarksEachFrameReceivedAsTheLogReadersTakeIt) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "python3 is missing (scripts/install-deps)";
    ASSERT_EQ(access("/usr/bin/log2asc", X_OK), 0) << "log2asc is missing: apt-get install can-utils (scripts/install-deps)";
    Outcome dump = Tool({"--sim", "dump", "-x", "-n", "5"});
    ASSERT_TRUE(dump.finished && dump.status == 0) << dump;
    std::string sent;
    for (const std::string& line : dump.OutLines()) {
        // Without two characters, size() - 2 would wrap round to a huge number and substr would
        // throw.
        ASSERT_GE(line.size(), 2u);
        EXPECT_EQ(line.substr(line.size() - 2), " R") << line;
        std::string frame = line.substr(0, line.size() - 2);
        EXPECT_TRUE(std::regex_match(frame, kFrameLine)) << "not a candump line before the mark: " << line;
        // Builds a second log that differs from the first in the mark alone, so a different answer
        // from the reader can only come from the mark.
        sent += frame + " T\n";
    }
    EXPECT_EQ(dump.OutLines().size(), 5u) << dump;
    const char* directions = "import sys, can\nfor m in can.LogReader(sys.argv[1]): print(m.is_rx)\n";
    // The two logs must give opposite answers. A reader that ignored the mark and had a fixed
    // default would fail one of the pairs.
    for (const auto& c : {std::make_pair(dump.out, "True"), std::make_pair(sent, "False")}) {
        std::string path = WriteTemp(c.first, ".log");
        Outcome r = RunProgram({"/usr/bin/python3", "-c", directions, path});
        unlink(path.c_str());
        ASSERT_TRUE(r.finished && r.status == 0) << r;
        EXPECT_EQ(r.OutLines(), std::vector<std::string>(5, c.second)) << r;
    }
    Outcome asc = Log2asc(dump.out);
    ASSERT_TRUE(asc.finished && asc.status == 0) << asc;
    int rx = 0;
    for (const std::string& line : asc.OutLines()) rx += line.find(" Rx ") != std::string::npos;
    EXPECT_EQ(rx, 5) << asc;
}

// dump -l, as candump -l: the frames go to a new file named by the start
// time, which python-can reads; a file of that name is never overwritten.
TEST(DumpToFile, WritesALogNamedByItsStartThatPythonCanReads) {
    char dir[] = "/tmp/tovrel-cli-dumpl-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // dump -l writes into the current directory, so each run first changes into the temporary one.
    auto inDir = [&](const std::string& command) {
        return RunProgram({"/bin/sh", "-c", "cd " + std::string(dir) + " && exec " + ToolPath() + " " + command});
    };
    // Builds the expected file name from a time, in local time like the tool's, so a log started
    // at any second can be foretold.
    auto name = [](time_t at) {
        char text[64];
        strftime(text, sizeof text, "candump-%Y-%m-%d_%H%M%S.log", localtime(&at));
        return std::string(text);
    };
    // The tool takes its start time somewhere between these two calls. As the second may change
    // meanwhile, the loop below accepts the name of each second from before to after.
    time_t before = time(nullptr);
    Outcome r = inDir("--sim dump -l -n 20");
    time_t after = time(nullptr);
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_EQ(r.out, "") << "the frames went to stdout too";
    std::smatch m;
    // The notice must open stderr, but regex_search lets status events follow it. The 10
    // characters after "candump-" are year, month and day with their dashes.
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(^tovrel: logging to (candump-[0-9-]{10}_\d{6}\.log)\n)"))) << r;
    // Copies the name out, because the match refers to the text of r.err, and r is assigned again
    // further down.
    std::string file = m[1];
    bool named = false;
    for (time_t t = before; t <= after; ++t) named = named || file == name(t);
    EXPECT_TRUE(named) << file << " is not named by a time of the run";
    std::ifstream in(std::string(dir) + "/" + file);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(SplitLines(log).size(), 20u) << log;
    Outcome read = RunProgram({"/usr/bin/python3", "-c", kPythonReader, std::string(dir) + "/" + file});
    ASSERT_TRUE(read.finished && read.status == 0) << read;
    EXPECT_EQ(read.OutLines(), OurFrames(log)) << read;

    // The names of the seconds to come exist already.
    time_t now = time(nullptr);
    // Which second the tool will start in is not known, so the names of this one and the next
    // three are all taken, and whichever it picks is met by an existing file.
    for (time_t t = now; t < now + 4; ++t) std::ofstream(std::string(dir) + "/" + name(t)) << "kept\n";
    r = inDir("--sim dump -l -n 1");
    EXPECT_TRUE(r.finished && r.status == 1) << r;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(tovrel: cannot make the log candump-.*\.log: File exists)"))) << r;
    RunProgram({"/bin/rm", "-rf", dir});
}

// Runs a command in a detached tmux session and reads its screen back as plain text. Start comes
// first; then WaitScreen polls Screen until the wanted texts are there, and Row and Data take a
// table row apart. Each test has its own server, reached through socket_, which TearDown ends.
class Tmux : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access("/usr/bin/tmux", X_OK), 0) << "tmux is missing: apt-get install tmux (scripts/install-deps)";
        // A server of its own each test: one being killed may still hold the last one's socket.
        static int serial = 0;
        // The process number keeps test programs that run at the same time apart, the serial
        // number the tests within one program.
        socket_ = "tovrel-cli-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    }
    // Runs after a failed test too, and ends whatever is left in the session, such as the sleep
    // that held it open.
    void TearDown() override { RunProgram({"/usr/bin/tmux", "-L", socket_, "kill-server"}); }

    // An empty configuration file keeps the user's tmux settings out, and the fixed 100 by 30 size
    // makes the layout the same on each machine. The session is called t, the target that Screen
    // and Keys use.
    void Start(const std::string& command) {
        Outcome r = RunProgram({"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-s", "t", "-x",
                            "100", "-y", "30", command});
        ASSERT_TRUE(r.finished && r.status == 0) << r;
    }
    // A failed capture gives an empty screen, which holds none of the wanted texts, so WaitScreen
    // simply tries again.
    std::string Screen() {
        Outcome r = RunProgram({"/usr/bin/tmux", "-L", socket_, "capture-pane", "-p", "-t", "t"});
        return r.finished && r.status == 0 ? r.out : "";
    }
    void Keys(const std::string& keys) { RunProgram({"/usr/bin/tmux", "-L", socket_, "send-keys", "-t", "t", keys}); }
    // Waits up to ms for the screen to hold every one of the texts.
    std::string WaitScreen(const std::vector<std::string>& texts, int ms) {
        // Running out of time is not a failure here: the last screen comes back, and the caller
        // has to check it and can print it. All texts must be on one and the same screen, and it
        // is looked at least once.
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        std::string screen;
        do {
            screen = Screen();
            bool all = true;
            for (const std::string& t : texts) all = all && screen.find(t) != std::string::npos;
            if (all) return screen;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (Clock::now() < deadline);
        return screen;
    }
    // The words of the row that begins with id: id, count, rate, length, data...
    static std::vector<std::string> Row(const std::string& screen, const std::string& id) {
        std::istringstream in(screen);
        for (std::string line; std::getline(in, line);) {
            // The space after the identifier is part of the comparison, so "100" does not pick a
            // row of "1000". The row must start in the first column.
            if (line.compare(0, id.size() + 1, id + " ") != 0) continue;
            std::istringstream words(line);
            std::vector<std::string> row;
            for (std::string w; words >> w;) row.push_back(w);
            return row;
        }
        // An empty list means that there is no such row, which is why the tests check the size
        // before they index.
        return {};
    }
    static std::string Data(const std::vector<std::string>& row) {
        std::string data;
        // The first four words are identifier, count, rate and length. From "321 30 20.0 8 1D 00"
        // this makes "1D 00", and from a row without data an empty string.
        for (size_t i = 4; i < row.size(); ++i) data += (i > 4 ? " " : "") + row[i];
        return data;
    }
    std::string socket_;
};

TEST_F(Tmux, MonitorShowsARowPerGeneratedIdentifierAndEndsOnCtrlC) {
    // The shell prints monitor's exit status onto the screen, where the test can read it, and the
    // sleep keeps the session alive long enough to do so.
    Start(ToolPath() + " --sim monitor; echo monitor-exit=$?; sleep 60");
    std::string screen = WaitScreen({"tovrel monitor on", "100 ", "2A5 ", "18FF0001 ", "(last: code 1"}, 5000);
    std::vector<std::string> row = Row(screen, "100");
    // Four leading words and eight data bytes make 12; in the same way the rows below have 8 words
    // for four bytes and 6 for two.
    ASSERT_EQ(row.size(), 12u) << screen;
    EXPECT_EQ(row[3], "8");
    // The first byte is cut off, two characters, because it changes from frame to frame. For 2A5
    // the first two bytes are, five characters with the space between them.
    EXPECT_EQ(Data(row).substr(2), " 00 00 00 12 34 56 78") << screen;
    row = Row(screen, "2A5");
    ASSERT_EQ(row.size(), 8u) << screen;
    EXPECT_EQ(Data(row).substr(5), " 5A 00") << screen;
    row = Row(screen, "18FF0001");
    ASSERT_EQ(row.size(), 6u) << screen;
    EXPECT_EQ(row[5], "01") << screen;
    EXPECT_NE(screen.find("status events 1 (last: code 1"), std::string::npos) << "one status event half a second in:\n"
                                                                             << screen;
    EXPECT_NE(screen.find("/s, bus load "), std::string::npos) << screen;
    EXPECT_NE(screen.find("% of 500000 bit/s)"), std::string::npos) << screen;
    // Once the two seconds of the rates lie within the traffic: 10, 4 and 2
    // frames a second, as the library counts them, a frame more or less.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    screen = Screen();
    const struct {
        const char* id;
        double rate;
    } rates[] = {{"100", 10}, {"2A5", 4}, {"18FF0001", 2}};
    for (const auto& r : rates) {
        row = Row(screen, r.id);
        ASSERT_GE(row.size(), 3u) << screen;
        // One frame more or less within two seconds is 0.5 a second, so 0.6 lets that through and
        // no more.
        EXPECT_NEAR(atof(row[2].c_str()), r.rate, 0.6) << r.id << "\n" << screen;
    }
    size_t load = screen.find("bus load ");
    ASSERT_NE(load, std::string::npos) << screen;
    // "bus load " is 9 characters long, and atof stops at the percent sign after the number.
    double percent = atof(screen.c_str() + load + 9);
    // Without stuff bits, frames of 8, 4 and 2 bytes take about 111, 79 and 83 bits. At 10, 4 and
    // 2 a second that is 1592 bits, or 0.32 % of 500000, and stuff bits add a little.
    EXPECT_GT(percent, 0.2) << screen;
    EXPECT_LT(percent, 0.5) << screen;
    Keys("C-c");
    screen = WaitScreen({"monitor-exit=0"}, 5000);
    EXPECT_NE(screen.find("monitor-exit=0"), std::string::npos) << "monitor did not end on Ctrl-C:\n" << screen;
}

TEST_F(Tmux, MonitorShowsTheIdentifiersAnAdapterSends) {
    std::unique_ptr<sim::Simulator> adapter = OpenSimulator();
    ASSERT_TRUE(adapter);
    Start(ToolPath() + " --device " + adapter->Peer() + " monitor --interval 100 -T 20; sleep 60");
    // monitor only listens: its title shows that it has opened the line.
    ASSERT_NE(WaitScreen({"tovrel monitor on"}, 5000).find("tovrel monitor on"), std::string::npos) << Screen();
    // 30 frames numbered from 0 end with 29, 1D in hex. The next stream's 10 frames from 0x100 end
    // with 0x109, shown low byte first as 09 01 00 00.
    adapter->StartStream(30, 20, 0x321, 0);
    adapter->StartStream(10, 20, 0x1ABCDEF0, 0x100);
    adapter->SendFrame({0, 1, 2, 0x7DF, {}});
    // 30 and 10 frames of the streams and the single request make 41. This comes out exactly
    // because nothing was sent before monitor had opened the line. The space after the number
    // keeps 410 from matching.
    std::string screen = WaitScreen({"frames 41 "}, 8000);
    // The streams' last sequence numbers, little-endian, then A5 A5 A5 A5.
    std::vector<std::string> row = Row(screen, "321");
    ASSERT_EQ(row.size(), 12u) << screen;
    EXPECT_EQ(row[1], "30");
    EXPECT_EQ(row[3], "8");
    EXPECT_EQ(Data(row), "1D 00 00 00 A5 A5 A5 A5");
    row = Row(screen, "1ABCDEF0");
    ASSERT_EQ(row.size(), 12u) << screen;
    EXPECT_EQ(row[1], "10");
    EXPECT_EQ(Data(row), "09 01 00 00 A5 A5 A5 A5");
    row = Row(screen, "7DF");
    // "remote request" stands where data would and counts as two words, so the row has 6, and Data
    // returns the phrase.
    ASSERT_EQ(row.size(), 6u) << screen;
    EXPECT_EQ(row[1], "1");
    EXPECT_EQ(row[3], "2");
    EXPECT_EQ(Data(row), "remote request");
}

TEST_F(Tmux, MonitorEndsWhenTheAdapterIsLost) {
    // The simulator runs as a process of its own here, so that it can go away while monitor still
    // holds the line.
    SimProcess adapter({"--rate", "20"});
    ASSERT_FALSE(adapter.peer().empty());
    Start(ToolPath() + " --device " + adapter.peer() + " monitor -b 250000; echo monitor-exit=$?; sleep 60");
    std::string screen = WaitScreen({"tovrel monitor on", "of 250000 bit/s", "100 "}, 5000);
    ASSERT_NE(screen.find("100 "), std::string::npos) << screen;
    adapter.Stop();  // the hang-up comes just before the simulator's end
    // Taken after Stop has returned, so the time measured is monitor's own: noticing the loss,
    // leaving its screen and exiting.
    Clock::time_point lost = Clock::now();
    screen = WaitScreen({"monitor-exit=1"}, 5000);
    // Includes the pause between two looks at the screen and the runs of tmux, so the limit below
    // has to leave room for them.
    long ms = MsSince(lost);
    EXPECT_NE(screen.find("tovrel: adapter lost: the line hung up or the device is gone"), std::string::npos) << screen;
    EXPECT_NE(screen.find("monitor-exit=1"), std::string::npos) << screen;
    // The screen is looked at every 100 ms, through tmux.
    EXPECT_LT(ms, 1500) << screen;
}

}  // namespace
