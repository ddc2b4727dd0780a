/*
 * Takes a snapshot of a simulated card together with the driver's adapter record, and reports how
 * two snapshots differ. capture() copies registers, card memory, the record and the frame counters
 * into a CardState that no longer depends on the running machine. compare() sets two of these side
 * by side and fills a StateDifference, which describe() turns into one line of text and
 * only_registers() tests against a list of tolerated names. Values that differ between machines
 * for no meaningful reason, pointers and handles, are zeroed at capture, so the comparison needs
 * no exceptions for them.
 */
#include "host/explore/card_state.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace vornix::explore {

namespace {

// The record's fields by name, for saying which of them differ.
struct Field {
    const char* name;
    size_t offset;
    size_t size;
};
#define VORNIX_FIELD(f) Field{#f, offsetof(ADAPTER, f), sizeof(ADAPTER::f)}
// The fields compare() can report by name. A field left out of both this table and kBlanked is
// still noticed, but only through the catch-all entry, and only when no listed field differs.
const Field kFields[] = {
    VORNIX_FIELD(ReceiveBurstCount), VORNIX_FIELD(FillSlot), VORNIX_FIELD(SendSlot), VORNIX_FIELD(ActiveSlot),
    VORNIX_FIELD(TransmitStarted), VORNIX_FIELD(RestartAfterOverflow), VORNIX_FIELD(SlotState),
    VORNIX_FIELD(SlotLength), VORNIX_FIELD(LastTransmitStatus), VORNIX_FIELD(ReadPage), VORNIX_FIELD(WritePage),
    VORNIX_FIELD(ReceiveFrameLength), VORNIX_FIELD(PendingInterrupts), VORNIX_FIELD(PacketFilter),
    VORNIX_FIELD(OverflowInProgress), VORNIX_FIELD(ReceiveIndicated), VORNIX_FIELD(XmitOk), VORNIX_FIELD(RcvOk),
    VORNIX_FIELD(XmitErrors), VORNIX_FIELD(AlignmentErrors), VORNIX_FIELD(CrcErrors), VORNIX_FIELD(MissedFrames),
    VORNIX_FIELD(MulticastHash), VORNIX_FIELD(ReceiveConfig), VORNIX_FIELD(InterruptMask),
    VORNIX_FIELD(LookaheadLimit), VORNIX_FIELD(RcvHeader), VORNIX_FIELD(RcvFrameAddress),
    VORNIX_FIELD(LookaheadBuffer), VORNIX_FIELD(MulticastList),
};
// Pointers and handles: another machine, other values.
const Field kBlanked[] = {
    VORNIX_FIELD(AdapterHandle), VORNIX_FIELD(InterruptObject), VORNIX_FIELD(NextAdapter),
    VORNIX_FIELD(SlotPacket), VORNIX_FIELD(PendingHead), VORNIX_FIELD(PendingTail), VORNIX_FIELD(PortBase),
};
#undef VORNIX_FIELD

// Both records must hold sizeof(ADAPTER) bytes, as capture() makes them; the offsets are not
// checked against the vector sizes.
bool same_bytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const Field& f)
{
    return std::memcmp(a.data() + f.offset, b.data() + f.offset, f.size) == 0;
}

// The keys are the names that only_registers() is given and describe() prints, so renaming one
// changes what callers must allow. CRDA is put together from its two byte registers: low 0x34 and
// high 0x4C give 0x4C34.
std::map<std::string, uint32_t> registers_of(const board::Board& board)
{
    const board::Dp8390State& s = board.registers();
    std::map<std::string, uint32_t> r{
        {"CR", s.command()},     {"PSTART", s.pstart}, {"PSTOP", s.pstop},   {"BNRY", s.bnry},
        {"TPSR", s.tpsr},        {"TBCR", s.tbcr},     {"RSAR", s.rsar},     {"RBCR", s.rbcr},
        {"RCR", s.rcr},          {"TCR", s.tcr},       {"DCR", s.dcr},       {"IMR", s.imr},
        {"TSR", s.tsr},          {"ISR", s.isr},       {"RSR", s.rsr},       {"CLDA", s.clda},
        {"CURR", s.curr},        {"CRDA", uint32_t(board.peek_register(0, board::reg::CRDA0)) |
                                              uint32_t(board.peek_register(0, board::reg::CRDA1)) << 8},
        {"remote DMA", uint32_t(s.dma)}, {"ring overwrite", s.ring_overflow}, {"transmitting", s.transmitting},
    };
    for (size_t i = 0; i < s.cntr.size(); i++) {
        r["CNTR" + std::to_string(i)] = s.cntr[i];
    }
    for (size_t i = 0; i < s.par.size(); i++) {
        r["PAR" + std::to_string(i)] = s.par[i];
    }
    for (size_t i = 0; i < s.mar.size(); i++) {
        r["MAR" + std::to_string(i)] = s.mar[i];
    }
    return r;
}

