// The handler paths that run with the card unmasked and touch it: a send
// (the frame placed and started, or placed behind the one on the wire),
// the set requests that write the card, and a reset. Setting the lookahead
// only stores it in the record: with no port access there is no place for
// an interrupt to come between, so it is no path here.
#include <array>

#include "host/explore/explore_run.h"
#include "host/explore/explorer.h"

namespace vornix::explore {

namespace {

constexpr std::array<uint8_t, 6> kPeer{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// A frame to the peer cut into buffers of these lengths.
std::vector<Bytes> packet(std::initializer_list<size_t> lengths)
{
    std::vector<Bytes> pieces;
    uint32_t x = 0x5EED;
    size_t at = 0;
    for (size_t length : lengths) {
        Bytes piece(length);
        for (uint8_t& b : piece) {
            b = at < kPeer.size() ? kPeer[at] : uint8_t((x = x * 1103515245u + 12345u) >> 16);
            at++;
        }
        pieces.push_back(piece);
    }
    return pieces;
}

Bytes ulong_bytes(ULONG value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

const std::vector<Event> kBoth{Event::FrameArrives, Event::TransmissionEnds};

Path set_path(std::string id, std::string name, NDIS_OID oid, Bytes value)
{
    return {std::move(id), std::move(name), false, false, kBoth,
            [oid, value](Run& r) { return uint32_t(r.set(oid, value)); }};
}

} // namespace

std::vector<Path> standard_paths()
{
    // 45 bytes: a word-mode carry across a one-byte buffer, an empty buffer,
    // and the spaces that pad it to 60 from an odd address.
    auto short_frame = [](Run& r) { return uint32_t(r.send(packet({7, 1, 0, 37}))); };
    // 300 bytes in two slots, the first buffer ending one byte short of the boundary.
    auto two_slots = [](Run& r) { return uint32_t(r.send(packet({255, 45}))); };
    const Bytes multicast{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA};
    return {
        {"send_word", "send, word mode: a 45-byte frame placed and started", false, false, {Event::FrameArrives},
         short_frame},
        {"send_byte", "send, byte mode: a 45-byte frame placed and started", true, false, {Event::FrameArrives},
         short_frame},
        {"send_behind", "send, word mode: a 300-byte frame placed behind the one on the wire", false, true, kBoth,
         two_slots},
        set_path("filter_hash", "set packet filter: directed, multicast, broadcast (the hash into MAR)",
                 OID_GEN_CURRENT_PACKET_FILTER,
                 ulong_bytes(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST)),
        set_path("filter_promiscuous", "set packet filter: promiscuous (all ones into MAR)",
                 OID_GEN_CURRENT_PACKET_FILTER, ulong_bytes(NDIS_PACKET_TYPE_PROMISCUOUS)),
        set_path("multicast_list", "set multicast list: two addresses", OID_802_3_MULTICAST_LIST, multicast),
        // The reset's first access is its stop, and a stop lets the frame on
        // the line finish: a transmission under way always ends inside the
        // reset's wait for RST, so its end is no event to place.
        {"reset", "reset", false, false, {Event::FrameArrives}, [](Run& r) { return uint32_t(r.reset()); }, true},
    };
}

} // namespace vornix::explore
