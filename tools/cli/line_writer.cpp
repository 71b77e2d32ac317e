#include "line_writer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform.h"

namespace cli {

namespace {

// About a thousand lines of serve's log.
const size_t kMaxQueued = 64 * 1024;
const char kNotRead[] = "the output was not read";

}  // namespace

struct LineWriter::Shared {
    int stream = 1;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> lines;  // the writer's once taken from here
    size_t bytes = 0;               // of lines
    bool writing = false;
    bool gaveUp = false;  // Drain counted the line being written
    bool stop = false;
    uint64_t dropped = 0;
    std::string why;

    void Drop(uint64_t count, const std::string& reason) {
        dropped += count;
        if (why.empty()) why = reason;
    }

    static void Run(std::shared_ptr<Shared> s) {
        std::unique_lock<std::mutex> hold(s->lock);
        for (;;) {
            s->changed.wait(hold, [&] { return s->stop || !s->lines.empty(); });
            if (s->lines.empty()) return;
            std::string line = std::move(s->lines.front());
            s->lines.pop_front();
            s->bytes -= line.size();
            s->writing = true;
            hold.unlock();
            std::string error;
            bool ok = WriteLine(s->stream, line, &error);
            hold.lock();
            if (!ok && !s->gaveUp) s->Drop(1, error);
            s->writing = s->gaveUp = false;
            s->changed.notify_all();
        }
    }
};

LineWriter::LineWriter(int stream) : shared_(std::make_shared<Shared>()) {
    shared_->stream = stream;
    std::thread(Shared::Run, shared_).detach();
}

LineWriter::~LineWriter() {
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->stop = true;
    shared_->changed.notify_all();
}

void LineWriter::Write(const std::string& line) {
    std::lock_guard<std::mutex> hold(shared_->lock);
    if (shared_->bytes + line.size() > kMaxQueued) {
        shared_->Drop(1, kNotRead);
        return;
    }
    shared_->lines.push_back(line);
    shared_->bytes += line.size();
    shared_->changed.notify_all();
}

bool LineWriter::Drain(int ms) {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> hold(s.lock);
    if (s.changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return s.lines.empty() && !s.writing; }))
        return true;
    s.Drop(s.lines.size() + (s.writing && !s.gaveUp ? 1 : 0), kNotRead);
    s.gaveUp = s.writing;
    s.lines.clear();
    s.bytes = 0;
    return false;
}

uint64_t LineWriter::Dropped() const {
    std::lock_guard<std::mutex> hold(shared_->lock);
    return shared_->dropped;
}

std::string LineWriter::Why() const {
    std::lock_guard<std::mutex> hold(shared_->lock);
    return shared_->why;
}

}  // namespace cli
