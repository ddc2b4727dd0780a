// One adapter brought up on a fresh machine with a recording protocol bound
// to it: the fixture of the transmit, receive and information suites. The
// driver's Adapter record is reachable as `a`, the board and the bus trace
// through the machine, and every frame that crosses the wire is kept.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/info/info.h"
#include "driver/receive/receive.h"
#include "host/machine/machine.h"
#include "host/ndis/packets.h"

namespace vornix::fixture {

using Bytes = std::vector<uint8_t>;

struct Indication {
    Bytes header;
    Bytes lookahead;
    UINT packet_size = 0;
    Bytes transferred;  // what on_receive fetched through NdisTransferData
};

// Records indications and send completions; on_receive may transfer data
// or send from within the indication.
class Recorder : public ndis::Protocol {
public:
    NDIS_STATUS receive(ndis::Binding& binding, std::span<const uint8_t> header, std::span<const uint8_t> lookahead,
                        UINT packet_size) override
    {
        indications.push_back({Bytes(header.begin(), header.end()), Bytes(lookahead.begin(), lookahead.end()),
                               packet_size, {}});
        if (on_receive) {
            on_receive(binding, indications.back());
        }
        return NDIS_STATUS_SUCCESS;
    }
    void receive_complete(ndis::Binding&) override
    {
        receive_completes++;
        indications_at_complete.push_back(indications.size());
    }
    void send_complete(ndis::Binding&, PNDIS_PACKET packet, NDIS_STATUS status) override
    {
        completions.push_back({packet, status});
    }

    struct Completion {
        PNDIS_PACKET packet;
        NDIS_STATUS status;
    };
    std::vector<Indication> indications;
    std::vector<Completion> completions;
    uint64_t receive_completes = 0;
    std::vector<size_t> indications_at_complete;
    std::function<void(ndis::Binding&, Indication&)> on_receive;
};

class WireLog : public net::FrameSink {
public:
    void frame(hal::Nanoseconds, std::span<const uint8_t> f) override { frames.emplace_back(f.begin(), f.end()); }
    std::vector<Bytes> frames;
};

inline Bytes frame_of(size_t length, uint32_t seed, const std::array<uint8_t, 6>& destination)
{
    Bytes f(length);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; i++) {
        x = x * 1103515245u + 12345u;
        f[i] = uint8_t(x >> 16);
    }
    for (size_t i = 0; i < 6 && i < length; i++) {
        f[i] = destination[i];
    }
    if (length > 6) {
        f[6] = 0x02;  // a unicast source
    }
    return f;
}

struct StationOptions {
    bool byte_wide = false;
    ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
    std::vector<board::MemoryRegion> ram{{0x4000, 0x4000}};  // the board's packet memory
};

class Station {
    // Packets outlive the machine, which may still hand them back at halt.
    ndis::PacketPool packets_{4096};
    ndis::BufferPool buffers_{16384};
    std::deque<Bytes> storage_;

public:
    explicit Station(StationOptions options = {})
    {
        machine::AdapterSpec layout;
        layout.board.slot_16bit = !options.byte_wide;
        layout.board.ram = options.ram;
        m.add_adapter(layout);
        EXPECT_EQ(m.load_driver(), STATUS_SUCCESS);
        EXPECT_EQ(m.initialize(0), NDIS_STATUS_SUCCESS);
        a = static_cast<ADAPTER*>(m.context(0));
        binding = m.wrapper().bind(m.adapter(0), protocol);
        EXPECT_NE(binding, nullptr);
        if (binding != nullptr && options.filter != 0) {
            EXPECT_EQ(binding->set_packet_filter(options.filter), NDIS_STATUS_SUCCESS);
        }
        m.segment().add_sink(&wire);
    }

    board::Board& board() { return m.board(0); }
    ndis::MiniportAdapter& adapter() { return m.adapter(0); }
    const std::array<uint8_t, 6>& station_address() const { return station_; }

