// A tiny miniport for the wrapper's own tests: its handlers are free
// functions that work a fake device (a mask, a status and a trigger port;
// the line is raised while mask & status is not 0) and log what they do,
// and hooks let a test give a handler whatever body it needs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/platform/hal.h"
#include "driver/platform/ndis.h"
#include "host/hal/clock.h"
#include "host/hal/interrupt_lines.h"
#include "host/hal/port_bus.h"
#include "host/ndis/wrapper.h"

namespace fake {

constexpr uint32_t kPortBase = 0x300;
constexpr uint32_t kPortCount = 4;
constexpr unsigned kLine = 5;
constexpr uint32_t kMask = 0;     // read/write
constexpr uint32_t kStatus = 1;   // read; writing ones clears them
constexpr uint32_t kTrigger = 2;  // writing sets status bits
constexpr uint8_t kEvent = 0x01;
const vornix::ndis::MacAddress kStation{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr ULONG kMaxList = 2;

class Device : public vornix::hal::PortDevice {
public:
    uint8_t read8(uint32_t offset) override { return offset == kMask ? mask : offset == kStatus ? status : 0; }
    void write8(uint32_t offset, uint8_t value) override
    {
        if (offset == kMask) {
            mask = value;
        } else if (offset == kStatus) {
            status &= static_cast<uint8_t>(~value);
        } else if (offset == kTrigger) {
            status |= value;
        }
    }
    uint16_t read16(uint32_t offset) override { return read8(offset); }
    void write16(uint32_t offset, uint16_t value) override { write8(offset, static_cast<uint8_t>(value)); }
    bool level() const { return (mask & status) != 0; }

    uint8_t mask = 0;
    uint8_t status = 0;
};

// The miniport's whole state; the context the wrapper hands back.
struct Miniport {
    NDIS_HANDLE handle = nullptr;
    PUCHAR ports = nullptr;
    NDIS_MINIPORT_INTERRUPT interrupt{};
    bool connect_interrupt = true;
    bool releases = true;  // gives ports and interrupt back on halt and on a failed initialization
    bool isr_masks = true;  // the ISR lowers the line by clearing the mask
    NDIS_STATUS initialize_result = NDIS_STATUS_SUCCESS;
    std::vector<std::string> log;
    std::vector<std::pair<NDIS_OID, std::vector<uint8_t>>> sets;
    std::vector<NDIS_OID> queries;
    NDIS_HANDLE last_receive_context = nullptr;
    // Bodies a test may give; empty means the default behaviour.
    std::function<void(NDIS_HANDLE configuration)> on_initialize;
    std::function<NDIS_STATUS(PNDIS_PACKET)> on_send;  // default: complete at once, PENDING
    std::function<void()> on_deferred;
    std::function<void()> on_halt;
    std::function<void()> on_reset;
    std::function<NDIS_STATUS(NDIS_OID, PVOID, ULONG, PULONG, PULONG)> on_query;
    std::function<NDIS_STATUS(PNDIS_PACKET, PUINT, UINT, UINT)> on_transfer;
};

extern Miniport* g_miniport;

NDIS_MINIPORT_CHARACTERISTICS characteristics();
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

void write_port(uint32_t offset, uint8_t value);
uint8_t read_port(uint32_t offset);

inline vornix::ndis::AdapterSetup setup(std::string name,
                                        std::vector<NDIS_MEDIUM> media = {NdisMedium802_3})
{
    vornix::ndis::AdapterSetup s;
    s.name = std::move(name);
    s.media = std::move(media);
    return s;
}

// A protocol that keeps what it is told and lets a test react.
class Protocol : public vornix::ndis::Protocol {
public:
    ~Protocol() override
    {
        if (binding != nullptr) {
            binding->close();
        }
    }
    vornix::ndis::Binding& bind(vornix::ndis::Wrapper& w, vornix::ndis::MiniportAdapter& a)
    {
        binding = w.bind(a, *this);
        EXPECT_NE(binding, nullptr);
        return *binding;
    }

    struct Receipt {
        std::vector<uint8_t> header;
        std::vector<uint8_t> lookahead;
        UINT packet_size;
    };
    NDIS_STATUS receive(vornix::ndis::Binding& b, std::span<const uint8_t> header,
                        std::span<const uint8_t> lookahead, UINT packet_size) override
    {
        received.push_back({{header.begin(), header.end()}, {lookahead.begin(), lookahead.end()}, packet_size});
        if (on_receive) {
            on_receive(b);
        }
        return NDIS_STATUS_SUCCESS;
    }
    void receive_complete(vornix::ndis::Binding&) override { receive_completes++; }
    void send_complete(vornix::ndis::Binding& b, PNDIS_PACKET p, NDIS_STATUS s) override
    {
        completions.push_back({p, s});
        if (on_send_complete) {
            on_send_complete(b, p);
        }
    }
    void request_complete(vornix::ndis::Binding&, NDIS_OID oid, const vornix::ndis::RequestResult& r) override
    {
        requests.push_back({oid, r.status});
    }
    void reset_complete(vornix::ndis::Binding&, NDIS_STATUS s) override { resets.push_back(s); }
    void unbound(vornix::ndis::Binding&) override
    {
        unbinds++;
        binding = nullptr;
    }

    vornix::ndis::Binding* binding = nullptr;

    std::vector<Receipt> received;
    int receive_completes = 0;
    std::vector<std::pair<PNDIS_PACKET, NDIS_STATUS>> completions;
    std::vector<std::pair<NDIS_OID, NDIS_STATUS>> requests;
    std::vector<NDIS_STATUS> resets;
    int unbinds = 0;
    std::function<void(vornix::ndis::Binding&)> on_receive;
    std::function<void(vornix::ndis::Binding&, PNDIS_PACKET)> on_send_complete;
};

// One simulated machine around the fake device, bound for the C entry points.
class Fixture : public ::testing::Test {
protected:
    Fixture();
    ~Fixture() override;

    // Loads the fake driver and initializes one adapter.
    vornix::ndis::MiniportAdapter& start();
    // Runs the fake miniport's deferred handler as the device indicates a frame.
    void indicate(const std::vector<uint8_t>& frame, UINT lookahead);
    std::vector<std::string> log_since(size_t mark) const;

    vornix::hal::VirtualClock clock;
    vornix::hal::PortBus bus{clock};
    vornix::hal::InterruptLines lines;
    Device device;
    vornix::ndis::Wrapper wrapper{bus, lines};
    Miniport miniport;
};

// A packet built over byte storage, in buffers of the given lengths.
class PacketBuilder {
public:
    PacketBuilder() : packets_(8), buffers_(64) {}
    PNDIS_PACKET build(std::vector<uint8_t>& storage, const std::vector<UINT>& lengths);

private:
    vornix::ndis::PacketPool packets_;
    vornix::ndis::BufferPool buffers_;
};

} // namespace fake
