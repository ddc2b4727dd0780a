/*
 * Turns port accesses, handler markers, frames and notes into text lines, with register values
 * spelled out in words. An entry point of TraceWriter first filters by time window, and all but
 * frame() by adapter too; it then closes any open run of folded data accesses and passes its text
 * to line(). Until set_origin() is called, line() only stores what it gets; afterwards it folds,
 * skips or prints, subject to the line limit. Adapters have to be registered before their accesses
 * arrive, or those lines carry the name "-".
 */
#include "tools/vornix/scenario/trace_decoder.h"

#include <algorithm>
#include <cstring>

#include "host/board/dp8390.h"
#include "tools/vornix/scenario/scenario_file.h"

namespace vornix::scenario {

namespace {

namespace b = vornix::board;

bool is(const char* mnemonic, const char* name) { return std::strcmp(mnemonic, name) == 0; }

// Names come out lowest bit first, so 0x03 with the ISR table gives "PRX PTX". An empty name marks
// a bit to pass over: a TSR value of 0x02 alone yields the none text although the value is not
// zero. Bits above 7 are ignored.
std::string bit_names(uint16_t value, const char* const names[8], const char* none = "none")
{
    std::string out;
    for (int bit = 0; bit < 8; bit++) {
        if ((value & (1u << bit)) != 0 && names[bit][0] != '\0') {
            out += (out.empty() ? "" : " ") + std::string(names[bit]);
        }
    }
    return out.empty() ? none : out;
}

std::string decode_command(uint16_t value)
{
    std::string out = "page " + std::to_string((value >> b::cr::PS_SHIFT) & 3);
    unsigned rd = (value >> b::cr::RD_SHIFT) & b::cr::RD_MASK;
    static const char* const kRemote[] = {"", ", remote read", ", remote write", ", send packet"};
    // The table has only four texts, so values from RD_ABORT up are answered before it is indexed.
    out += rd >= b::cr::RD_ABORT ? ", abort DMA" : kRemote[rd];
    if (value & b::cr::TXP) {
        out += ", transmit";
    }
    if (value & b::cr::STA) {
        out += ", start";
    }
    if (value & b::cr::STP) {
        out += ", stop";
    }
    return out;
}

// Bits 1 and 2 together select the loopback text: 0x05 gives index 2 and bit 0 set, hence
// "external loopback (LB1), no CRC".
std::string decode_tcr(uint16_t value)
{
    static const char* const kLoopback[] = {"normal", "internal loopback", "external loopback (LB1)",
                                            "external loopback"};
    std::string out = kLoopback[(value >> 1) & 3];
    if (value & 0x01) {
        out += ", no CRC";
    }
    if (value & 0x08) {
        out += ", ATD";
    }
    if (value & 0x10) {
        out += ", OFST";
    }
    return out;
}

std::string decode_dcr(uint16_t value)
{
    static const char* const kFifo[] = {"2", "4", "8", "12"};
    std::string out = (value & 0x01) ? "word-wide" : "byte-wide";
    if (value & 0x02) {
        out += ", BOS";
    }
    if (value & 0x04) {
        out += ", LAS";
    }
    // This bit reads the other way round from its neighbours: set means normal operation, clear
    // means loopback. For example 0x49 decodes as "word-wide, normal, FIFO 8 bytes".
    out += (value & 0x08) ? ", normal" : ", loopback";
    if (value & 0x10) {
        out += ", auto-init remote";
    }
    out += std::string(", FIFO ") + kFifo[(value >> 5) & 3] + " bytes";
    return out;
}

// These registers hold the upper byte of a card address, as pages are 256 bytes long: 0x46 becomes
// "card 0x4600".
std::string card_page(uint16_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "card 0x%04x", unsigned(value) << 8);
    return text;
}

} // namespace

