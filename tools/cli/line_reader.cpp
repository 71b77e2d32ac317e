#include "line_reader.h"

#include <string.h>

#include <utility>

namespace cli {

LineReader::Got LineReader::Next(std::string* line, int ms, std::string* error) {
    for (bool read = false;; read = true) {
        bool whole = false;
        while (at_ < end_ && !whole) {
            const char* start = chunk_.data() + at_;
            const char* newline = static_cast<const char*>(memchr(start, '\n', end_ - at_));
            size_t take = newline ? static_cast<size_t>(newline - start) : end_ - at_;
            if (partial_.size() + take > kMaxLine) {
                ++number_;
                return Got::TooLong;
            }
            partial_.append(start, take);
            at_ += take + (newline ? 1 : 0);
            whole = newline != nullptr;
        }
        if (!whole && ended_ && partial_.empty()) return Got::End;
        if (whole || ended_) {
            if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
            ++number_;
            *line = std::move(partial_);
            partial_.clear();
            return Got::Line;
        }
        if (read) return Got::NothingYet;
        int n = input_.Read(chunk_.data(), static_cast<int>(chunk_.size()), ms, error);
        if (n == Input::kNothingYet) return Got::NothingYet;
        if (n == Input::kFailed) return Got::Failed;
        at_ = 0;
        end_ = static_cast<size_t>(n);
        ended_ = n == 0;
    }
}

void LineReader::Restart() {
    at_ = end_ = 0;
    partial_.clear();
    number_ = 0;
    ended_ = false;
}

}  // namespace cli
