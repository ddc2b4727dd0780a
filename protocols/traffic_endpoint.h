// A protocol that drives a traffic stream through an adapter and checks the
// stream coming back: it keeps up to `window` packets with the miniport,
// sends the next one from each send completion, and verifies every received
// frame byte for byte (lookahead, then the rest through NdisTransferData),
// counting losses and disorder per stream. Nothing is allocated per frame.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "host/ndis/packets.h"
#include "host/ndis/protocol.h"
#include "protocols/traffic_frame.h"

namespace vornix::protocols {

struct TrafficConfig {
    uint32_t stream = 1;        // the stream this endpoint sends
    MacAddress destination{};   // where its frames go
    uint64_t frames = 0;        // how many to send
    size_t min_length = 60;     // whole frame, header included
    size_t max_length = 1514;
    uint32_t seed = 1;
    size_t window = 8;          // packets held by the miniport at most
    bool random_chains = false; // cut each packet into buffers of random sizes, empty ones too
    // Buffer shape for NdisTransferData: sizes of the buffers, the last one
    // taking the rest; empty means one buffer.
    std::vector<UINT> transfer_shape;
};

struct TrafficStats {
    uint64_t sent = 0;            // handed to the miniport
    uint64_t completed_ok = 0;    // send completions with success
    uint64_t completed_failed = 0;
    uint64_t received = 0;        // indications of traffic frames
    uint64_t verified = 0;        // frames whose every byte matched
    uint64_t corrupt = 0;
    uint64_t lost = 0;            // sequence numbers skipped
    uint64_t out_of_order = 0;    // sequence numbers seen late or twice
    uint64_t foreign = 0;         // indications that are not traffic frames
    uint64_t short_transfers = 0; // transfers that delivered fewer bytes than asked
    uint64_t bytes_received = 0;
};

class TrafficEndpoint : public ndis::Protocol {
public:
    explicit TrafficEndpoint(TrafficConfig config);

    // The binding this endpoint sends and receives through.
    void attach(ndis::Binding& binding);
    // The adapter's current address, asked of the miniport.
    MacAddress own_address();
    // Fills the window; later sends come from completions.
    void start();
    // Sends at most one packet towards filling the window, so that streams
    // that start at the same moment take turns instead of one waiting for
    // another's whole window. False when nothing could be sent (the window
    // full, the stream ended or refused): the start is then complete.
    bool start_step();
    // Sends nothing more: the stream ends with the frames already sent.
    void stop() { config_.frames = next_sequence_; }
    bool done_sending() const { return stats_.completed_ok + stats_.completed_failed == config_.frames; }
    const TrafficStats& stats() const { return stats_; }
    const TrafficConfig& config() const { return config_; }

    NDIS_STATUS receive(ndis::Binding& binding, std::span<const uint8_t> header, std::span<const uint8_t> lookahead,
                        UINT packet_size) override;
    void send_complete(ndis::Binding& binding, PNDIS_PACKET packet, NDIS_STATUS status) override;
    void unbound(ndis::Binding& binding) override;

private:
    struct Slot {
        std::array<uint8_t, 1514> frame{};
        NDIS_PACKET* packet = nullptr;
        bool busy = false;
    };
    void send_next();
    void fill_window();
    void finish(Slot& slot, NDIS_STATUS status);
    void build_chain(Slot& slot, size_t length);
    void check_sequence(TrafficId id);
    bool transfer_rest(TrafficId id, size_t offset, UINT count);

    TrafficConfig config_;
    ndis::Binding* binding_ = nullptr;
    MacAddress own_{};
    std::mt19937 rng_;
    ndis::PacketPool packets_;
    ndis::BufferPool buffers_;
    std::vector<Slot> slots_;
    uint64_t next_sequence_ = 0;
    // How deep send_next is nested in itself, and whether a call too deep
    // to send left work for the outermost one.
    unsigned send_depth_ = 0;
    bool more_wanted_ = false;
    // Packets fill_window may still hand over now (start_step sets one).
    size_t send_budget_ = SIZE_MAX;
    std::map<uint32_t, uint64_t> expected_;  // next sequence per stream
    // Receive side: one packet whose chain follows transfer_shape.
    std::array<uint8_t, 1514> rx_area_{};
    NDIS_PACKET* rx_packet_ = nullptr;
    TrafficStats stats_;
};

} // namespace vornix::protocols