// ring_overwrites is not compared: two cards that differ in that counter alone count as equal
// here.
bool same_counters(const board::Board::Counters& a, const board::Board::Counters& b)
{
    return a.frames_received == b.frames_received && a.frames_filtered == b.frames_filtered &&
           a.frames_runt == b.frames_runt && a.frames_errored == b.frames_errored &&
           a.frames_missed == b.frames_missed && a.frames_lost == b.frames_lost &&
           a.frames_transmitted == b.frames_transmitted;
}

} // namespace

// Only the first RAM region of the board's configuration is captured, so the configuration must
// have at least one.
CardState capture(const board::Board& board, const ADAPTER& adapter)
{
    CardState s;
    s.registers = registers_of(board);
    const board::MemoryRegion& ram = board.config().ram.front();
    s.memory_start = ram.start;
    s.memory = board.peek_memory(ram.start, ram.size);
    s.record.resize(sizeof(ADAPTER));
    std::memcpy(s.record.data(), &adapter, sizeof(ADAPTER));
    // Blanking works on the copy, so the live adapter is untouched. It must cover every field that
    // varies by machine, because compare() also compares the records as a whole.
    for (const Field& f : kBlanked) {
        std::memset(s.record.data() + f.offset, 0, f.size);
    }
    s.counters = board.counters();
    return s;
}

// Looks at register names alone: it is true when no register differs, even if memory, record or
// counters do.
bool StateDifference::only_registers(const std::vector<std::string>& allowed) const
{
    return std::all_of(registers.begin(), registers.end(), [&](const std::string& r) {
        return std::find(allowed.begin(), allowed.end(), r) != allowed.end();
    });
}

StateDifference compare(const CardState& a, const CardState& b)
{
    StateDifference d;
    for (const auto& [name, value] : a.registers) {
        auto it = b.registers.find(name);
        if (it == b.registers.end() || it->second != value) {
            d.registers.push_back(name);
        }
    }
    // Only the length both snapshots share is compared, and addresses count from a's start, so
    // both should cover the same region.
    size_t n = std::min(a.memory.size(), b.memory.size());
    for (size_t i = 0; i < n; i++) {
        if (a.memory[i] == b.memory[i]) {
            continue;
        }
        uint32_t at = a.memory_start + uint32_t(i);
        // Neighbouring differences merge into one range with both ends included. With memory
        // starting at 0x4000, differences at indexes 0, 1, 2 and 5 give 4000-4002 and 4005-4005.
        if (!d.memory.empty() && d.memory.back().second + 1 == at) {
            d.memory.back().second = at;
        } else {
            d.memory.push_back({at, at});
        }
    }
    for (const Field& f : kFields) {
        if (!same_bytes(a.record, b.record, f)) {
            d.record_fields.push_back(f.name);
        }
    }
    // Catches differing bytes outside kFields, including any padding, which the copy of the whole
    // struct brings along.
    if (d.record_fields.empty() && a.record != b.record) {
        d.record_fields.push_back("(a field not listed)");
    }
    d.counters = !same_counters(a.counters, b.counters);
    return d;
}

std::string describe(const StateDifference& d)
{
    if (d.empty()) {
        return "nothing";
    }
    std::string out;
    // Starts a section, with a separator unless it is the first, giving for example "registers
    // CURR ISR; memory 4000-4002".
    auto part = [&](const char* what) { out += (out.empty() ? "" : "; ") + std::string(what); };
    if (!d.registers.empty()) {
        part("registers");
        for (const std::string& r : d.registers) {
            out += " " + r;
        }
    }
    if (!d.memory.empty()) {
        part("memory");
        for (auto [first, last] : d.memory) {
            char range[32];
            std::snprintf(range, sizeof range, " %04x-%04x", first, last);
            out += range;
        }
    }
    if (!d.record_fields.empty()) {
        part("record");
        for (const std::string& f : d.record_fields) {
            out += " " + f;
        }
    }
    if (d.counters) {
        part("board frame counters");
    }
    return out;
}

} // namespace vornix::explore
