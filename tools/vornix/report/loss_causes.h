// Why a frame was lost: one vocabulary for every command's summary, its
// JSON (by id) and replay's per-frame report. The ids are stable: scripts
// key on them; a new cause gets a new id, an old one never changes meaning.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornix::report {

enum class LossCause {
    // On the receiving side, in the order a frame meets them.
    Runt,
    CrcError,
    NotListening,
    RingFull,
    TooLong,
    SkippedAtResync,
    // On the sending side.
    SendFailed,
    DroppedByReset,
    DroppedByHalt,
    // Between the wire and the outside, and in the lwIP host (vornix host).
    PortTooShort,
    PortTooLong,
    PortQueueFull,
    PortOutsideRefused,
    HostReceiveDropped,
    HostSendDropped,
    HostReassembly,
};

struct LossCauseInfo {
    LossCause cause;
    std::string_view id;       // snake_case, for JSON and CSV
    std::string_view label;    // for summaries people read
    std::string_view meaning;  // one sentence, for the legends and README
};

inline constexpr std::array<LossCauseInfo, 16> kLossCauses{{
    {LossCause::Runt, "runt", "runt",
     "shorter than 64 bytes with its CRC: the controller drops it before it looks at the address"},
    {LossCause::CrcError, "crc_error", "CRC or alignment error",
     "damaged on the wire: the controller counts it and keeps nothing"},
    {LossCause::NotListening, "not_listening", "receiver stopped or in loopback",
     "for this station, but it arrived while the driver held the controller stopped or in loopback (emptying a "
     "full ring, resetting) or the card did not answer; it never reached the ring"},
    {LossCause::RingFull, "ring_full", "ring full",
     "for this station, but the receive ring in card memory had no room: the controller missed it"},
    {LossCause::TooLong, "too_long", "too long",
     "stored by the controller, but longer than 1514 bytes: the driver refuses to indicate it"},
    {LossCause::SkippedAtResync, "skipped_at_resync", "skipped at a ring resync",
     "stored by the controller, but skipped when the driver resynchronised with the ring after a receive error"},
    {LossCause::SendFailed, "send_failed", "send failed",
     "a send the driver completed with a failure (a reset aborts what it held)"},
    {LossCause::DroppedByReset, "dropped_by_reset", "dropped from the slots by a reset",
     "a send completed as sent, then dropped from the transmit slots by a reset before it reached the wire"},
    {LossCause::DroppedByHalt, "dropped_by_halt", "dropped from the slots by a halt",
     "a send completed as sent, then dropped from the transmit slots by a halt before it reached the wire"},
    {LossCause::PortTooShort, "port_too_short", "from outside, too short",
     "a frame from the TAP device or VDE switch shorter than 14 bytes (14 to 59 are padded to 60)"},
    {LossCause::PortTooLong, "port_too_long", "from outside, too long",
     "a frame from the TAP device or VDE switch longer than 1514 bytes"},
    {LossCause::PortQueueFull, "port_queue_full", "from outside, wire too far behind",
     "a frame from outside that came while the wire was too far behind to queue it"},
    {LossCause::PortOutsideRefused, "port_outside_refused", "refused by the outside",
     "a frame from the wire that the TAP device or VDE switch would not take"},
    {LossCause::HostReceiveDropped, "host_receive_dropped", "host receive dropped",
     "indicated to the lwIP host, but dropped there: no pbuf, a short transfer, a bad length or a full queue"},
    {LossCause::HostSendDropped, "host_send_dropped", "host send dropped",
     "a packet lwIP sent that never reached the miniport: no NDIS packet or buffer free, or no binding"},
    {LossCause::HostReassembly, "reassembly", "datagram too fragmented",
     "an IPv4 datagram in more fragments than lwIP's reassembly holds"},
}};

// The table is indexed by cause: each row must sit at its cause's place.
constexpr bool rows_in_cause_order()
{
    for (size_t i = 0; i < kLossCauses.size(); i++) {
        if (static_cast<size_t>(kLossCauses[i].cause) != i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_cause_order());

constexpr const LossCauseInfo& loss_cause(LossCause cause)
{
    return kLossCauses[static_cast<size_t>(cause)];
}

// Frames lost, by cause, in the order they are shown.
using Losses = std::vector<std::pair<LossCause, uint64_t>>;

inline uint64_t total(const Losses& losses)
{
    uint64_t n = 0;
    for (const auto& [cause, count] : losses) {
        n += count;
    }
    return n;
}

// "ring full 15, receiver stopped or in loopback 81" (causes with no frame
// left out; "none" when there is none).
std::string format_losses(const Losses& losses);

// The causes in a summary with their meanings, one per line, indented.
std::string loss_legend(const Losses& losses, std::string_view indent);

} // namespace vornix::report
