/*
 * Builds a two-adapter machine and drives it in virtual time for the cases. The constructor fits
 * and configures both adapters and loads the driver, then brings up one adapter and binds its
 * station before turning to the next; the first failure leaves a text in setup_error_ and ends the
 * work. Callers must look at that text first, because station() dereferences a pointer that may
 * still be null after a failure. The other methods go through the machine's event loop or the
 * wrapper's dispatcher.
 */
#include "tools/vornix/conform/station_pair.h"

namespace vornix::conform {

namespace {
constexpr uint32_t kIoBase[2] = {0x300, 0x320};
constexpr unsigned kIrq[2] = {3, 5};
const char* const kName[2] = {"left", "right"};
constexpr ULONG kFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
} // namespace

StationPair::StationPair(const PairOptions& options, const cpu::Profile& processor)
{
    machine_.processor().set_profile(processor);
    for (size_t i = 0; i < 2; i++) {
        machine::AdapterSpec fitting;
        fitting.board.io_base = kIoBase[i];
        fitting.board.station_address = {0x02, 0x00, 0x00, 0x00, 0x00, uint8_t(0x10 + i)};
        // The override touches the right slot alone: byte_wide false with right_byte_wide true
        // gives a 16-bit left and an 8-bit right slot, and unset both follow byte_wide.
        fitting.board.slot_16bit = !(i == 1 ? options.right_byte_wide.value_or(options.byte_wide) : options.byte_wide);
        fitting.irq = kIrq[i];
        fitting.setup.name = kName[i];
        machine_.add_adapter(fitting);
        // Port and interrupt come from the same tables as the board's own settings above, so the
        // driver's configuration agrees with the hardware.
        machine_.adapter(i).config().set_hex("IoBaseAddress", kIoBase[i]);
        machine_.adapter(i).config().set_hex("InterruptNumber", kIrq[i]);
    }
    if (machine_.load_driver() != STATUS_SUCCESS) {
        setup_error_ = "the driver's entry point failed";
        return;
    }
    for (size_t i = 0; i < 2; i++) {
        if (NDIS_STATUS s = machine_.initialize(i); s != NDIS_STATUS_SUCCESS) {
            setup_error_ = std::string("adapter ") + kName[i] + " did not come up";
            return;
        }
        stations_[i] = std::make_unique<Station>(machine_.clock(), options.packets, options.buffers_per_packet);
        if (!stations_[i]->bind(machine_, i, kFilter)) {
            setup_error_ = std::string("the station on ") + kName[i] + " could not bind or set its filter";
            return;
        }
    }
}

StationPair::~StationPair()
{
    for (auto& s : stations_) {
        s.reset();
    }
}

bool StationPair::run_until(const std::function<bool()>& done, hal::Nanoseconds limit)
{
    return machine_.run_until(done, limit);
}

void StationPair::run_to(hal::Nanoseconds when)
{
    // A time already reached returns at once, which also keeps the limit below from being computed
    // as a negative span.
    if (when <= machine_.clock().now()) {
        return;
    }
    // An event of its own, so that the loop stops there and not only at
    // the next frame's.
    machine_.clock().schedule_at(when, [] {});
    machine_.run_until([&] { return machine_.clock().now() >= when; }, when - machine_.clock().now());
}

bool StationPair::settle(hal::Nanoseconds limit) { return machine_.run_until_idle(limit); }

NDIS_STATUS StationPair::query(size_t i, NDIS_OID oid, void* buffer, ULONG length, ULONG& written, ULONG& needed)
{
    NDIS_STATUS s = machine_.wrapper().dispatcher().query(machine_.adapter(i), oid, buffer, length, &written, &needed);
    machine_.wrapper().deliver();
    return s;
}

NDIS_STATUS StationPair::set(size_t i, NDIS_OID oid, const void* buffer, ULONG length, ULONG& read, ULONG& needed)
{
    NDIS_STATUS s = machine_.wrapper().dispatcher().set(machine_.adapter(i), oid, const_cast<void*>(buffer), length,
                                                        &read, &needed);
    machine_.wrapper().deliver();
    return s;
}

ULONG StationPair::query_ulong(size_t i, NDIS_OID oid)
{
    ULONG value = 0, written = 0, needed = 0;
    // An answer of any other length counts as a failure too, and a genuine value of 0xFFFFFFFF
    // cannot be told from one.
    if (query(i, oid, &value, sizeof value, written, needed) != NDIS_STATUS_SUCCESS || written != sizeof value) {
        return ~ULONG(0);
    }
    return value;
}

} // namespace vornix::conform
