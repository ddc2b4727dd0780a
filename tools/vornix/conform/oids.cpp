// Every information request the adapter answers, queried with buffers of
// 0 bytes, short, exact and long, and every set request with lengths and
// values on both sides of what it takes; identifiers it does not answer
// refused. Status, BytesWritten or BytesRead, BytesNeeded, the buffer
// beyond the answer and the controller's filter registers are all checked
// against what the adapter's description fixes, and the card must not be
// touched where the description leaves it alone.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tools/vornix/conform/burst.h"
#include "tools/vornix/conform/case_clock.h"
#include "tools/vornix/conform/failure_note.h"
#include "tools/vornix/conform/groups.h"
#include "tools/vornix/conform/oid_table.h"

namespace vornix::conform {

namespace {

// What the counters hold before a request: a query adds to BytesWritten,
// and what a request must leave alone keeps these.
constexpr ULONG kWrittenBefore = 1000;
constexpr ULONG kNeededBefore = 7777;
constexpr uint8_t kFill = 0xA5;
constexpr size_t kGuard = 16;

constexpr ULONG kInitialFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
constexpr uint8_t kRcrAb = 0x04, kRcrAm = 0x08, kRcrPro = 0x10;

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::string status_name(NDIS_STATUS s)
{
    switch (s) {
    case NDIS_STATUS_SUCCESS: return "SUCCESS";
    case NDIS_STATUS_INVALID_LENGTH: return "INVALID_LENGTH";
    case NDIS_STATUS_INVALID_OID: return "INVALID_OID";
    case NDIS_STATUS_NOT_SUPPORTED: return "NOT_SUPPORTED";
    default: return hex(uint32_t(s));
    }
}

std::string name_of(NDIS_OID oid)
{
    const char* n = oid_name(oid);
    return n != nullptr ? n : "OID " + hex(oid);
}

std::string bytes_text(const uint8_t* p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n && i < 8; i++) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += (i ? " " : "") + std::string(b);
    }
    return s + (n > 8 ? " ..." : "");
}

// One adapter of a fresh pair, probed with requests straight to its
// handlers; each deviation goes into the note, named by request and length.
class Probe {
public:
    Probe(StationPair& pair, size_t adapter, FailureNote& note) : pair_(pair), i_(adapter), note_(note) {}

    // A query with a buffer of `length` bytes whose answer must be
    // `answer` (empty: refused with INVALID_OID).
    void query(NDIS_OID oid, ULONG length, const std::vector<uint8_t>& answer)
    {
        std::vector<uint8_t> buffer(length + kGuard, kFill);
        ULONG written = kWrittenBefore, needed = kNeededBefore;
        size_t accesses = traced([&] { status_ = pair_.query(i_, oid, buffer.data(), length, written, needed); });
        checks_++;
        std::string what = name_of(oid) + " queried with " + std::to_string(length) + " bytes: ";
        const ULONG size = ULONG(answer.size());
        if (accesses != 0) {
            note_.add(what + "the query made " + std::to_string(accesses) + " port accesses; it never touches the card");
        }
        if (answer.empty()) {
            expect(what, NDIS_STATUS_INVALID_OID, written, kWrittenBefore, needed, kNeededBefore, "BytesWritten");
            untouched(what, buffer, 0);
        } else if (length < size) {
            expect(what, NDIS_STATUS_INVALID_LENGTH, written, kWrittenBefore, needed, size, "BytesWritten");
            untouched(what, buffer, 0);
        } else {
            expect(what, NDIS_STATUS_SUCCESS, written, kWrittenBefore + size, needed, kNeededBefore, "BytesWritten");
            if (status_ == NDIS_STATUS_SUCCESS && !std::equal(answer.begin(), answer.end(), buffer.begin())) {
                note_.add(what + "answered " + bytes_text(buffer.data(), size) + " where " +
                          bytes_text(answer.data(), size) + " is due");
            }
            untouched(what, buffer, size);
        }
    }

    // A set whose result must be `status`, with BytesRead and BytesNeeded
    // as given (nullopt: left as they were). Rejected requests touch no
    // register.
    NDIS_STATUS set(NDIS_OID oid, const std::vector<uint8_t>& bytes, NDIS_STATUS status, std::optional<ULONG> read,
                    std::optional<ULONG> needed_after)
    {
        ULONG r = kWrittenBefore, needed = kNeededBefore;
        std::vector<uint8_t> buffer = bytes;
        buffer.resize(bytes.size() + kGuard, kFill);
        size_t writes = traced([&] { status_ = pair_.set(i_, oid, buffer.data(), ULONG(bytes.size()), r, needed); },
                               /*writes_only=*/true);
        checks_++;
        std::string what = name_of(oid) + " set with " + std::to_string(bytes.size()) + " bytes" +
                           (bytes.size() == 4 ? " (" + hex(le(bytes)) + ")" : "") + ": ";
        expect(what, status, r, read.value_or(kWrittenBefore), needed, needed_after.value_or(kNeededBefore),
               "BytesRead");
        if (status != NDIS_STATUS_SUCCESS && writes != 0) {
            note_.add(what + "refused, but " + std::to_string(writes) + " port writes were made");
        }
        return status_;
    }

