// A file in the Chrome Trace Event format (the JSON that ui.perfetto.dev and
// chrome://tracing open), written as the run goes: each event is one line
// of the "traceEvents" array the moment it is made, so memory stays the
// same whatever the run's length. The file holds at most `limit` events;
// past it the stream records nothing more, ends the array with a note of
// where it stopped, and says so once on standard error.
//
// Times are virtual nanoseconds; the format counts microseconds, written
// here with the nanoseconds as the fraction.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "host/hal/clock.h"

namespace vornix::perfetto {

using Json = nlohmann::ordered_json;

class TraceEventStream {
public:
    // Some 250 MB of JSON, which the Perfetto UI still opens.
    static constexpr uint64_t kDefaultLimit = 2'000'000;

    // `path` "-" is standard output. ok() says whether it could be opened.
    TraceEventStream(const std::string& path, std::string command, uint64_t limit = kDefaultLimit);
    ~TraceEventStream();
    TraceEventStream(const TraceEventStream&) = delete;
    TraceEventStream& operator=(const TraceEventStream&) = delete;

    bool ok() const { return error_.empty() && write_error_ == 0; }
    const std::string& error() const { return error_; }
    // The file is standard output and its reader has gone (| head).
    bool reader_gone() const;

    // One event; ts is put in from `at`. False once the limit is reached.
    bool event(Json e, hal::Nanoseconds at);
    bool full() const { return full_; }
    uint64_t events() const { return events_; }

    // Ends the document (with `other`, the run's own notes) and closes the
    // file. False, with error(), when a write or the close failed.
    bool finish(Json other = Json::object());

    // Microseconds with the nanoseconds kept: 40310400 ns is 40310.4.
    static double micros(hal::Nanoseconds ns) { return double(ns) / 1000.0; }

private:
    void write(const std::string& text);

    std::FILE* file_ = nullptr;
    bool owned_ = false;
    std::string path_;
    std::string command_;
    std::string error_;
    int write_error_ = 0;
    uint64_t limit_;
    uint64_t events_ = 0;
    bool full_ = false;
    hal::Nanoseconds stopped_at_ = 0;
    bool finished_ = false;
};

} // namespace vornix::perfetto
