#include "host/net/pcap_capture.h"

#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vornix::net {

namespace {
constexpr int kSnapLength = 65535;
constexpr size_t kFileBuffer = 256 * 1024;
}

PcapWriter::PcapWriter(const std::string& path)
{
    handle_ = pcap_open_dead(DLT_EN10MB, kSnapLength);
    if (handle_ == nullptr) {
        error_ = "cannot create a pcap handle";
        return;
    }
    if (path == "-") {
        // A stream of its own on standard output: closing the capture must
        // not close the process's stdout.
        int fd = dup(STDOUT_FILENO);
        FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (out == nullptr) {
            error_ = std::string("standard output: ") + std::strerror(errno);
            if (fd >= 0) {
                close(fd);
            }
            return;
        }
        dumper_ = pcap_dump_fopen(handle_, out);
        if (dumper_ == nullptr) {
            fclose(out);
        }
    } else {
        // Opened here rather than by libpcap: its reason would start with the
        // path, which every caller names already; and a capture file is
        // written in large pieces (a 4 KB stream buffer made one write call
        // every five frames, a fifth of a short demo's real time).
        FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) {
            error_ = std::strerror(errno);
            return;
        }
        // (glibc takes the size only with a buffer of the caller's own.)
        buffer_ = std::make_unique<char[]>(kFileBuffer);
        std::setvbuf(out, buffer_.get(), _IOFBF, kFileBuffer);
        dumper_ = pcap_dump_fopen(handle_, out);
        if (dumper_ == nullptr) {
            fclose(out);
        }
    }
    if (dumper_ == nullptr) {
        error_ = pcap_geterr(handle_);
        return;
    }
    opened_ = true;
    // The file header sits in the stream's buffer until the first flush.
    flush();
}

PcapWriter::~PcapWriter()
{
    finish();
    if (handle_ != nullptr) {
        pcap_close(handle_);
    }
}

void PcapWriter::fail(int error_number)
{
    if (error_.empty()) {
        error_ = error_number != 0 ? std::strerror(error_number) : "write error";
        error_number_ = error_number;
    }
}

void PcapWriter::frame(hal::Nanoseconds at, std::span<const uint8_t> frame)
{
    if (dumper_ == nullptr || !error_.empty()) {
        return;
    }
    hal::Nanoseconds t = wall_origin_ + (at > virtual_origin_ ? at - virtual_origin_ : 0);
    if (t / hal::kSecond > UINT32_MAX) {
        // The format's seconds are 32 bits: they would wrap to 1970.
        error_ = "a frame's time is past the pcap format's last second (2106-02-07)";
        return;
    }
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(t / hal::kSecond);
    header.ts.tv_usec = static_cast<suseconds_t>((t % hal::kSecond) / hal::kMicrosecond);
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = static_cast<bpf_u_int32>(frame.size());
    errno = 0;
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame.data());
    if (ferror(pcap_dump_file(dumper_))) {
        fail(errno);
        return;
    }
    frames_++;
}

bool PcapWriter::flush()
{
    if (dumper_ == nullptr || !error_.empty()) {
        return error_.empty();
    }
    errno = 0;
    if (pcap_dump_flush(dumper_) != 0 || ferror(pcap_dump_file(dumper_))) {
        fail(errno);
    }
    return error_.empty();
}

bool PcapWriter::finish()
{
    if (dumper_ == nullptr) {
        return error_.empty();
    }
    flush();
    // pcap_dump_close closes the stream without saying how that went; a
    // second descriptor closed first reports what the file system kept back.
    int fd = dup(fileno(pcap_dump_file(dumper_)));
    if (fd >= 0 && close(fd) != 0) {
        fail(errno);
    }
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
    return error_.empty();
}

PcapReader::PcapReader(const std::string& path)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (path == "-") {
        handle_ = pcap_open_offline(path.c_str(), errbuf);
    } else {
        // Opened here rather than by libpcap, whose reason would start with
        // the path that every caller names already.
        FILE* in = std::fopen(path.c_str(), "rb");
        if (in == nullptr) {
            error_ = std::strerror(errno);
            return;
        }
        handle_ = pcap_fopen_offline(in, errbuf);
        if (handle_ == nullptr) {
            fclose(in);
        }
    }
    if (handle_ == nullptr) {
        error_ = errbuf;
    } else if (pcap_datalink(handle_) != DLT_EN10MB) {
        error_ = "not an Ethernet capture";
    }
}

PcapReader::~PcapReader()
{
    if (handle_ != nullptr) {
        pcap_close(handle_);
    }
}

void PcapReader::fail(const std::string& why) { error_ = "record " + std::to_string(records_ + 1) + ": " + why; }

bool PcapReader::next(CapturedFrame& frame)
{
    if (handle_ == nullptr || !error_.empty()) {
        return false;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(handle_, &header, &data);
    if (rc == -1) {
        fail(pcap_geterr(handle_));
    }
    if (rc != 1) {
        return false;
    }
    if (header->caplen > header->len) {
        fail("captured length " + std::to_string(header->caplen) + " exceeds its original length " +
             std::to_string(header->len));
        return false;
    }
    hal::Nanoseconds seconds = static_cast<uint32_t>(header->ts.tv_sec);
    hal::Nanoseconds t = seconds * hal::kSecond + static_cast<hal::Nanoseconds>(header->ts.tv_usec) * hal::kMicrosecond;
    if (records_ > 0 && t < last_) {
        earlier_++;
        t = last_;
    }
    last_ = t;
    records_++;
    frame.time = t;
    frame.bytes.assign(data, data + header->caplen);
    return true;
}

bool read_pcap(const std::string& path, std::vector<CapturedFrame>& frames, std::string& error)
{
    PcapReader reader(path);
    CapturedFrame frame;
    while (reader.next(frame)) {
        frames.push_back(std::move(frame));
    }
    error = reader.error();
    return reader.ok();
}

void replay(hal::VirtualClock& clock, Segment& segment, Segment::StationId from,
            const std::vector<CapturedFrame>& frames, hal::Nanoseconds start)
{
    if (frames.empty()) {
        return;
    }
    hal::Nanoseconds first = frames.front().time;
    for (const CapturedFrame& f : frames) {
        hal::Nanoseconds offset = f.time >= first ? f.time - first : 0;
        const std::vector<uint8_t>* bytes = &f.bytes;
        clock.schedule_at(start + offset, [&segment, from, bytes] { segment.transmit(from, *bytes); });
    }
}

} // namespace vornix::net
