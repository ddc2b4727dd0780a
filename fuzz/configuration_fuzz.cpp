// The configuration under attack. A fresh machine per input: a board of any
// form, port base, slot width, packet memory, station PROM and Micro Channel
// identity (or none at all), configured with any value, as integer, hex or
// string or not at all, for every keyword the driver reads, any network
// address, any medium list and processor count, perhaps behind an adapter
// already running, and perhaps with the wrapper refusing memory, the
// configuration, ports, the interrupt or the attribute-memory mapping.
// Initialize may succeed or fail, but after a failure nothing of the
// adapter may remain (record, ports, interrupt, mapping, list entry, open
// configuration) and at most one documented error-log entry be written;
// after a success the adapter must run on real packet memory, and halt must
// give everything back.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "driver/lifecycle/adapter.h"
#include "fuzz/fuzz_support.h"
#include "host/machine/machine.h"

namespace vornix::fuzz {
namespace {

constexpr uint32_t kPage = 256;
constexpr uint32_t kMaxFramePages = 6;       // a maximum frame with its receive header
constexpr NDIS_STATUS kConfigurationRefused = NDIS_STATUS_RESOURCE_CONFLICT;
constexpr uint32_t kRunningBase = 0x360;     // the adapter already running, when there is one
constexpr unsigned kRunningLine = 11;

constexpr std::array<uint32_t, 4> kIsaBases{0x300, 0x320, 0x340, 0x360};

// Per keyword, the values that sit on its edges.
struct Keyword {
    const char* name;
    std::array<uint32_t, 8> values;
};
constexpr Keyword kKeywords[] = {
    {"CardType", {0, 1, 2, 0xFFFFFFFF, 0, 1, 0x100, 3}},
    {"BusType", {0, 1, 3, 0x103, 0xFF, 8, 3, 0x300}},
    {"IoBaseAddress", {0x300, 0x320, 0x340, 0x360, 0x310, 0x10340, 0, 0xFFFF0300}},
    {"InterruptNumber", {2, 3, 15, 1, 16, 0x80, 0x103, 0}},
    {"PCCARDAttributeMemoryAddress", {0xD4000, 0xD0000, 0, 0xFFFFFFFF, 0xD4001, 0xD5000, 0xD3C00, 0x3F8}},
    {"PCCARDAttributeMemorySize", {0x1000, 0, 0x3F8, 0x3F9, 0xFFFFFFFF, 0x2000, 1, 0x800}},
    {"MaximumMulticastList", {8, 0, 1, 9, 0xFFFFFFFF, 48, 7, 0x80000000}},
};

// A keyword as integer, hex or string, or absent.
void configure(ndis::ConfigStore& store, const Keyword& k, FuzzInput& in)
{
    uint8_t form = in.u8();
    uint32_t value = (form & 0x08) ? in.u32() : k.values[(form >> 4) & 7];
    switch (form & 0x07) {
    case 0:
    case 1: break;  // absent: the default stands
    case 2: store.set_integer(k.name, value); break;
    case 3:
    case 4: store.set_hex(k.name, value); break;
    case 5: {
        char text[16];
        std::snprintf(text, sizeof text, (form & 0x80) ? "%x" : "%u", value);
        store.set_string(k.name, text);
        break;
    }
    case 6: {
        std::span<const uint8_t> raw = in.take(in.below(9));
        store.set_string(k.name, std::string(raw.begin(), raw.end()));
        break;
    }
    default: {
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", value);
        store.set_string(k.name, text);
        break;
    }
    }
}

// The network-address override: hex pairs of any count, garbage, or a number.
void configure_address(ndis::ConfigStore& store, FuzzInput& in)
{
    uint8_t form = in.u8();
    const char* separators[] = {"", "-", ":"};
    switch (form % 4) {
    case 0: break;
    case 1: {
        std::string text;
        for (uint32_t i = 0, n = in.below(9); i < n; i++) {
            char pair[4];
            std::snprintf(pair, sizeof pair, "%s%02X", i ? separators[(form >> 2) % 3] : "", in.u8());
            text += pair;
        }
        store.set_string(ndis::kNetworkAddressKeyword, text);
        break;
    }
    case 2: {
        std::span<const uint8_t> raw = in.take(in.below(16));
        store.set_string(ndis::kNetworkAddressKeyword, std::string(raw.begin(), raw.end()));
        break;
    }
    default: store.set_hex(ndis::kNetworkAddressKeyword, in.u32()); break;
    }
}

// Packet memory: the usual 16 KB, none, or 1 KB blocks somewhere in the
// card's space. Small sizes are likelier: the memory test that a success
// takes costs time per byte.
std::vector<board::MemoryRegion> packet_memory(FuzzInput& in)
{
    uint8_t form = in.u8();
    switch (form % 8) {
    case 0: return {{0x4000, 0x4000}};
    case 1: return {};
    default: {
        uint32_t start = (1 + in.below(63)) * 0x400;
        uint32_t blocks = (form & 0xC0) == 0xC0 ? 32 : 8;
        uint32_t size = std::min((1 + in.below(blocks)) * 0x400, 0x10000 - start);
        std::vector<board::MemoryRegion> ram{{start, size}};
        if (form & 0x20) {  // a second block, perhaps with a hole before it
            uint32_t second = start + size + in.below(3) * 0x400;
            if (second < 0x10000) {
                ram.push_back({second, std::min<uint32_t>(0x400 * (1 + in.below(8)), 0x10000 - second)});
            }
        }
        return ram;
    }
    }
}

board::BoardConfig board_config(FuzzInput& in)
{
    board::BoardConfig b;
    uint8_t form = in.u8();
    b.form = form % 3 == 0 ? board::BoardForm::Isa
             : form % 3 == 1 ? board::BoardForm::MicroChannel
                             : board::BoardForm::PcCard;
    uint8_t base = in.u8();
    b.io_base = (base & 0x80) ? (uint32_t(in.u16()) & ~0x1Fu) : kIsaBases[base % 4];
    b.slot_16bit = !(form & 0x10);
    b.ram = packet_memory(in);
    if (form & 0x20) {
        b.prom = board::default_prom(b.station_address, b.slot_16bit);
        std::span<const uint8_t> change = in.take(in.below(4));
        for (uint8_t c : change) {
            b.prom[c % b.prom.size()] ^= uint8_t(1u << (c >> 5));
        }
    }
    uint8_t id = in.u8();
    b.pos_adapter_id = id % 3 == 0 ? 0x67B0 : id % 3 == 1 ? 0x7154 : in.u16();
    b.pos_data = {in.u8(), in.u8(), in.u8(), in.u8()};
    if (form & 0x40) {
        b.attribute_window = 0xD0000 + in.below(16) * 0x1000;
        b.attribute_size = 0x400 * (1 + in.below(8));
    }
    return b;
}

std::vector<NDIS_MEDIUM> media(FuzzInput& in)
{
    uint8_t form = in.u8();
    if (form < 0xC0) {
        return {NdisMedium802_3};
    }
    std::vector<NDIS_MEDIUM> m;
    for (uint32_t i = 0, n = form & 3; i < n; i++) {
        m.push_back(static_cast<NDIS_MEDIUM>(in.below(4)));
    }
    return m;
}

// What the wrapper refuses this time: rarely anything, and then one thing.
void plan_refusals(ndis::WrapperFaultPlan& plan, FuzzInput& in)
{
    uint8_t pick = in.u8();
    if ((pick & 0xE0) != 0xE0) {
        return;
    }
    switch (pick % 5) {
    case 0: plan.fail_allocation(1); break;
    case 1: plan.open_configuration = kConfigurationRefused; break;
    case 2: plan.port_claims = NDIS_STATUS_RESOURCE_CONFLICT; break;
    case 3: plan.interrupt_connect = NDIS_STATUS_RESOURCE_CONFLICT; break;
    default: plan.mapping = NDIS_STATUS_RESOURCES; break;
    }
}

// ---- invariants ------------------------------------------------------------------

std::set<const void*> adapter_list()
{
    std::set<const void*> records;
    int hops = 0;
    for (PADAPTER a = VornixMiniportBlock.AdapterList; a != nullptr; a = a->NextAdapter) {
        FUZZ_CHECK(++hops <= 4, "the adapter list has a loop");
        records.insert(a);
    }
    return records;
}

// A keyword's value as the driver reads it in hexadecimal; the default when
// it is absent or no number.
uint32_t hex_keyword(const ndis::ConfigStore& store, std::u16string_view name, uint32_t fallback)
{
    const ndis::ConfigValue* v = store.find(name);
    if (v == nullptr) {
        return fallback;
    }
    if (v->type != NdisParameterString) {
        return v->integer;
    }
    return ndis::parse_integer(v->text, 16).value_or(fallback);
}

// The configuration may tell the driver that an 8-bit board is a 16-bit
// one (a non-zero CardType, or a Micro Channel bus); the word accesses that
// follow are the configuration's fault, not the driver's.
bool told_16bit(const ndis::ConfigStore& store)
{
    return hex_keyword(store, u"CardType", 0) != 0 || (hex_keyword(store, u"BusType", 0) & 0xFF) == NdisInterfaceMca;
}

// The machine's findings, less the word accesses a wrong configuration asked for.
void require_no_faults(machine::Machine& m)
{
    std::string problems;
    for (size_t i = 0; i < m.adapter_count(); i++) {
        bool excused = !m.board(i).config().slot_16bit && told_16bit(m.adapter(i).config());
        for (const board::Violation& v : m.board(i).rules().violations()) {
            if (!(excused && v.rule == board::Rule::WordAccessInByteSlot)) {
                problems += "board " + std::to_string(i) + ": " + board::format_violation(v) + "\n";
            }
        }
    }
    problems += m.wrapper().faults().format();
    require_clean(problems, "the board or the wrapper found a fault");
}

// Everything the wrapper handed out is held by running adapters only.
void check_holdings(machine::Machine& m)
{
    require_no_faults(m);
    std::set<const void*> running;
    for (size_t i = 0; i < m.adapter_count(); i++) {
        ndis::MiniportAdapter& a = m.adapter(i);
        bool up = a.state() == ndis::AdapterState::Running;
        if (up) {
            running.insert(a.context());
        }
        FUZZ_CHECK(up || m.wrapper().ports().held_by(&a).empty(), "ports held by adapter %zu, which is not running", i);
        FUZZ_CHECK(up || !m.wrapper().interrupts().connected(a), "interrupt of adapter %zu still connected", i);
        FUZZ_CHECK(up || m.wrapper().mappings().held_by(&a).empty(), "mapping of adapter %zu still held", i);
        FUZZ_CHECK(m.wrapper().configuration().still_open(a.config()) == 0, "configuration of %zu left open", i);
    }
    FUZZ_CHECK(m.wrapper().memory().live().size() == running.size(), "%zu blocks allocated for %zu running adapters",
               m.wrapper().memory().live().size(), running.size());
    FUZZ_CHECK(adapter_list() == running, "the adapter list is not the running adapters");
}

void check_error_log(const ndis::ErrorLog& log, NDIS_STATUS status)
{
    if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_UNSUPPORTED_MEDIA ||
        status == NDIS_STATUS_RESOURCES || status == kConfigurationRefused) {
        FUZZ_CHECK(log.empty(), "status %08x with the error log: %s", status, log.format().c_str());
        return;
    }
    FUZZ_CHECK(log.size() <= 1, "%zu error-log entries: %s", log.size(), log.format().c_str());
    for (const ndis::ErrorLogEntry& e : log.entries()) {
        bool documented = (e.code == NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION && e.values.size() == 1) ||
                          (e.code == NDIS_ERROR_CODE_ADAPTER_NOT_FOUND && e.values.empty()) ||
                          (e.code == NDIS_ERROR_CODE_INTERRUPT_CONNECT && e.values.empty());
        FUZZ_CHECK(documented, "undocumented error-log entry: %s", ndis::format_entry(e).c_str());
    }
}

// A running adapter's ring lies in real packet memory (when the driver
// measured it) and holds at least one maximum frame.
void check_layout(const ADAPTER& a, const board::BoardConfig& board)
{
    FUZZ_CHECK(a.RingFirstPage < a.RingStopPage && uint32_t(a.RingStopPage - a.RingFirstPage) >= kMaxFramePages,
               "ring of pages [%02x, %02x)", a.RingFirstPage, a.RingStopPage);
    FUZZ_CHECK(a.RingStartAddress == a.RingFirstPage * kPage && a.RingEndAddress == a.RingStopPage * kPage,
               "ring [%04x, %04x) is not its pages", a.RingStartAddress, a.RingEndAddress);
    FUZZ_CHECK(a.TransmitAreaAddress == a.CardMemoryStart && a.TransmitPage * kPage == a.CardMemoryStart,
               "transmit area at %04x", a.TransmitAreaAddress);
    if (a.CardType != 0) {
        return;
    }
    for (uint32_t at = a.CardMemoryStart; at < a.RingEndAddress; at += kPage) {
        bool ram = false;
        for (const board::MemoryRegion& r : board.ram) {
            ram = ram || (at >= r.start && at + kPage <= r.start + r.size);
        }
        FUZZ_CHECK(ram, "card page %04x is used but holds no memory", at);
    }
}

// Exactly six configured bytes, not all zero, replace the PROM's address.
void check_station_address(const ADAPTER& a, const ndis::ConfigStore& store)
{
    std::vector<uint8_t> expected(a.PermanentAddress, a.PermanentAddress + 6);
    const ndis::ConfigValue* v = store.find(u"NetworkAddress");
    if (v != nullptr && v->type == NdisParameterString) {
        auto bytes = ndis::parse_network_address(v->text);
        auto set = [](uint8_t b) { return b != 0; };
        if (bytes && bytes->size() == 6 && std::any_of(bytes->begin(), bytes->end(), set)) {
            expected = *bytes;
        }
    }
    FUZZ_CHECK(std::equal(expected.begin(), expected.end(), a.StationAddress),
               "station address is not the one configured");
}

void check_status(NDIS_STATUS s)
{
    FUZZ_CHECK(s == NDIS_STATUS_SUCCESS || s == NDIS_STATUS_FAILURE || s == NDIS_STATUS_UNSUPPORTED_MEDIA ||
                   s == NDIS_STATUS_RESOURCES || s == kConfigurationRefused,
               "initialize returned %08x", s);
}

void check_medium(const ndis::MiniportAdapter& a, const std::vector<NDIS_MEDIUM>& offered, NDIS_STATUS s)
{
    UINT first = ndis::kNoMediumSelected;
    for (UINT i = 0; i < offered.size() && first == ndis::kNoMediumSelected; i++) {
        first = offered[i] == NdisMedium802_3 ? i : first;
    }
    FUZZ_CHECK(a.selected_medium() == first, "medium %u selected, the first 802.3 entry is %u", a.selected_medium(),
               first);
    FUZZ_CHECK((first == ndis::kNoMediumSelected) == (s == NDIS_STATUS_UNSUPPORTED_MEDIA),
               "status %08x with medium %u", s, first);
}

// An adapter already running, so that the one-adapter rule of a
// multiprocessor machine and port or interrupt conflicts come into play.
void add_running_adapter(machine::Machine& m)
{
    machine::AdapterSpec fitting;
    fitting.board.io_base = kRunningBase;
    fitting.irq = kRunningLine;
    fitting.setup.name = "running";
    fitting.cabled = false;
    size_t i = m.add_adapter(fitting);
    ndis::ConfigStore& c = m.adapter(i).config();
    c.set_hex("CardType", 2);  // a fixed memory layout: no memory test to pay for
    c.set_hex("IoBaseAddress", kRunningBase);
    c.set_hex("InterruptNumber", kRunningLine);
    FUZZ_CHECK(m.initialize(i) == NDIS_STATUS_SUCCESS, "the first adapter did not come up");
}

} // namespace
} // namespace vornix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vornix;
    using namespace vornix::fuzz;
    FuzzInput in(data, size);
    machine::Machine m;
    m.wrapper().set_processor_count(static_cast<CCHAR>(in.u8()));
    FUZZ_CHECK(m.load_driver() == STATUS_SUCCESS, "the driver did not load");
    if (in.flag()) {
        add_running_adapter(m);
    }

    machine::AdapterSpec fitting;
    fitting.board = board_config(in);
    fitting.irq = 2 + in.below(14);
    fitting.card_present = in.u8() >= 0x20;
    fitting.setup.name = "fuzzed";
    fitting.setup.media = media(in);
    fitting.cabled = false;
    std::vector<NDIS_MEDIUM> offered = fitting.setup.media;
    size_t i = m.add_adapter(fitting);
    ndis::MiniportAdapter& adapter = m.adapter(i);
    for (const Keyword& k : kKeywords) {
        configure(adapter.config(), k, in);
    }
    configure_address(adapter.config(), in);
    plan_refusals(m.wrapper().fault_plan(), in);

    bool older_first = in.flag();
    NDIS_STATUS s = m.initialize(i);
    m.wrapper().fault_plan().clear();
    check_status(s);
    check_medium(adapter, offered, s);
    check_error_log(adapter.error_log(), s);
    check_holdings(m);
    if (s == NDIS_STATUS_SUCCESS) {
        const ADAPTER& record = *static_cast<const ADAPTER*>(adapter.context());
        check_layout(record, m.board(i).config());
        check_station_address(record, adapter.config());
        m.run_for(10 * hal::kMillisecond);
    }
    // Halting the older adapter first takes a record out of the middle of the list.
    for (size_t n = 0; n < m.adapter_count(); n++) {
        size_t j = older_first ? n : m.adapter_count() - 1 - n;
        if (m.adapter(j).state() == ndis::AdapterState::Running) {
            FUZZ_CHECK(m.halt(j), "halt of adapter %zu refused", j);
            check_holdings(m);
        }
    }
    m.wrapper().audit();
    require_no_faults(m);
    return 0;
}