    // The controller's receive configuration and multicast registers.
    void registers(const std::string& after, uint8_t rcr_bits, const std::array<uint8_t, 8>& mar)
    {
        const board::Dp8390State& nic = pair_.machine().board(i_).registers();
        checks_++;
        if ((nic.rcr & (kRcrAb | kRcrAm | kRcrPro)) != rcr_bits) {
            note_.add(after + ": RCR holds " + hex(nic.rcr) + ", where AB, AM and PRO must be " + hex(rcr_bits));
        }
        if (nic.mar != mar) {
            note_.add(after + ": MAR0-MAR7 hold " + bytes_text(nic.mar.data(), 8) + " where " +
                      bytes_text(mar.data(), 8) + " is due");
        }
    }
    size_t checks() const { return checks_; }

    static uint32_t le(const std::vector<uint8_t>& b)
    {
        uint32_t v = 0;
        std::memcpy(&v, b.data(), std::min<size_t>(4, b.size()));
        return v;
    }

private:
    template <class Fn>
    size_t traced(Fn&& fn, bool writes_only = false)
    {
        hal::PortBus& bus = pair_.machine().bus();
        bus.clear_trace();
        bus.set_trace(true);
        fn();
        bus.set_trace(false);
        size_t n = 0;
        for (const hal::TraceRecord& t : bus.trace()) {
            n += !writes_only || t.write ? 1 : 0;
        }
        bus.clear_trace();
        return n;
    }

    void expect(const std::string& what, NDIS_STATUS status, ULONG count, ULONG count_due, ULONG needed,
                ULONG needed_due, const char* count_name)
    {
        if (status_ != status) {
            note_.add(what + "status " + status_name(status_) + " where " + status_name(status) + " is due");
            return;
        }
        if (count != count_due) {
            note_.add(what + count_name + " went from " + std::to_string(kWrittenBefore) + " to " +
                      std::to_string(count) + " where " + std::to_string(count_due) + " is due");
        }
        if (needed != needed_due) {
            note_.add(what + "BytesNeeded went from " + std::to_string(kNeededBefore) + " to " +
                      std::to_string(needed) + " where " + std::to_string(needed_due) + " is due");
        }
    }

    void untouched(const std::string& what, const std::vector<uint8_t>& buffer, size_t from)
    {
        auto it = std::find_if(buffer.begin() + long(from), buffer.end(), [](uint8_t b) { return b != kFill; });
        if (it != buffer.end()) {
            note_.add(what + "byte " + std::to_string(it - buffer.begin()) + " of the buffer was written, past the " +
                      std::to_string(from) + " bytes of the answer");
        }
    }

    StationPair& pair_;
    size_t i_;
    FailureNote& note_;
    NDIS_STATUS status_ = NDIS_STATUS_FAILURE;
    size_t checks_ = 0;
};

std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

struct Row {
    CaseResult result;
    CaseClock clock;
    FailureNote note;
    std::unique_ptr<StationPair> pair;

    Row(const char* name, bool byte_wide) : pair(std::make_unique<StationPair>(PairOptions{byte_wide, 8, 2}))
    {
        result.group = "oids";
        result.name = std::string("oids/") + width_name(byte_wide) + "/" + name;
        if (!pair->setup_error().empty()) {
            note.add(pair->setup_error());
        }
    }
    bool ready() const { return pair->setup_error().empty(); }
    CaseResult finish(const std::string& covered, size_t checks)
    {
        if (std::string p = pair->machine().problems(); !p.empty()) {
            note.add("the machine saw: " + p.substr(0, p.find('\n')));
        }
        result.passed = note.empty();
        result.reason = result.passed ? covered : note.text();
        result.figure("checks", double(checks));
        result.real_seconds = clock.seconds();
        return std::move(result);
    }
};

