/*
 * Follows IPv4 fragments by their headers alone and reports when a datagram has used more pbufs
 * than the limit. Each fragment first expires old entries, then adds its pbufs and payload bytes
 * to the entry for its datagram. An entry goes once its bytes reach the total, or by age or
 * crowding.
 */
#include "protocols/lwip/reassembly_watch.h"

#include <algorithm>

namespace vornix::lwip {

namespace {

constexpr size_t kEthernetHeader = 14;
constexpr size_t kIpv4HeaderAtLeast = 20;
constexpr uint16_t kEthertypeIpv4 = 0x0800;
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kOffsetMask = 0x1FFF;
// Datagrams followed at once, at most; the oldest goes first.
constexpr size_t kMostFollowed = 64;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }

} // namespace

bool ReassemblyWatch::frame(std::span<const uint8_t> start, size_t pbufs, uint32_t now_ms)
{
    // These 34 bytes cover every header field read below; IP options are never touched.
    if (start.size() < kEthernetHeader + kIpv4HeaderAtLeast || be16(&start[12]) != kEthertypeIpv4) {
        return false;
    }
    const uint8_t* ip = start.data() + kEthernetHeader;
    uint16_t fragment = be16(ip + 6);
    // The field counts 8-byte units: 185 means byte 1480.
    size_t offset = size_t(fragment & kOffsetMask) * 8;
    bool more = (fragment & kMoreFragments) != 0;
    if (!more && offset == 0) {
        return false;  // not a fragment
    }
    size_t header = size_t(ip[0] & 0x0F) * 4;
    size_t length = be16(ip + 2);
    size_t payload = length > header ? length - header : 0;
    forget_old(now_ms);
    Key key{be32(ip + 12), be32(ip + 16), be16(ip + 4), ip[9]};
    auto [it, fresh] = datagrams_.try_emplace(key);
    Datagram& d = it->second;
    if (fresh) {
        d.first_ms = now_ms;
    }
    d.pbufs += pbufs;
    d.bytes += payload;
    // Only the last fragment reveals the full size: offset 1480 plus 520 bytes gives 2000.
    if (!more) {
        d.total = offset + payload;
    }
    bool dropped_now = false;
    // The flag makes each entry report once, though later fragments still add up.
    if (!d.dropped && d.pbufs > most_pbufs_) {
        d.dropped = true;
        dropped_++;
        dropped_now = true;
    }
    if (d.total != 0 && d.bytes >= d.total) {
        datagrams_.erase(it);  // whole: reassembled, or counted
    }
    return dropped_now;
}

// lwIP lets a datagram wait for its fragments max_age at most.
void ReassemblyWatch::forget_old(uint32_t now_ms)
{
    // Unsigned subtraction survives clock wrap: 0x10 - 0xFFFFFFF0 is 32 ms.
    std::erase_if(datagrams_, [&](const auto& entry) { return now_ms - entry.second.first_ms > max_age_ms_; });
    // Stops at 63, leaving room for the entry frame() may add.
    while (datagrams_.size() >= kMostFollowed) {
        auto oldest = std::min_element(datagrams_.begin(), datagrams_.end(), [](const auto& a, const auto& b) {
            return a.second.first_ms < b.second.first_ms;
        });
        datagrams_.erase(oldest);
    }
}

} // namespace vornix::lwip
