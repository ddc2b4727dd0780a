/*
 * Checks each incoming frame's source address, then the sender fields of ARP packets, against this
 * station's identity, and stops looking once first_ is set.
 */
#include "host/net/address_conflict.h"

#include <algorithm>

namespace vornix::net {

namespace {

constexpr size_t kSourceAt = 6;
constexpr size_t kTypeAt = 12;
constexpr uint16_t kArpType = 0x0806;
// In an Ethernet/IPv4 ARP packet after the 14-byte header: hardware and
// protocol types and sizes (6), the operation (2), then the sender.
constexpr size_t kArpSenderStationAt = 14 + 8;
constexpr size_t kArpSenderIpAt = kArpSenderStationAt + 6;

// Compares only as many bytes as want has; bytes must be at least that long.
bool same(std::span<const uint8_t> bytes, std::span<const uint8_t> want)
{
    return std::equal(want.begin(), want.end(), bytes.begin());
}

} // namespace

void AddressConflictWatch::look(std::span<const uint8_t> frame)
{
    if (first_ || frame.size() < kTypeAt + 2) {
        return;
    }
    // Tested before ARP, so an ARP frame from our own address counts as OwnStationAddress.
    if (same(frame.subspan(kSourceAt), station_)) {
        first_ = Conflict{Conflict::Kind::OwnStationAddress, station_};
        return;
    }
    uint16_t type = uint16_t(frame[kTypeAt] << 8 | frame[kTypeAt + 1]);
    // The sender's IPv4 address fills bytes 28 to 31, so shorter ARP frames are ignored.
    if (type != kArpType || frame.size() < kArpSenderIpAt + ip_.size()) {
        return;
    }
    std::span<const uint8_t> sender = frame.subspan(kArpSenderStationAt, 6);
    if (same(frame.subspan(kArpSenderIpAt), ip_) && !same(sender, station_)) {
        Station from{};
        std::copy(sender.begin(), sender.end(), from.begin());
        first_ = Conflict{Conflict::Kind::ArpClaim, from};
    }
}

} // namespace vornix::net
