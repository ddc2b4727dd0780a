// Capture of a segment's traffic to a pcap file (Ethernet link type), with
// timestamps from the virtual clock, and replay of such a file onto a
// segment. Both go through libpcap, so tcpdump and tshark read the files.
// A write that fails (a full disk, a closed pipe) is kept as the writer's
// error; nothing more is written after it, and finish() reports it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/net/segment.h"

struct pcap;
struct pcap_dumper;

namespace vornix::net {

class PcapWriter : public FrameSink {
public:
    // Opens (truncates) the file, "-" meaning standard output; ok() tells
    // whether that worked and error() why not.
    explicit PcapWriter(const std::string& path);
    ~PcapWriter() override;
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Opened, and no write has failed so far.
    bool ok() const { return opened_ && error_.empty(); }
    const std::string& error() const { return error_; }
    // The write failed because the file is a pipe whose reader has gone
    // (tcpdump -c, head): it stopped reading on purpose.
    bool reader_gone() const { return error_number_ == EPIPE; }
    // A frame's timestamp is `wall_at_origin` (ns since 1970; 0 gives the
    // same file on every run) plus the virtual time since `virtual_origin`,
    // the moment every output of a run counts from. A frame before it (none
    // in practice: the bring-up sends nothing) is stamped at the origin.
    // Unset, both are 0: virtual time from power-up, from 1970.
    void set_time_base(hal::Nanoseconds virtual_origin, hal::Nanoseconds wall_at_origin)
    {
        virtual_origin_ = virtual_origin;
        wall_origin_ = wall_at_origin;
    }
    void frame(hal::Nanoseconds at, std::span<const uint8_t> frame) override;
    // Writes out what is buffered; false when that or an earlier write failed.
    bool flush();
    // Flushes and closes the file; false (with error()) when any write or
    // the close failed. Frames offered afterwards are dropped.
    bool finish();
    uint64_t frames_written() const { return frames_; }

private:
    void fail(int error_number);

    pcap* handle_ = nullptr;
    pcap_dumper* dumper_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // the file stream's, kept until it is closed
    bool opened_ = false;
    std::string error_;
    int error_number_ = 0;  // of the first failed write, 0 for none or unknown
    hal::Nanoseconds virtual_origin_ = 0;
    hal::Nanoseconds wall_origin_ = 0;
    uint64_t frames_ = 0;
};

struct CapturedFrame {
    hal::Nanoseconds time;
    std::vector<uint8_t> bytes;
};

// Reads a pcap file one record at a time (Ethernet link type only), so that
// a capture of any size takes the memory of one frame. A record's time is
// its seconds as the unsigned 32 bits the format stores (to 2106; libpcap
// hands them over signed) and its microseconds. A record earlier than the
// one before takes that one's time, so that the frames keep the capture's
// order: captures merged from several queues go back a little, and tcpdump
// and tcpreplay take them in their order (such records are counted). A
// record whose captured length exceeds its original length is refused.
class PcapReader {
public:
    // Opens the file, "-" meaning standard input; ok() tells whether that
    // worked and error() why not (the reason does not name the file: the
    // caller does).
    explicit PcapReader(const std::string& path);
    ~PcapReader();
    PcapReader(const PcapReader&) = delete;
    PcapReader& operator=(const PcapReader&) = delete;

    bool ok() const { return error_.empty(); }
    // Names the record that failed by its number (from 1, as tcpdump does).
    const std::string& error() const { return error_; }
    // The next record; false at the end of the file or on an error.
    bool next(CapturedFrame& frame);
    uint64_t records() const { return records_; }
    uint64_t earlier_than_before() const { return earlier_; }

private:
    void fail(const std::string& why);

    pcap* handle_ = nullptr;
    std::string error_;
    uint64_t records_ = 0;
    uint64_t earlier_ = 0;
    hal::Nanoseconds last_ = 0;
};

// Reads every frame of a pcap file, as PcapReader does. Returns false with
// a reason when the file cannot be read (the reason does not name the
// file: the caller does).
bool read_pcap(const std::string& path, std::vector<CapturedFrame>& frames, std::string& error);

// Offers each frame to the segment at its capture time relative to the
// first frame, shifted to start at `start`. The frames must outlive the
// replay: the scheduled offers refer to them.
void replay(hal::VirtualClock& clock, Segment& segment, Segment::StationId from,
            const std::vector<CapturedFrame>& frames, hal::Nanoseconds start);

} // namespace vornix::net
