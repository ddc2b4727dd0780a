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
    hal::Nanoseconds t = origin_ + at;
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

bool read_pcap(const std::string& path, std::vector<CapturedFrame>& frames, std::string& error)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = nullptr;
    if (path == "-") {
        p = pcap_open_offline(path.c_str(), errbuf);
    } else {
        // Opened here rather than by libpcap, whose reason would start with
        // the path that every caller names already.
        FILE* in = std::fopen(path.c_str(), "rb");
        if (in == nullptr) {
            error = std::strerror(errno);
            return false;
        }
        p = pcap_fopen_offline(in, errbuf);
        if (p == nullptr) {
            fclose(in);
        }
    }
    if (p == nullptr) {
        error = errbuf;
        return false;
    }
    if (pcap_datalink(p) != DLT_EN10MB) {
        error = "not an Ethernet capture";
        pcap_close(p);
        return false;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc;
    while ((rc = pcap_next_ex(p, &header, &data)) == 1) {
        hal::Nanoseconds t = static_cast<hal::Nanoseconds>(header->ts.tv_sec) * hal::kSecond +
                             static_cast<hal::Nanoseconds>(header->ts.tv_usec) * hal::kMicrosecond;
        frames.push_back({t, std::vector<uint8_t>(data, data + header->caplen)});
    }
    if (rc == -1) {
        error = pcap_geterr(p);
        pcap_close(p);
        return false;
    }
    pcap_close(p);
    return true;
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
