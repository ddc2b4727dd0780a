#include "protocols/exchange.h"

namespace vornix::protocols {

namespace {
constexpr uint32_t kIoBase[2] = {0x300, 0x320};
constexpr unsigned kIrq[2] = {3, 5};
const char* const kName[2] = {"left", "right"};
} // namespace

Exchange::Exchange(const ExchangeConfig& config)
{
    if (config.processor != nullptr) {
        machine_.processor().set_profile(*config.processor);
    }
    for (size_t i = 0; i < 2; i++) {
        machine::AdapterSpec fitting;
        fitting.board.io_base = kIoBase[i];
        fitting.board.station_address = {0x02, 0x00, 0x00, 0x00, 0x00, uint8_t(0x10 + i)};
        fitting.board.slot_16bit = !config.byte_wide;
        fitting.irq = kIrq[i];
        fitting.setup.name = kName[i];
        if (config.fit) {
            config.fit(i, fitting);
        }
        machine_.add_adapter(fitting);
        machine_.adapter(i).config().set_hex("IoBaseAddress", kIoBase[i]);
        machine_.adapter(i).config().set_hex("InterruptNumber", kIrq[i]);
        if (config.configure) {
            config.configure(i, machine_.adapter(i).config());
        }
    }
    ready_ = machine_.load_driver() == STATUS_SUCCESS;
    for (size_t i = 0; i < 2 && ready_; i++) {
        ready_ = machine_.initialize(i) == NDIS_STATUS_SUCCESS;
    }
    for (size_t i = 0; i < 2 && ready_; i++) {
        TrafficConfig c;
        c.stream = uint32_t(i + 1);
        c.destination = machine_.board(1 - i).config().station_address;
        c.frames = config.frames;
        c.min_length = config.min_length;
        c.max_length = config.max_length;
        c.seed = config.seed + uint32_t(i);
        c.window = config.window;
        c.random_chains = config.random_chains;
        c.transfer_shape = config.transfer_shape;
        endpoints_[i] = std::make_unique<TrafficEndpoint>(c);
        ndis::Binding* binding = machine_.wrapper().bind(machine_.adapter(i), *endpoints_[i]);
        ready_ = binding != nullptr;
        if (ready_) {
            endpoints_[i]->attach(*binding);
            ready_ = binding->set_packet_filter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST) ==
                     NDIS_STATUS_SUCCESS;
        }
    }
}

Exchange::End Exchange::run_to_end(hal::Nanoseconds limit, const std::function<bool()>& stop)
{
    if (!ready_) {
        return End::OutOfTime;
    }
    auto stopped = [&stop] { return stop && stop(); };
    endpoints_[0]->start();
    endpoints_[1]->start();
    auto sent = [this] { return endpoints_[0]->done_sending() && endpoints_[1]->done_sending(); };
    // This wait ends for any of three reasons, so the conditions are asked again below; stop must
    // stay true once it has been.
    machine_.run_until([&] { return sent() || stopped(); }, limit);
    if (stopped()) {
        return End::Stopped;
    }
    if (!sent()) {
        return End::OutOfTime;
    }
    // Frames may still be under way after the last send. The wait for an empty event queue gets up
    // to a second beyond limit.
    machine_.run_until([&] { return !machine_.clock().next_event_time().has_value() || stopped(); }, hal::kSecond);
    if (stopped()) {
        return End::Stopped;
    }
    return machine_.clock().next_event_time().has_value() ? End::OutOfTime : End::Finished;
}

ULONG Exchange::query(size_t i, NDIS_OID oid)
{
    // Stays 0 when the adapter has no open binding.
    ULONG value = 0;
    std::vector<ndis::Binding*> bindings = machine_.adapter(i).filter().open_bindings();
    if (!bindings.empty()) {
        bindings.front()->query(oid, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), sizeof value));
    }
    return value;
}

} // namespace vornix::protocols
