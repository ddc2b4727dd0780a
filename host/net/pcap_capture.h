// Capture of a segment's traffic to a pcap file (Ethernet link type), with
// timestamps from the virtual clock, and replay of such a file onto a
// segment. Both go through libpcap, so tcpdump and tshark read the files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/net/segment.h"

struct pcap;
struct pcap_dumper;

namespace vornix::net {

class PcapWriter : public FrameSink {
public:
    // Opens (truncates) the file; ok() tells whether that worked and error()
    // why not.
    explicit PcapWriter(const std::string& path);
    ~PcapWriter() override;
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    bool ok() const { return dumper_ != nullptr; }
    const std::string& error() const { return error_; }
    void frame(hal::Nanoseconds at, std::span<const uint8_t> frame) override;
    void flush();
    uint64_t frames_written() const { return frames_; }

private:
    pcap* handle_ = nullptr;
    pcap_dumper* dumper_ = nullptr;
    std::string error_;
    uint64_t frames_ = 0;
};

struct CapturedFrame {
    hal::Nanoseconds time;
    std::vector<uint8_t> bytes;
};

// Reads every frame of a pcap file (Ethernet link type only). Returns false
// with a reason when the file cannot be read.
bool read_pcap(const std::string& path, std::vector<CapturedFrame>& frames, std::string& error);

// Offers each frame to the segment at its capture time relative to the
// first frame, shifted to start at `start`. The frames must outlive the
// replay: the scheduled offers refer to them.
void replay(hal::VirtualClock& clock, Segment& segment, Segment::StationId from,
            const std::vector<CapturedFrame>& frames, hal::Nanoseconds start);

} // namespace vornix::net
