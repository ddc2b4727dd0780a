// Watches the frames that come in from outside for another station using
// this one's identity: a frame whose source is this station's own address
// (a second host with the same address on the switch: the switch then
// delivers to one of the two), or an ARP packet whose sender claims this
// station's IPv4 address from another station address. Keeps the first
// sign it saw, to be told once.
//
//   net::AddressConflictWatch watch(station, ip);
//   port.on_frame_in = [&watch](auto frame) { watch.look(frame); };
//   if (auto c = watch.first()) { ...c->kind, c->from... }
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vornix::net {

class AddressConflictWatch {
public:
    using Station = std::array<uint8_t, 6>;
    using Ip4 = std::array<uint8_t, 4>;

    struct Conflict {
        enum class Kind { OwnStationAddress, ArpClaim } kind;
        Station from;  // the frame's source, or the ARP sender's station address
    };

    AddressConflictWatch(const Station& station, const Ip4& ip) : station_(station), ip_(ip) {}

    void look(std::span<const uint8_t> frame);
    const std::optional<Conflict>& first() const { return first_; }

private:
    Station station_;
    Ip4 ip_;
    std::optional<Conflict> first_;
};

} // namespace vornix::net
