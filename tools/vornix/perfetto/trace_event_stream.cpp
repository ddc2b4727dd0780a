/*
 * Builds one JSON object piece by piece: the constructor writes its head, put() adds an event and
 * finish() writes the tail with the run's notes. event() counts an event against the limit, then
 * holds it until set_time_base() supplies the origin or, once that is known, hands it to put().
 * All text goes through write(), which goes quiet after the first failure, so that ok() and
 * finish() report the error that came first.
 */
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
    events_++;
    if (!origin_known_) {
        // A held event has already been counted, so the bring-up uses up the limit as the run
        // does.
        held_.emplace_back(std::move(e), at);
        return true;
    }
    put(std::move(e), at);
    return true;
}

void TraceEventStream::put(Json e, hal::Nanoseconds at)
{
    e["ts"] = micros(at);
    // The comma goes before an event, not after it, so the array can end at any moment without a
    // trailing one.
    write((written_ == 0 ? "" : ",\n") + e.dump());
    written_++;
}

void TraceEventStream::set_time_base(hal::Nanoseconds origin, hal::Nanoseconds wall_at_origin)
{
    origin_ = origin;
    wall_at_origin_ = wall_at_origin;
    origin_known_ = true;
    for (auto& [e, at] : held_) {
        put(std::move(e), at);
    }
    held_.clear();
    held_.shrink_to_fit();
}

bool TraceEventStream::finish(Json other)
{
    if (finished_) {
        return ok();
    }
    if (!origin_known_) {
        // Without this, events still held would be missing from the file.
        set_time_base(0, 0);
    }
    finished_ = true;
    other["time_origin"] = "the run's start (ts 0); the bring-up before it is negative";
    other["start_unix_ns"] = wall_at_origin_;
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
        // fclose() stands before the test of write_error_, so the file is closed even after an
        // earlier failure.
        if (owned_ && std::fclose(file_) != 0 && write_error_ == 0) {
            write_error_ = errno ? errno : EIO;
            error_ = std::strerror(write_error_);
        }
        // Standard output stays in file_ because reader_gone() compares against it after the end.
        file_ = owned_ ? nullptr : file_;
    }
    return write_error_ == 0 && error_.empty();
}

} // namespace vornix::perfetto