// A few frames each way, one way at a time, so that the counters have
// known values and no collision has happened.
bool known_traffic(StationPair& pair, FailureNote& note, size_t (&sent)[2])
{
    std::mt19937 rng(7);
    const size_t counts[2] = {5, 3};
    uint64_t tag = 1;
    for (size_t from = 0; from < 2; from++) {
        std::vector<OutPacket> burst;
        for (size_t k = 0; k < counts[from]; k++) {
            burst.push_back(make_packet(pair, from, tag++, 60 + 300 * k, Layout::Even, 1, rng));
        }
        if (std::string fault = run_burst(pair, from, burst); !fault.empty()) {
            note.add("the traffic before the queries failed: " + fault);
            return false;
        }
        sent[from] = counts[from];
    }
    return true;
}

AdapterFacts facts_of(StationPair& pair, size_t i, const size_t (&sent)[2])
{
    AdapterFacts f;
    f.permanent = pair.address(i);
    f.current = pair.address(i);
    f.xmit_ok = ULONG(sent[i]);
    f.rcv_ok = ULONG(sent[1 - i]);
    const board::Dp8390State& nic = pair.machine().board(i).registers();
    f.ring_pages = ULONG(nic.pstop - nic.pstart);
    return f;
}

// Buffer lengths around an answer of `size` bytes.
std::vector<ULONG> short_lengths(ULONG size)
{
    std::vector<ULONG> l = {0, 1, size / 2, size - 1};
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
    return l;
}
std::vector<ULONG> long_lengths(ULONG size) { return {size, size + 1, size + 4, 256}; }

// Every answered request, each with the buffer lengths `lengths` gives
// for its answer's size.
template <class Lengths>
void query_every_answer(Probe& probe, const AdapterFacts& facts, Lengths&& lengths)
{
    for (NDIS_OID oid : announced_oids()) {
        std::vector<uint8_t> answer = expected_answer(oid, facts);
        if (!answer.empty()) {
            for (ULONG length : lengths(ULONG(answer.size()))) {
                probe.query(oid, length, answer);
            }
        }
    }
}

CaseResult query_answers(bool byte_wide)
{
    Row row("query_answers", byte_wide);
    size_t checks = 0;
    size_t sent[2] = {0, 0};
    if (row.ready() && known_traffic(*row.pair, row.note, sent)) {
        for (size_t i = 0; i < 2; i++) {
            Probe probe(*row.pair, i, row.note);
            query_every_answer(probe, facts_of(*row.pair, i, sent), long_lengths);
            checks += probe.checks();
        }
    }
    return row.finish("all 28 answered requests on both adapters, with buffers exact, 1, 4 and more bytes long: "
                      "the values due, BytesWritten added to, BytesNeeded and the buffer past the answer untouched",
                      checks);
}

CaseResult query_short_buffers(bool byte_wide)
{
    Row row("query_short_buffers", byte_wide);
    size_t checks = 0;
    if (row.ready()) {
        Probe probe(*row.pair, 0, row.note);
        size_t none[2] = {0, 0};
        query_every_answer(probe, facts_of(*row.pair, 0, none), short_lengths);
        checks = probe.checks();
    }
    return row.finish("all 28 answered requests with buffers of 0 bytes up to one byte short: INVALID_LENGTH, "
                      "BytesNeeded the answer's size, BytesWritten and the buffer untouched",
                      checks);
}

CaseResult query_refused(bool byte_wide)
{
    Row row("query_refused", byte_wide);
    size_t checks = 0;
    if (row.ready()) {
        Probe probe(*row.pair, 0, row.note);
        std::vector<NDIS_OID> refused = unknown_oids();
        for (NDIS_OID oid : announced_oids()) {
            if (announced_but_refused(oid)) {
                refused.push_back(oid);
            }
        }
        for (NDIS_OID oid : refused) {
            for (ULONG length : {0u, 4u, 8u, 256u}) {
                probe.query(oid, length, {});
            }
        }
        checks = probe.checks();
    }
    return row.finish("the 3 announced identifiers without an answer and 26 unknown ones: INVALID_OID, neither "
                      "counter nor the buffer touched",
                      checks);
}

