// Two stations on one segment for the hand-built cases beside the soak:
// a recording protocol on each adapter sends traffic frames of chosen
// lengths to the other and fetches whole frames it receives; the ledger
// watches the wire.
#pragma once

#include <vector>

#include "protocols/exchange.h"
#include "protocols/recording_protocol.h"
#include "tests/soak/delivery_audit.h"

namespace vornix::soak {

class StationPair {
public:
    static constexpr uint32_t kStream = 9;

    explicit StationPair(bool byte_wide) : exchange_(quiet_exchange(byte_wide))
    {
        ready_ = exchange_.ready() && station_[0].bind(machine(), 0) && station_[1].bind(machine(), 1);
        station_[0].transfer_frames({protocols::kRest});
        station_[1].transfer_frames({protocols::kRest});
    }

    bool ready() const { return ready_; }
    machine::Machine& machine() { return exchange_.machine(); }
    protocols::RecordingProtocol& station(size_t i) { return station_[i]; }
    const WireLedger& ledger() const { return ledger_; }

    std::vector<uint8_t> frame(size_t from, uint32_t sequence, size_t length)
    {
        return protocols::build_traffic_frame(machine().board(1 - from).config().station_address,
                                              machine().board(from).config().station_address,
                                              {kStream, sequence}, length);
    }
    NDIS_STATUS send(size_t from, uint32_t sequence, size_t length)
    {
        return station_[from].send(frame(from, sequence, length));
    }
    bool settle() { return machine().run_until_idle(hal::kSecond); }

    // The sequence numbers station `to` received, in order.
    std::vector<uint32_t> delivered(size_t to) const
    {
        std::vector<uint32_t> out;
        for (const protocols::Indication& ind : station_[to].indications()) {
            if (std::optional<protocols::TrafficId> id = protocols::parse_traffic_id(ind.frame)) {
                out.push_back(id->sequence);
            }
        }
        return out;
    }

private:
    // The exchange's own endpoints send nothing here.
    static protocols::ExchangeConfig quiet_exchange(bool byte_wide)
    {
        protocols::ExchangeConfig config;
        config.frames = 0;
        config.byte_wide = byte_wide;
        return config;
    }

    protocols::Exchange exchange_;
    // Declared after the machine: each unbinds itself when it goes.
    protocols::RecordingProtocol station_[2];
    WireLedger ledger_{exchange_.machine().segment()};
    bool ready_ = false;
};

} // namespace vornix::soak
