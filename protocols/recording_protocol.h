// A protocol for tests that keeps what it is told: every indication (header,
// lookahead, packet size) and, when asked, the whole frame fetched through
// NdisTransferData into a chain of buffers of a chosen shape; every send
// completion and its status. It sends frames given as bytes, cut into
// buffers of a chosen split. Packets, buffers and send storage are
// preallocated, so sending allocates nothing for frames up to 1514 bytes.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "host/ndis/packets.h"
#include "host/ndis/protocol.h"
#include "host/ndis/wrapper.h"

namespace vornix::machine {
class Machine;
}

namespace vornix::protocols {

// In a buffer shape: this buffer takes whatever is left.
constexpr UINT kRest = UINT_MAX;

// Buffer lengths for `total` bytes cut by `shape`, in order: each entry its
// own length (kRest: all that is left), cut short where the bytes run out;
// empty buffers stay. With `tail`, bytes the shape leaves over go into one
// last buffer; without it they are left out. An empty shape is one buffer.
std::vector<UINT> cut_shape(const std::vector<UINT>& shape, UINT total, bool tail);

struct Indication {
    std::vector<uint8_t> header;
    std::vector<uint8_t> lookahead;
    UINT packet_size = 0;
    // With transfers on: the header, the lookahead bytes before the
    // transfer offset, then what NdisTransferData moved.
    bool transferred = false;
    NDIS_STATUS transfer_status = NDIS_STATUS_FAILURE;
    UINT transfer_bytes = 0;
    std::vector<uint8_t> frame;
};

class RecordingProtocol : public ndis::Protocol {
public:
    static constexpr size_t kMaxFrame = 1514;

    explicit RecordingProtocol(size_t packets = 32, size_t buffers_per_packet = 32);
    ~RecordingProtocol() override;
    RecordingProtocol(const RecordingProtocol&) = delete;
    RecordingProtocol& operator=(const RecordingProtocol&) = delete;

    // Binds and, unless filter is 0, sets the binding's packet filter.
    // False when the adapter is not running or the filter was refused.
    bool bind(ndis::Wrapper& wrapper, ndis::MiniportAdapter& adapter,
              ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST);
    bool bind(machine::Machine& machine, size_t adapter,
              ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST);
    void unbind();
    ndis::Binding* binding() { return binding_; }

    // ---- receiving ----
    // Fetches every later frame from `offset` (a data offset, at most the
    // lookahead size) into buffers of this shape, e.g. {7, 0, 100, kRest}.
    void transfer_frames(std::vector<UINT> shape, UINT offset = 0);
    void stop_transfers() { transferring_ = false; }
    const std::vector<Indication>& indications() const { return indications_; }
    int receive_completes() const { return receive_completes_; }
    // Called after each indication has been recorded (and its transfer made).
    std::function<void(const Indication&)> on_indication;

    // ---- sending ----
    // PENDING, the status the miniport returned, or NDIS_STATUS_RESOURCES
    // when every packet is with the miniport.
    NDIS_STATUS send(std::span<const uint8_t> frame, const std::vector<UINT>& split = {});
    // Final statuses in the order the sends ended (completions and statuses
    // returned at once alike).
    const std::vector<NDIS_STATUS>& send_results() const { return send_results_; }
    size_t completions() const { return send_results_.size(); }
    size_t count(NDIS_STATUS status) const;
    size_t with_miniport() const;
    // Called after a completion has been recorded; the protocol may send again.
    std::function<void(NDIS_STATUS)> on_send_complete;

    // ---- requests and resets ----
    std::optional<ULONG> query_ulong(NDIS_OID oid);
    const std::vector<NDIS_STATUS>& resets() const { return resets_; }
    int unbinds() const { return unbinds_; }

    void clear();

    // ---- callbacks ----
    NDIS_STATUS receive(ndis::Binding& binding, std::span<const uint8_t> header, std::span<const uint8_t> lookahead,
                        UINT packet_size) override;
    void receive_complete(ndis::Binding& binding) override;
    void send_complete(ndis::Binding& binding, PNDIS_PACKET packet, NDIS_STATUS status) override;
    void reset_complete(ndis::Binding& binding, NDIS_STATUS status) override;
    void unbound(ndis::Binding& binding) override;

private:
    struct Slot {
        PNDIS_PACKET packet = nullptr;
        std::vector<uint8_t> storage;
        bool busy = false;
    };
    Slot* free_slot();
    Slot* slot_of(PNDIS_PACKET packet);
    bool chain(PNDIS_PACKET packet, uint8_t* bytes, const std::vector<UINT>& lengths);
    void finish(Slot& slot, NDIS_STATUS status);
    void fetch(Indication& indication, ndis::Binding& binding);

    ndis::Binding* binding_ = nullptr;
    ndis::PacketPool packets_;
    ndis::BufferPool buffers_;
    std::vector<Slot> slots_;
    std::vector<NDIS_STATUS> send_results_;
    std::vector<Indication> indications_;
    int receive_completes_ = 0;
    std::vector<NDIS_STATUS> resets_;
    int unbinds_ = 0;
    bool transferring_ = false;
    std::vector<UINT> transfer_shape_;
    UINT transfer_offset_ = 0;
    PNDIS_PACKET receive_packet_ = nullptr;
    std::vector<uint8_t> receive_area_;
};

} // namespace vornix::protocols