CaseResult set_packet_filter(bool byte_wide)
{
    Row row("set_packet_filter", byte_wide);
    size_t checks = 0;
    if (row.ready()) {
        Probe probe(*row.pair, 0, row.note);
        // The binding set directed and broadcast; the list is still all zero.
        ULONG filter = kInitialFilter;
        const std::array<uint8_t, 8> all_ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const std::array<uint8_t, 8> hash = multicast_hash({});
        auto due = [&](ULONG f) {
            uint8_t rcr = uint8_t(((f & 0x28) ? kRcrAb : 0) | ((f & 0x26) ? kRcrAm : 0) | ((f & 0x20) ? kRcrPro : 0));
            return std::make_pair(rcr, (f & 0x24) ? all_ones : hash);
        };
        for (size_t length : {0u, 1u, 3u, 5u, 8u}) {
            std::vector<uint8_t> bytes = le32(NDIS_PACKET_TYPE_PROMISCUOUS);
            bytes.resize(length, 0);
            probe.set(OID_GEN_CURRENT_PACKET_FILTER, bytes, NDIS_STATUS_INVALID_LENGTH, 0, 0);
        }
        auto [rcr, mar] = due(filter);
        probe.registers("after the refused lengths", rcr, mar);
        for (ULONG f : {0x01u, 0x00u, 0x08u, 0x0Au, 0x02u, 0x04u, 0x20u, 0x24u, 0x80u, 0x2Fu, 0x81u, 0x00010001u,
                        0x0Bu, 0x09u}) {
            probe.set(OID_GEN_CURRENT_PACKET_FILTER, le32(f), NDIS_STATUS_SUCCESS, 4, 0);
            filter = f;
            auto [r, m] = due(filter);
            probe.registers("after filter " + hex(f), r, m);
        }
        for (ULONG f : {0x10u, 0x11u, 0x40u, 0x1000u, 0x2000u, 0x4000u, 0x8000u, 0xF050u, 0xFFFFFFFFu}) {
            probe.set(OID_GEN_CURRENT_PACKET_FILTER, le32(f), NDIS_STATUS_NOT_SUPPORTED, 4, 0);
            auto [r, m] = due(filter);
            probe.registers("after the refused filter " + hex(f), r, m);
        }
        checks = probe.checks();
    }
    return row.finish("lengths 0, 1, 3, 5 and 8 refused with both counters 0; 14 filters taken (BytesRead 4), "
                      "RCR and MAR as each fixes; 9 with unsupported bits refused, nothing changed",
                      checks);
}

CaseResult set_lookahead(bool byte_wide)
{
    Row row("set_lookahead", byte_wide);
    size_t checks = 0;
    if (row.ready()) {
        Probe probe(*row.pair, 0, row.note);
        size_t none[2] = {0, 0};
        AdapterFacts facts = facts_of(*row.pair, 0, none);
        for (size_t length : {0u, 1u, 3u, 5u, 8u}) {
            std::vector<uint8_t> bytes = le32(100);
            bytes.resize(length, 0);
            probe.set(OID_GEN_CURRENT_LOOKAHEAD, bytes, NDIS_STATUS_INVALID_LENGTH, 0, 0);
        }
        for (ULONG v : {239u, 240u, 1514u, 0x80000000u, 0xFFFFFFFFu}) {
            probe.set(OID_GEN_CURRENT_LOOKAHEAD, le32(v), NDIS_STATUS_INVALID_LENGTH, std::nullopt, std::nullopt);
            probe.query(OID_GEN_CURRENT_LOOKAHEAD, 4, expected_answer(OID_GEN_CURRENT_LOOKAHEAD, facts));
        }
        for (ULONG v : {0u, 1u, 100u, 237u, 238u}) {
            probe.set(OID_GEN_CURRENT_LOOKAHEAD, le32(v), NDIS_STATUS_SUCCESS, 4, 0);
            facts.lookahead = v;
            probe.query(OID_GEN_CURRENT_LOOKAHEAD, 4, expected_answer(OID_GEN_CURRENT_LOOKAHEAD, facts));
        }
        checks = probe.checks();
    }
    return row.finish("lengths other than 4 refused with both counters 0; 239 and above refused with the "
                      "counters untouched; 0 to 238 taken and answered back",
                      checks);
}

std::vector<uint8_t> list_bytes(const std::vector<Mac>& list)
{
    std::vector<uint8_t> b;
    for (const Mac& m : list) {
        b.insert(b.end(), m.begin(), m.end());
    }
    return b;
}

Mac group_address(uint8_t n) { return {0x01, 0x00, 0x5E, 0x00, uint8_t(n >> 4), n}; }

