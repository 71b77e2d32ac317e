#include "echo_filter.h"

#include <string.h>

namespace cli {

namespace {

bool Same(const STRUCT_CAN_DATA& a, const STRUCT_CAN_DATA& b) {
    return a.Extended == b.Extended && a.Remote == b.Remote && a.Length == b.Length && a.Id == b.Id &&
           a.Length >= 0 && a.Length <= 8 && memcmp(a.Data, b.Data, static_cast<size_t>(a.Length)) == 0;
}

}  // namespace

void EchoFilter::Asked(const STRUCT_CAN_DATA& frame, double at) {
    if (sent_.size() >= kMaxLooked) sent_.pop_front();
    sent_.push_back(Sent{frame, at, -1});
}

void EchoFilter::Answered(bool acknowledged, double at) {
    for (auto it = sent_.begin(); it != sent_.end(); ++it) {
        if (it->answered >= 0) continue;
        if (acknowledged) it->answered = at;
        else sent_.erase(it);
        break;
    }
    // On a quiet bus no frame ends the look for echoes that never come.
    while (!sent_.empty() && sent_.front().answered >= 0 && at > sent_.front().answered + kWithinSeconds)
        sent_.pop_front();
}

bool EchoFilter::Echo(const STRUCT_CAN_DATA& frame, double at) {
    for (auto it = sent_.begin(); it != sent_.end();) {
        if (at < it->asked) return false;  // before this request and all after it
        bool answered = it->answered >= 0;
        if (answered && at > it->answered + kWithinSeconds) {
            it = sent_.erase(it);
            continue;
        }
        if (Same(it->frame, frame)) {
            sent_.erase(it);
            return true;
        }
        // The echo would have come first of all after the acknowledgement.
        if (answered && at > it->answered) {
            it = sent_.erase(it);
            continue;
        }
        ++it;
    }
    return false;
}

}  // namespace cli