    // A packet whose buffers hold the pieces, in order; empty pieces are
    // empty buffers.
    PNDIS_PACKET packet(const std::vector<Bytes>& pieces)
    {
        PNDIS_PACKET p = packets_.allocate();
        for (const Bytes& piece : pieces) {
            storage_.push_back(piece);
            Bytes& held = storage_.back();
            NDIS_BUFFER* b = buffers_.allocate(held.data(), UINT(held.size()));
            ndis::chain_at_back(*p, *b);
        }
        return p;
    }
    // A packet cut into buffers of the given lengths (the last takes the rest).
    PNDIS_PACKET packet(const Bytes& bytes, const std::vector<size_t>& cuts = {})
    {
        std::vector<Bytes> pieces;
        size_t at = 0;
        for (size_t cut : cuts) {
            pieces.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + cut));
            at += cut;
        }
        pieces.emplace_back(bytes.begin() + long(at), bytes.end());
        return packet(pieces);
    }
    // An empty receive packet of the given buffer lengths, for transfers.
    PNDIS_PACKET receive_packet(const std::vector<size_t>& lengths)
    {
        std::vector<Bytes> pieces;
        for (size_t n : lengths) {
            pieces.emplace_back(n, 0xCC);
        }
        return packet(pieces);
    }
    static Bytes contents(PNDIS_PACKET p)
    {
        Bytes out;
        for (PNDIS_BUFFER b = p->Private.Head; b != nullptr; b = b->Next) {
            auto* d = static_cast<uint8_t*>(b->VirtualAddress);
            out.insert(out.end(), d, d + b->Length);
        }
        return out;
    }

    NDIS_STATUS send(PNDIS_PACKET p) { return binding->send(p); }
    NDIS_STATUS send(const Bytes& bytes, const std::vector<size_t>& cuts = {}) { return send(packet(bytes, cuts)); }

    // A frame from the wire addressed to this station.
    Bytes incoming(size_t length, uint32_t seed) const { return frame_of(length, seed, station_); }
    Bytes outgoing(size_t length, uint32_t seed) const { return frame_of(length, seed, peer_); }

    Bytes card_memory(uint32_t address, size_t length)
    {
        Bytes out(length);
        for (size_t i = 0; i < length; i++) {
            out[i] = board().peek_memory(uint32_t(address + i));
        }
        return out;
    }

    bool run_idle() { return m.run_until_idle(10 * hal::kSecond); }

    // Trace records of this board's port window since tracing began.
    std::vector<hal::TraceRecord> trace() const
    {
        std::vector<hal::TraceRecord> out;
        for (const hal::TraceRecord& r : m_const().bus().trace()) {
            if (r.port >= io_base_ && r.port < io_base_ + 32) {
                out.push_back(r);
            }
        }
        return out;
    }
    void start_trace()
    {
        m.bus().clear_trace();
        m.bus().set_trace(true);
    }

    // Rule violations, wrapper faults, and error-log entries nobody expected
    // (a test that expects one clears the log once it has checked it).
    std::string problems()
    {
        std::string out = m.problems();
        if (!adapter().error_log().empty()) out += "error log: " + adapter().error_log().format();
        return out;
    }

    // Declared before the machine: the machine unbinds them as it goes.
    Recorder protocol;
    WireLog wire;
    machine::Machine m;
    ADAPTER* a = nullptr;
    ndis::Binding* binding = nullptr;

private:
    machine::Machine& m_const() const { return const_cast<machine::Machine&>(m); }

    std::array<uint8_t, 6> station_{0x00, 0x00, 0xC0, 0x12, 0x34, 0x56};
    std::array<uint8_t, 6> peer_{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    uint32_t io_base_ = 0x300;
};

// The data-port writes of a trace, as the values written.
inline std::vector<uint16_t> data_port_writes(const std::vector<hal::TraceRecord>& trace, int width)
{
    std::vector<uint16_t> out;
    for (const hal::TraceRecord& r : trace) {
        if (r.write && r.offset == NIC_DATA_PORT && r.width == width) {
            out.push_back(r.value);
        }
    }
    return out;
}

// A write to a register of the given page; CR is the same on every page.
inline bool is_write(const hal::TraceRecord& r, uint32_t offset, int page = 0)
{
    return r.write && r.offset == offset && (r.page == page || offset == NIC_CR);
}

// The page of every transmission started (TPSR as CR <- 0x26 is written).
inline std::vector<uint16_t> transmit_pages(const std::vector<hal::TraceRecord>& t)
{
    std::vector<uint16_t> pages;
    uint16_t tpsr = 0xFFFF;
    for (const auto& r : t) {
        if (is_write(r, NIC_TPSR)) tpsr = r.value;
        if (is_write(r, NIC_CR) && r.value == 0x26) pages.push_back(tpsr);
    }
    return pages;
}

} // namespace vornix::fixture