CaseResult set_multicast_list(bool byte_wide)
{
    Row row("set_multicast_list", byte_wide);
    size_t checks = 0;
    if (row.ready()) {
        Probe probe(*row.pair, 0, row.note);
        std::array<Mac, 8> stored{};
        const std::array<uint8_t, 8> all_ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        auto take = [&](const std::vector<Mac>& list) {
            for (size_t k = 0; k < list.size() && k < stored.size(); k++) {
                stored[k] = list[k];
            }
        };
        auto list_of = [](uint8_t first, size_t n) {
            std::vector<Mac> l;
            for (size_t k = 0; k < n; k++) {
                l.push_back(group_address(uint8_t(first + k)));
            }
            return l;
        };
        const uint8_t multicast_rcr = kRcrAb | kRcrAm;
        for (size_t length : {1u, 5u, 7u, 13u, 47u}) {
            std::vector<uint8_t> bytes(length, 0x01);
            probe.set(OID_802_3_MULTICAST_LIST, bytes, NDIS_STATUS_INVALID_LENGTH, 0, 0);
        }
        probe.set(OID_GEN_CURRENT_PACKET_FILTER, le32(0x0B), NDIS_STATUS_SUCCESS, 4, 0);
        for (size_t n : {5u, 2u, 0u, 8u, 1u}) {
            std::vector<Mac> list = list_of(uint8_t(0x10 * n + 1), n);
            probe.set(OID_802_3_MULTICAST_LIST, list_bytes(list), NDIS_STATUS_SUCCESS, ULONG(6 * n), 0);
            take(list);
            probe.registers("after a list of " + std::to_string(n), multicast_rcr, multicast_hash(stored));
        }
        // Under ALL_MULTICAST the list is stored and the registers stay all ones.
        probe.set(OID_GEN_CURRENT_PACKET_FILTER, le32(0x0F), NDIS_STATUS_SUCCESS, 4, 0);
        std::vector<Mac> later = list_of(0xA0, 2);
        probe.set(OID_802_3_MULTICAST_LIST, list_bytes(later), NDIS_STATUS_SUCCESS, 12, 0);
        take(later);
        probe.registers("after a list of 2 under ALL_MULTICAST", multicast_rcr, all_ones);
        probe.set(OID_GEN_CURRENT_PACKET_FILTER, le32(0x0B), NDIS_STATUS_SUCCESS, 4, 0);
        probe.registers("after ALL_MULTICAST is cleared", multicast_rcr, multicast_hash(stored));
        // Longer than the eight entries the adapter keeps: refused whole,
        // nothing stored, so that nothing is written past them.
        for (size_t n : {9u, 16u}) {
            std::vector<Mac> list = list_of(uint8_t(0xC0 + n), n);
            probe.set(OID_802_3_MULTICAST_LIST, list_bytes(list), NDIS_STATUS_INVALID_LENGTH, 0, 0);
            probe.registers("after a list of " + std::to_string(n), multicast_rcr, multicast_hash(stored));
        }
        size_t none[2] = {0, 0};
        AdapterFacts facts = facts_of(*row.pair, 0, none);
        for (NDIS_OID oid : {OID_802_3_PERMANENT_ADDRESS, OID_802_3_CURRENT_ADDRESS, OID_GEN_CURRENT_LOOKAHEAD,
                             OID_802_3_MAXIMUM_LIST_SIZE}) {
            probe.query(oid, 8, expected_answer(oid, facts));
        }
        checks += probe.checks();
    }
    return row.finish("lengths not a multiple of 6 refused with both counters 0; lists of 0 to 8 taken, later "
                      "entries kept, the hash of all eight in MAR; under ALL_MULTICAST stored and MAR all ones; "
                      "longer lists refused whole with both counters 0, nothing changed",
                      checks);
}

CaseResult set_refused(bool byte_wide)
{
    Row row("set_refused", byte_wide);
    size_t checks = 0;
    if (row.ready()) {
        Probe probe(*row.pair, 0, row.note);
        std::vector<NDIS_OID> refused = unknown_oids();
        for (NDIS_OID oid : announced_oids()) {
            if (oid != OID_GEN_CURRENT_PACKET_FILTER && oid != OID_GEN_CURRENT_LOOKAHEAD &&
                oid != OID_802_3_MULTICAST_LIST) {
                refused.push_back(oid);
            }
        }
        for (NDIS_OID oid : refused) {
            for (size_t length : {0u, 4u, 6u, 8u}) {
                probe.set(oid, std::vector<uint8_t>(length, 0x01), NDIS_STATUS_INVALID_OID, 0, 0);
            }
        }
        checks = probe.checks();
    }
    return row.finish("every identifier but the three it sets (28 announced, 26 unknown): INVALID_OID with both "
                      "counters 0 and no register written",
                      checks);
}

} // namespace

void oid_cases(const Plan&, const CaseSink& sink)
{
    for (bool byte_wide : kWidths) {
        sink(query_answers(byte_wide));
        sink(query_short_buffers(byte_wide));
        sink(query_refused(byte_wide));
        sink(set_packet_filter(byte_wide));
        sink(set_lookahead(byte_wide));
        sink(set_multicast_list(byte_wide));
        sink(set_refused(byte_wide));
    }
}

} // namespace vornix::conform