std::string decode_register_value(const char* mnemonic, bool write, uint16_t value)
{
    static const char* const kIsr[8] = {"PRX", "PTX", "RXE", "TXE", "OVW", "CNT", "RDC", "RST"};
    static const char* const kTsr[8] = {"PTX", "", "COL", "ABT", "CRS", "FU", "CDH", "OWC"};
    static const char* const kRsr[8] = {"PRX", "CRC", "FAE", "FO", "MPA", "PHY", "DIS", "DFR"};
    static const char* const kRcr[8] = {"SEP", "AR", "AB", "AM", "PRO", "MON", "", ""};
    if (is(mnemonic, "CR")) {
        return decode_command(value);
    }
    if (is(mnemonic, "ISR")) {
        // Writing a one to an ISR bit acknowledges it, so a written value lists what is cleared,
        // while a read one lists what is pending.
        return (write ? "clear " : "") + bit_names(value, kIsr);
    }
    if (is(mnemonic, "IMR")) {
        // IMR has the bit layout of ISR and shares its names; a set bit enables that interrupt, so
        // zero masks them all.
        return value == 0 ? "all masked" : bit_names(value, kIsr);
    }
    if (is(mnemonic, "TSR")) {
        return bit_names(value, kTsr);
    }
    if (is(mnemonic, "RSR")) {
        return bit_names(value, kRsr);
    }
    if (is(mnemonic, "RCR")) {
        return bit_names(value, kRcr, "physical only");
    }
    if (is(mnemonic, "TCR")) {
        return decode_tcr(value);
    }
    if (is(mnemonic, "DCR")) {
        return decode_dcr(value);
    }
    if (is(mnemonic, "PSTART") || is(mnemonic, "PSTOP") || is(mnemonic, "BNRY") || is(mnemonic, "CURR") ||
        is(mnemonic, "TPSR")) {
        return card_page(value);
    }
    if (is(mnemonic, "RESET")) {
        return write ? "reset the card" : "arm the reset";
    }
    return "";
}

std::optional<BringUp> parse_bring_up(const std::string& word)
{
    if (word == "show") {
        return BringUp::Show;
    }
    if (word == "fold") {
        return BringUp::Fold;
    }
    if (word == "skip") {
        return BringUp::Skip;
    }
    return std::nullopt;
}

std::string describe_frame(std::span<const uint8_t> bytes, const std::string& from)
{
    // Two 6-byte addresses and the 2-byte type make 14 bytes; below that the header is incomplete
    // and only the length is reported.
    if (bytes.size() < 14) {
        return "frame of " + std::to_string(bytes.size()) + " bytes, from " + from;
    }
    MacAddress destination, source;
    std::copy_n(bytes.begin(), 6, destination.begin());
    std::copy_n(bytes.begin() + 6, 6, source.begin());
    // Broadcast must be tested first, since its first byte also has the low (group) bit set and
    // would otherwise count as multicast.
    const char* kind = destination == MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} ? "broadcast"
                       : (destination[0] & 1) != 0                                    ? "multicast"
                                                                                      : "directed";
    return "frame " + format_mac(source) + " -> " + format_mac(destination) + "  " + kind + ", " +
           std::to_string(bytes.size()) + " bytes, from " + from;
}

void TraceWriter::add_adapter(std::string name, uint32_t io_base, uint32_t ports)
{
    ranges_.push_back({std::move(name), io_base, ports});
}

// The range is half open: base 0x300 with 32 ports covers 0x300 to 0x31f. The pointer refers into
// ranges_, and an open data run keeps it, so no adapter may be added while a run is open.
const std::string* TraceWriter::adapter_of(uint32_t port) const
{
    for (const Range& r : ranges_) {
        if (port >= r.base && port < r.base + r.count) {
            return &r.name;
        }
    }
    return nullptr;
}

bool TraceWriter::wanted(const std::string& adapter) const
{
    if (filter_.adapters.empty()) {
        return true;
    }
    for (const auto& a : filter_.adapters) {
        if (a == adapter) {
            return true;
        }
    }
    return false;
}

void TraceWriter::set_origin(hal::Nanoseconds origin)
{
    // The open run has to become a held line before the held lines are taken out below, so that it
    // is sorted with them.
    flush_data_run();
    origin_ = origin;
    origin_known_ = true;
    // With origin_known_ set, line() no longer stores, so the lines can be replayed through it.
    // Two passes keep arrival order within each group: times 5, 20, 8 with origin 10 come out as
    // 5, 8, then the folded summaries, then 20.
    std::vector<Held> held;
    held.swap(held_);
    // The bring-up first, so that its folded lines come before the run.
    for (bool bring_up : {true, false}) {
        for (const Held& h : held) {
            if ((h.at < origin) == bring_up) {
                line(h.at, h.adapter, h.text);
            }
        }
        if (bring_up) {
            print_folded();
        }
    }
}

