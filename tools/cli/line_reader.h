// The lines of an input, one at a time and each of a bounded length: a file
// without line ends (/dev/zero) or a line longer than any a log holds is an
// error at once, never a buffer that grows with what comes.
#ifndef TOVREL_CLI_LINE_READER_H
#define TOVREL_CLI_LINE_READER_H

#include <stddef.h>

#include <string>
#include <vector>

#include "input.h"

namespace cli {

class LineReader {
public:
    // The longest line of a candump log is a CAN XL frame of 2048 data
    // bytes, some 4.2 KB.
    static const size_t kMaxLine = 8192;

    explicit LineReader(Input& input) : input_(input), chunk_(64 * 1024) {}

    enum class Got { Line, NothingYet, End, TooLong, Failed };
    // The next line, without its LF or CR LF (the last may have none). It
    // reads the input at most once and waits at most ms for it: NothingYet
    // when no whole line has come. Failed with the system's reason in *error.
    Got Next(std::string* line, int ms, std::string* error);
    // The number of the line given last, or of the one too long, from 1.
    long Number() const { return number_; }
    // After the input was rewound: its first line again.
    void Restart();

private:
    Input& input_;
    std::vector<char> chunk_;
    size_t at_ = 0, end_ = 0;  // what of chunk_ is not yet taken
    std::string partial_;      // the line so far
    long number_ = 0;
    bool ended_ = false;
};

}  // namespace cli

#endif
