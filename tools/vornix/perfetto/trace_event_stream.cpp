#include "tools/vornix/perfetto/trace_event_stream.h"

#include <cerrno>
#include <cstring>

namespace vornix::perfetto {

TraceEventStream::TraceEventStream(const std::string& path, std::string command, uint64_t limit)
    : path_(path), command_(std::move(command)), limit_(limit)
{
    if (path == "-") {
        file_ = stdout;
    } else {
        file_ = std::fopen(path.c_str(), "w");
        owned_ = true;
        if (file_ == nullptr) {
            error_ = std::strerror(errno);
            return;
        }
    }
    write("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n");
}

TraceEventStream::~TraceEventStream()
{
    if (!finished_) {
        finish();
    }
}

void TraceEventStream::write(const std::string& text)
{
    if (file_ == nullptr || write_error_ != 0) {
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
        write_error_ = errno ? errno : EIO;
        error_ = std::strerror(write_error_);
    }
}

bool TraceEventStream::reader_gone() const { return file_ == stdout && write_error_ == EPIPE; }

bool TraceEventStream::event(Json e, hal::Nanoseconds at)
{
    if (full_ || finished_) {
        return false;
    }
    if (events_ >= limit_) {
        full_ = true;
        stopped_at_ = at;
        std::fprintf(stderr,
                     "vornix %s: --perfetto: %llu events written, the file's limit; the run after %.6f s of virtual "
                     "time is not in it\n",
                     command_.c_str(), (unsigned long long)limit_, double(at) / hal::kSecond);
        return false;
    }
    e["ts"] = micros(at);
    write((events_ == 0 ? "" : ",\n") + e.dump());
    events_++;
    return true;
}

bool TraceEventStream::finish(Json other)
{
    if (finished_) {
        return ok();
    }
    finished_ = true;
    other["events"] = events_;
    other["event_limit"] = limit_;
    if (full_) {
        other["truncated_at_us"] = micros(stopped_at_);
        other["note"] = "the event limit was reached: nothing after truncated_at_us is recorded";
    }
    write("\n],\"otherData\":" + other.dump() + "}\n");
    if (file_ != nullptr) {
        if (std::fflush(file_) != 0 && write_error_ == 0) {
            write_error_ = errno ? errno : EIO;
            error_ = std::strerror(write_error_);
        }
        if (owned_ && std::fclose(file_) != 0 && write_error_ == 0) {
            write_error_ = errno ? errno : EIO;
            error_ = std::strerror(write_error_);
        }
        file_ = owned_ ? nullptr : file_;
    }
    return write_error_ == 0 && error_.empty();
}

} // namespace vornix::perfetto
