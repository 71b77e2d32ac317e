// Lines for stdout or stderr, written by a thread of their own: a reader that
// stops reading (a pipe nobody drains, a console held by a selection) holds up
// only the lines, never the program. A line that finds the queue full, or
// whose write fails (a closed pipe), is dropped and counted.
#ifndef TOVREL_CLI_LINE_WRITER_H
#define TOVREL_CLI_LINE_WRITER_H

#include <stdint.h>

#include <memory>
#include <string>

namespace cli {

class LineWriter {
public:
    explicit LineWriter(int stream);  // 1 stdout, 2 stderr
    // A write still waiting is left to end with the program.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void Write(const std::string& line);
    // Waits up to ms for the queue to empty; false when lines still waited,
    // which then count as dropped.
    bool Drain(int ms);
    uint64_t Dropped() const;
    // Why the first line was dropped: the system's reason, or "the output was not read".
    std::string Why() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;  // with the thread, which may outlive this
};

}  // namespace cli

#endif
