/*
 * Builds test frames whose content can be computed again from the tag, and compares what a station
 * received with them. test_frame makes the bytes, on_the_wire gives the form the receiver should
 * see, and frame_tag reads the tag back so that the expected frame can be rebuilt.
 * arrival_difference then reports the first mismatch in words. No state is kept between calls.
 */
#include "tools/vornix/conform/test_frame.h"

#include <algorithm>
#include <cstdio>

namespace vornix::conform {

namespace {

// splitmix64: every byte of a frame follows from its tag and offset alone.
uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::string hex2(uint8_t v)
{
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v);
    return b;
}

// Where two byte runs first differ, or -1.
long first_difference(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    // The common part is compared first; if it agrees, the shorter length is the position, so 60
    // bytes against an otherwise equal 64 give 60.
    size_t n = std::min(a.size(), b.size());
    auto m = std::mismatch(a.begin(), a.begin() + long(n), b.begin());
    if (m.first != a.begin() + long(n)) {
        return long(m.first - a.begin());
    }
    return a.size() == b.size() ? -1 : long(n);
}

std::string byte_note(const char* what, long at, std::span<const uint8_t> got, std::span<const uint8_t> want)
{
    // A position past the end of either run means that only the lengths differ, and there is no
    // pair of bytes to quote.
    if (size_t(at) >= got.size() || size_t(at) >= want.size()) {
        return std::string(what) + " holds " + std::to_string(got.size()) + " bytes where " +
               std::to_string(want.size()) + " were expected";
    }
    return std::string(what) + " byte " + std::to_string(at) + " is " + hex2(got[size_t(at)]) + " where " +
           hex2(want[size_t(at)]) + " was sent";
}

} // namespace

std::vector<uint8_t> test_frame(const Mac& destination, const Mac& source, uint64_t tag, size_t length)
{
    std::vector<uint8_t> f(length);
    for (size_t i = 0; i < length; i++) {
        if (i < 6) {
            f[i] = destination[i];
        } else if (i < 12) {
            f[i] = source[i - 6];
        } else if (i == 12) {
            f[i] = uint8_t(kEtherType >> 8);
        } else if (i == 13) {
            // The type is stored high byte first, as Ethernet has it, while the tag after it goes
            // low byte first.
            f[i] = uint8_t(kEtherType);
        } else if (i < kTagged && length >= kTagged) {
            f[i] = uint8_t(tag >> (8 * (i - kHeader)));
        } else {
            // Multiplying by 0x10000 leaves the low 16 bits to the offset, so tag and offset do
            // not overlap in frames up to kMaxSend. Tag bits from 48 upwards are shifted out and
            // do not affect these bytes.
            f[i] = uint8_t(mix(tag * 0x10000 + i) >> 24);
        }
    }
    return f;
}

std::vector<uint8_t> on_the_wire(std::span<const uint8_t> sent)
{
    std::vector<uint8_t> f(sent.begin(), sent.end());
    if (f.size() < kMinWire) {
        f.resize(kMinWire, kPadByte);
    }
    return f;
}

std::optional<uint64_t> frame_tag(std::span<const uint8_t> frame)
{
    if (frame.size() < kTagged) {
        return std::nullopt;
    }
    uint64_t tag = 0;
    for (size_t i = 0; i < 8; i++) {
        // Mirrors the order in test_frame: bytes 02 00 00 00 01 00 00 00 give 0x100000002. A
        // shorter frame padded to 60 bytes passes the size check as well, but what is read from it
        // is no tag.
        tag |= uint64_t(frame[kHeader + i]) << (8 * i);
    }
    return tag;
}

std::string arrival_difference(const Arrival& a, std::span<const uint8_t> want, UINT lookahead_limit)
{
    // The expected frame must hold at least a header, or this subtraction wraps; on_the_wire
    // ensures it with its 60 bytes.
    const UINT data = UINT(want.size() - kHeader);
    if (a.packet_size != data) {
        return "indicated with " + std::to_string(a.packet_size) + " data bytes where the frame carries " +
               std::to_string(data);
    }
    if (long at = first_difference(a.header, want.first(kHeader)); at >= 0) {
        return byte_note("the indicated header", at, a.header, want.first(kHeader));
    }
    // A 60-byte frame has 46 data bytes, so a limit of 256 makes 46 due, while a 1514-byte frame
    // makes the full 256 due.
    const UINT look = std::min(lookahead_limit, data);
    if (a.lookahead.size() != look) {
        return "indicated with a lookahead of " + std::to_string(a.lookahead.size()) + " bytes where " +
               std::to_string(look) + " are due";
    }
    if (long at = first_difference(a.lookahead, want.subspan(kHeader, look)); at >= 0) {
        return byte_note("the lookahead", at, a.lookahead, want.subspan(kHeader, look));
    }
    // Status and byte count are tested before the content, so a failed or short transfer is named
    // as such and not as a damaged frame.
    if (a.transfer_status != NDIS_STATUS_SUCCESS) {
        char b[64];
        std::snprintf(b, sizeof b, "NdisTransferData returned 0x%08X", unsigned(a.transfer_status));
        return b;
    }
    if (a.transfer_bytes != a.transfer_asked) {
        return "NdisTransferData moved " + std::to_string(a.transfer_bytes) + " of " +
               std::to_string(a.transfer_asked) + " bytes";
    }
    if (long at = first_difference(a.frame, want); at >= 0) {
        return byte_note("frame", at, a.frame, want);
    }
    return {};
}

} // namespace vornix::conform
