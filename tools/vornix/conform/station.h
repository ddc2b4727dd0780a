// The protocol the conformance run binds to each adapter. It sends frames
// cut into exactly the buffer chain a case asks for (empty buffers too) and
// knows each packet by its tag until it comes back; it fetches every frame
// it is indicated through NdisTransferData into a chain of a chosen shape,
// and hands it to the case inside the indication. Every completion is
// recorded with its status, and one for a packet it does not hold counted.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "host/hal/clock.h"
#include "host/ndis/packets.h"
#include "host/ndis/protocol.h"
#include "tools/vornix/conform/test_frame.h"

namespace vornix::machine {
class Machine;
}

namespace vornix::conform {

struct Completion {
    uint64_t tag;
    NDIS_STATUS status;
    uint64_t at_ns;
};

class Station : public ndis::Protocol {
public:
    Station(const hal::VirtualClock& clock, size_t packets, size_t buffers_per_packet);
    ~Station() override;
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Binds and sets the binding's packet filter; false when either fails.
    bool bind(machine::Machine& machine, size_t adapter, ULONG filter);
    void unbind();
    ndis::Binding* binding() { return binding_; }

    // ---- sending ----
    // Hands the frame to the miniport cut into `layout` (lengths summing to
    // the frame's). NDIS_STATUS_RESOURCES when every packet is out.
    NDIS_STATUS send(uint64_t tag, std::span<const uint8_t> frame, std::span<const UINT> layout);
    bool has_free_packet() const { return !free_.empty(); }
    size_t with_miniport() const { return slots_.size() - free_.size(); }
    const std::vector<Completion>& completions() const { return completions_; }
    uint64_t stray_completions() const { return stray_; }
    // Called after a completion was recorded; the case may send again.
    std::function<void(const Completion&)> on_completion;

    // ---- receiving ----
    // Buffers of the receive chain (the last takes the rest); with
    // from_lookahead_end only the bytes past the lookahead are fetched.
    void set_transfer(std::vector<UINT> shape, bool from_lookahead_end);
    // Called inside the indication; when unset, arrivals are kept.
    std::function<void(const Arrival&)> on_arrival;
    std::vector<Arrival>& arrivals() { return arrivals_; }
    uint64_t arrival_count() const { return arrival_count_; }

    const std::vector<NDIS_STATUS>& resets() const { return resets_; }
    bool was_unbound() const { return unbound_; }

    // ---- the wrapper's callbacks ----
    NDIS_STATUS receive(ndis::Binding& binding, std::span<const uint8_t> header, std::span<const uint8_t> lookahead,
                        UINT packet_size) override;
    void send_complete(ndis::Binding& binding, PNDIS_PACKET packet, NDIS_STATUS status) override;
    void reset_complete(ndis::Binding& binding, NDIS_STATUS status) override;
    void unbound(ndis::Binding& binding) override;

private:
    struct Slot {
        PNDIS_PACKET packet = nullptr;
        std::vector<uint8_t> bytes;
        uint64_t tag = 0;
        bool out = false;
    };
    void fetch(ndis::Binding& binding, Arrival& arrival);

    const hal::VirtualClock& clock_;
    ndis::PacketPool packets_;
    ndis::BufferPool buffers_;
    std::vector<Slot> slots_;
    std::vector<size_t> free_;
    std::vector<Completion> completions_;
    uint64_t stray_ = 0;
    ndis::Binding* binding_ = nullptr;
    bool unbound_ = false;
    std::vector<NDIS_STATUS> resets_;
    std::vector<UINT> transfer_shape_;
    bool from_lookahead_end_ = false;
    PNDIS_PACKET receive_packet_ = nullptr;
    std::vector<uint8_t> receive_area_;
    std::vector<Arrival> arrivals_;
    uint64_t arrival_count_ = 0;
};

} // namespace vornix::conform
