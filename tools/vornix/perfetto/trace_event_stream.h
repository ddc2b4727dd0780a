// A file in the Chrome Trace Event format (the JSON that ui.perfetto.dev and
// chrome://tracing open), written as the run goes: each event is one line
// of the "traceEvents" array the moment it is made, so memory stays the
// same whatever the run's length. The file holds at most `limit` events;
// past it the stream records nothing more, ends the array with a note of
// where it stopped, and says so once on standard error.
//
// Times are virtual nanoseconds; the format counts microseconds, written
// here with the nanoseconds as the fraction, from the run's start as every
// output of a run counts (tools/vornix/report/time_base.h): events made
// before the start is known (the bring-up) are held, then written with
// times before it, negative.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/hal/clock.h"
#include "tools/vornix/perfetto/event_limit.h"

namespace vornix::perfetto {

using Json = nlohmann::ordered_json;

class TraceEventStream {
public:
    static constexpr uint64_t kDefaultLimit = kDefaultEventLimit;

    // `path` "-" is standard output. ok() says whether it could be opened.
    TraceEventStream(const std::string& path, std::string command, uint64_t limit = kDefaultLimit);
    ~TraceEventStream();
    TraceEventStream(const TraceEventStream&) = delete;
    TraceEventStream& operator=(const TraceEventStream&) = delete;

    bool ok() const { return error_.empty() && write_error_ == 0; }
    const std::string& error() const { return error_; }
    // The file is standard output and its reader has gone (| head).
    bool reader_gone() const;

    // The run's start: ts counts from `origin`; `wall_at_origin` (ns since
    // 1970, 0 with --pcap-time-zero) goes into otherData. Unset when the
    // file ends, the origin is power-up.
    void set_time_base(hal::Nanoseconds origin, hal::Nanoseconds wall_at_origin);

    // One event; ts is put in from `at`. False once the limit is reached.
    bool event(Json e, hal::Nanoseconds at);
    bool full() const { return full_; }
    uint64_t events() const { return events_; }

    // Ends the document (with `other`, the run's own notes) and closes the
    // file. False, with error(), when a write or the close failed.
    bool finish(Json other = Json::object());

    // Microseconds since the origin with the nanoseconds kept: 40310400 ns
    // after it is 40310.4.
    double micros(hal::Nanoseconds ns) const { return (double(ns) - double(origin_)) / 1000.0; }
    // A length of time in microseconds.
    static double duration_micros(hal::Nanoseconds ns) { return double(ns) / 1000.0; }

private:
    void write(const std::string& text);
    void put(Json e, hal::Nanoseconds at);

    std::FILE* file_ = nullptr;
    bool owned_ = false;
    std::string path_;
    std::string command_;
    std::string error_;
    int write_error_ = 0;
    uint64_t limit_;
    uint64_t events_ = 0;
    uint64_t written_ = 0;
    bool full_ = false;
    hal::Nanoseconds stopped_at_ = 0;
    bool finished_ = false;
    bool origin_known_ = false;
    hal::Nanoseconds origin_ = 0;
    hal::Nanoseconds wall_at_origin_ = 0;
    std::vector<std::pair<Json, hal::Nanoseconds>> held_;  // before the origin was known
};

} // namespace vornix::perfetto
