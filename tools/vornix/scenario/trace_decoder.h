// The bus trace as a logic analyser shows it: one line per port access
// (virtual time, adapter, port, page, register, value) with command and
// status values decoded ("CR 0x22 = page 0, abort DMA, start",
// "ISR 0x03 = PRX PTX"), markers where the wrapper enters and leaves the
// driver's handlers, and frames as they end on the wire. Filters by adapter
// and by a window of virtual time; runs of data-port accesses may be folded
// into one line.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/hal/port_bus.h"

namespace vornix::scenario {

// What a command or status value means, for the register it was read from
// or written to ("page 0, abort DMA, start"); empty when nothing applies.
std::string decode_register_value(const char* mnemonic, bool write, uint16_t value);

// What becomes of the bring-up (every line before the origin): shown line
// by line, folded into one line per adapter, or left out.
enum class BringUp { Show, Fold, Skip };

// "show", "fold", "skip"; nothing for any other word.
std::optional<BringUp> parse_bring_up(const std::string& word);

struct TraceFilter {
    std::vector<std::string> adapters;          // empty: all
    // Times count from the run's start (every adapter up); the bring-up
    // before it shows with negative times.
    std::optional<hal::Nanoseconds> from;
    std::optional<hal::Nanoseconds> to;
    bool fold_data = false;                     // one line per run of data-port accesses
    BringUp bring_up = BringUp::Show;
    uint64_t max_lines = 0;                     // 0: every line
};

// A frame as it ends on the wire: "frame SRC -> DST  directed, 60 bytes, from NAME".
std::string describe_frame(std::span<const uint8_t> bytes, const std::string& from);

class TraceWriter {
public:
    TraceWriter(std::FILE* out, TraceFilter filter) : out_(out), filter_(std::move(filter)) {}
    ~TraceWriter() { finish(); }

    // The port ranges that belong to each adapter.
    void add_adapter(std::string name, uint32_t io_base, uint32_t ports);

    void access(const hal::TraceRecord& r);
    void handler(hal::Nanoseconds at, const std::string& adapter, const char* handler, bool entering);
    void frame(hal::Nanoseconds at, const std::string& text);
    void note(hal::Nanoseconds at, const std::string& adapter, const std::string& text);
    void finish()
    {
        if (!origin_known_) {
            set_origin(0);
        }
        flush_data_run();
        if (std::fflush(out_) != 0) {
            keep_error();
        }
    }
    // The reason (an errno value) of the first write that failed, 0 if none.
    int write_error() const { return write_error_; }
    // Until the run's start is known, lines are held back; then they are
    // printed with times counted from it.
    void set_origin(hal::Nanoseconds origin);

    uint64_t lines() const { return lines_; }
    bool in_window(hal::Nanoseconds at) const
    {
        if (!origin_known_ || at < origin_) {
            return !filter_.from;   // the bring-up, unless a window was asked for
        }
        return (!filter_.from || at - origin_ >= *filter_.from) && (!filter_.to || at - origin_ <= *filter_.to);
    }

private:
    const std::string* adapter_of(uint32_t port) const;
    bool wanted(const std::string& adapter) const;
    void line(hal::Nanoseconds at, const std::string& adapter, const std::string& text);
    void flush_data_run();
    void keep_error()
    {
        if (write_error_ == 0) {
            write_error_ = errno;
        }
    }

    struct Range {
        std::string name;
        uint32_t base;
        uint32_t count;
    };
    std::FILE* out_;
    int write_error_ = 0;
    TraceFilter filter_;
    std::vector<Range> ranges_;
    uint64_t lines_ = 0;
    hal::Nanoseconds origin_ = 0;
    bool origin_known_ = false;
    struct Held {
        hal::Nanoseconds at;
        std::string adapter, text;
    };
    std::vector<Held> held_;
    // The bring-up folded: lines, first and last time, by adapter.
    struct Folded {
        uint64_t lines = 0;
        hal::Nanoseconds first = 0, last = 0;
    };
    std::map<std::string, Folded> folded_;
    void print_folded();
    // A run of data-port accesses being folded.
    struct DataRun {
        hal::TraceRecord first{};
        const std::string* adapter = nullptr;
        uint64_t count = 0;
        hal::Nanoseconds last = 0;
    } run_;
};

} // namespace vornix::scenario