// One line per adapter for its bring-up, where it began.
void TraceWriter::print_folded()
{
    std::vector<std::pair<std::string, Folded>> order(folded_.begin(), folded_.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    folded_.clear();
    // The summaries carry times before the origin, so line() would fold them again; showing the
    // bring-up while they are printed prevents that.
    BringUp mode = filter_.bring_up;
    filter_.bring_up = BringUp::Show;
    for (const auto& [adapter, f] : order) {
        char text[160];
        std::snprintf(text, sizeof text, "** bring-up: %llu lines folded, up to %.3f us",
                      (unsigned long long)f.lines, (double(f.last) - double(origin_)) / 1000.0);
        line(f.first, adapter, text);
    }
    filter_.bring_up = mode;
}

void TraceWriter::line(hal::Nanoseconds at, const std::string& adapter, const std::string& text)
{
    if (!origin_known_) {
        held_.push_back({at, adapter, text});
        return;
    }
    if (at < origin_ && filter_.bring_up != BringUp::Show) {
        if (filter_.bring_up == BringUp::Fold) {
            Folded& f = folded_[adapter];
            // The first line folded for an adapter sets the start time, later ones keep it; the
            // count goes up either way.
            f.first = f.lines++ == 0 ? at : f.first;
            f.last = at;
        }
        return;
    }
    // Lines past the limit are dropped silently. Held, folded and skipped lines do not count
    // towards it, but a fold summary does.
    if (filter_.max_lines != 0 && lines_ >= filter_.max_lines) {
        return;
    }
    // Both times become doubles before the subtraction, so one before the origin comes out
    // negative: 3500 ns with origin 5000 prints as -1.500.
    double us = (double(at) - double(origin_)) / 1000.0;
    if (std::fprintf(out_, "%14.3f us  %-8s %s\n", us, adapter.c_str(), text.c_str()) < 0) {
        keep_error();
    }
    lines_++;
}

void TraceWriter::flush_data_run()
{
    if (run_.count == 0) {
        return;
    }
    const hal::TraceRecord& r = run_.first;
    char text[160];
    if (run_.count == 1) {
        std::snprintf(text, sizeof text, "%04x +%02x     %s%-2d DATA   0x%0*x", r.port, r.offset, r.write ? "W" : "R",
                      r.width, r.width == 16 ? 4 : 2, r.value);
    } else {
        // A longer run shows its count and last time instead of a value, under the time of its
        // first access. The wide gap fills the page column that access() prints.
        std::snprintf(text, sizeof text, "%04x +%02x     %s%-2d DATA   x%llu  (until %.3f us)", r.port, r.offset,
                      r.write ? "W" : "R", r.width, (unsigned long long)run_.count, (double(run_.last) - double(origin_)) / 1000.0);
    }
    line(r.time, *run_.adapter, text);
    run_.count = 0;
}

void TraceWriter::access(const hal::TraceRecord& r)
{
    if (!in_window(r.time)) {
        return;
    }
    const std::string* adapter = adapter_of(r.port);
    static const std::string unclaimed = "-";
    if (adapter == nullptr) {
        adapter = &unclaimed;
    }
    // Accesses of unwanted adapters leave here, before any flush, so they do not split another
    // adapter's run. Unclaimed ports pass an adapter filter only if it lists "-".
    if (!wanted(*adapter)) {
        return;
    }
    bool data = is(r.mnemonic, "DATA");
    if (filter_.fold_data && data) {
        // A run continues only with the same port, direction and width; a word read after byte
        // reads starts a new one.
        if (run_.count != 0 && (run_.first.port != r.port || run_.first.write != r.write ||
                                run_.first.width != r.width)) {
            flush_data_run();
        }
        if (run_.count == 0) {
            run_.first = r;
            run_.adapter = adapter;
        }
        run_.count++;
        run_.last = r.time;
        return;
    }
    // Any other line first closes the run, which keeps the output in the order of events.
    flush_data_run();
    char page[16] = "  ";
    if (r.page >= 0) {
        std::snprintf(page, sizeof page, "p%d", r.page);
    }
    char text[200];
    std::string meaning = decode_register_value(r.mnemonic, r.write, r.value);
    std::snprintf(text, sizeof text, "%04x +%02x %s  %s%-2d %-6s 0x%0*x%s%s", r.port, r.offset, page,
                  r.write ? "W" : "R", r.width, r.mnemonic, r.width == 16 ? 4 : 2, r.value,
                  meaning.empty() ? "" : "  = ", meaning.c_str());
    line(r.time, *adapter, text);
}

void TraceWriter::handler(hal::Nanoseconds at, const std::string& adapter, const char* handler, bool entering)
{
    if (!in_window(at) || !wanted(adapter)) {
        return;
    }
    flush_data_run();
    line(at, adapter, std::string(entering ? ">> " : "<< ") + handler);
}

void TraceWriter::frame(hal::Nanoseconds at, const std::string& text)
{
    if (!in_window(at)) {
        return;
    }
    flush_data_run();
    // Frames belong to no single adapter, so the adapter filter does not apply and they show under
    // "wire".
    line(at, "wire", text);
}

void TraceWriter::note(hal::Nanoseconds at, const std::string& adapter, const std::string& text)
{
    if (!in_window(at) || !wanted(adapter)) {
        return;
    }
    flush_data_run();
    line(at, adapter, "** " + text);
}

} // namespace vornix::scenario
