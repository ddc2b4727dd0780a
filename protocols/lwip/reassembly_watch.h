// IPv4 fragments as lwIP's reassembly takes them. lwIP holds at most
// IP_REASS_MAX_PBUFS pbufs of datagrams being reassembled, and the host
// gives it a frame as one pbuf, or two when the frame is longer than the
// lookahead: a datagram in more pbufs than that (a ping of more than five
// full-size fragments) can never be put together, and lwIP drops it with
// no count (its statistics are off in Debian's build). The watch counts
// those datagrams, each once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>

namespace vornix::lwip {

class ReassemblyWatch {
public:
    explicit ReassemblyWatch(size_t most_pbufs, uint32_t max_age_ms) : most_pbufs_(most_pbufs), max_age_ms_(max_age_ms) {}

    // A frame (its first bytes: Ethernet header and the IPv4 header at
    // least) taken into the stack in `pbufs` pbufs at `now_ms`. True when it
    // makes its datagram one that lwIP cannot reassemble.
    bool frame(std::span<const uint8_t> start, size_t pbufs, uint32_t now_ms);
    uint64_t dropped() const { return dropped_; }
    size_t most_pbufs() const { return most_pbufs_; }

private:
    // Source, destination, identification, protocol.
    using Key = std::tuple<uint32_t, uint32_t, uint16_t, uint8_t>;
    struct Datagram {
        size_t pbufs = 0;
        size_t bytes = 0;
        size_t total = 0;  // known once the last fragment came
        uint32_t first_ms = 0;
        bool dropped = false;
    };
    void forget_old(uint32_t now_ms);

    size_t most_pbufs_;
    uint32_t max_age_ms_;
    std::map<Key, Datagram> datagrams_;
    uint64_t dropped_ = 0;
};

} // namespace vornix::lwip
