// Every information request the adapter answers, queried with buffers of
// 0 bytes, short, exact and long, and every set request with lengths and
// values on both sides of what it takes; identifiers it does not answer
// refused. Status, BytesWritten or BytesRead, BytesNeeded, the buffer
// beyond the answer and the controller's filter registers are all checked
// against the answers the miniport owes its wrapper, and the card must not
// be touched where a request has no business with it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tools/vornix/conform/burst.h"
#include "tools/vornix/conform/case_clock.h"
#include "tools/vornix/conform/failure_note.h"
#include "tools/vornix/conform/groups.h"
#include "tools/vornix/conform/oid_probe.h"
#include "tools/vornix/conform/oid_table.h"

namespace vornix::conform {

namespace {

// Works out to 0x01 | 0x08 = 0x09, the filter in force before a case sets its own.
constexpr ULONG kInitialFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;

// The frame shared by the cases: it names the result, brings up a fresh pair of stations and
// collects failures in one note. The Probe objects hold references to the pair and the note, so a
// Row must outlive them.
struct Row {
    CaseResult result;
    // Declared ahead of pair, so it is constructed before the stations are brought up.
    CaseClock clock;
    FailureNote note;
    std::unique_ptr<StationPair> pair;

    Row(const char* name, bool byte_wide, const cpu::Profile& processor)
        : pair(std::make_unique<StationPair>(PairOptions{byte_wide, 8, 2}, processor))
    {
        result.group = "oids";
        result.name = std::string("oids/") + width_name(byte_wide) + "/" + name;
        if (!pair->setup_error().empty()) {
            // A failed setup is recorded here and makes ready() false. The case then skips its
            // body, and finish() reports the failure with the checks made so far, which is 0.
            note.add(pair->setup_error());
        }
    }
    bool ready() const { return pair->setup_error().empty(); }
    // Call this once and last, because it moves the result out. The text in `covered` is used only
    // when the note is empty; its counts are written by hand and must follow any change to the
    // tables or the value lists.
    CaseResult finish(const std::string& covered, size_t checks)
    {
        if (std::string p = pair->machine().problems(); !p.empty()) {
            // Only the first line of the report is kept; with no newline, find gives npos and
            // substr takes the whole text.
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
    // Unequal on purpose of the check: adapter 0 must report 5 sent and 3 received, adapter 1 the
    // reverse, so swapped counters show up.
    const size_t counts[2] = {5, 3};
    uint64_t tag = 1;
    for (size_t from = 0; from < 2; from++) {
        std::vector<OutPacket> burst;
        for (size_t k = 0; k < counts[from]; k++) {
            // Lengths climb by 300 from 60: 60, 360, 660, 960 and 1260 one way, the first three of
            // them the other. The tag runs on across both directions, so no two frames share one.
            burst.push_back(make_packet(pair, from, tag++, 60 + 300 * k, Layout::Even, 1, rng));
        }
        // The counters are predictable only if the burst went through without a fault, so a
        // failure ends the case before any query is made.
        if (std::string fault = run_burst(pair, from, burst); !fault.empty()) {
            note.add("the traffic before the queries failed: " + fault);
            return false;
        }
        sent[from] = counts[from];
    }
    return true;
}

// Lookahead and multicast limit keep their defaults of 238 and 8, so these facts hold only until a
// case sets another lookahead; from then on the case must update them itself. `sent` must cover
// all traffic since the pair came up.
AdapterFacts facts_of(StationPair& pair, size_t i, const size_t (&sent)[2])
{
    AdapterFacts f;
    f.permanent = pair.address(i);
    f.current = pair.address(i);
    f.xmit_ok = ULONG(sent[i]);
    // What this adapter received is what the other one sent.
    f.rcv_ok = ULONG(sent[1 - i]);
    const board::Dp8390State& nic = pair.machine().board(i).registers();
    // Taken from the controller's own registers, so the expected figure follows the ring that was
    // really programmed.
    f.ring_pages = ULONG(nic.pstop - nic.pstart);
    return f;
}

// Buffer lengths around an answer of `size` bytes.
std::vector<ULONG> short_lengths(ULONG size)
{
    // Sorting and unique drop repeats for small answers: size 4 gives 0, 1, 2, 3, while size 2
    // gives 0, 1, 1, 1 and so just 0 and 1. The size must be at least 2: at 0, size - 1 would
    // wrap, and at 1 the length 1 would not be short.
    std::vector<ULONG> l = {0, 1, size / 2, size - 1};
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
    return l;
}
// The fixed 256 is a long buffer only while every answer is smaller; the largest now is the
// supported list with 124 bytes.
std::vector<ULONG> long_lengths(ULONG size) { return {size, size + 1, size + 4, 256}; }

// Every answered request, each with the buffer lengths `lengths` gives
// for its answer's size.
template <class Lengths>
void query_every_answer(Probe& probe, const AdapterFacts& facts, Lengths&& lengths)
{
    for (NDIS_OID oid : announced_oids()) {
        std::vector<uint8_t> answer = expected_answer(oid, facts);
        // Identifiers without an answer are left out, because an empty answer would tell the probe
        // to expect a refusal and would give short_lengths a size of 0.
        if (!answer.empty()) {
            for (ULONG length : lengths(ULONG(answer.size()))) {
                probe.query(oid, length, answer);
            }
        }
    }
}

CaseResult query_answers(bool byte_wide, const cpu::Profile& processor)
{
    Row row("query_answers", byte_wide, processor);
    size_t checks = 0;
    size_t sent[2] = {0, 0};
    // Traffic has to come first: with all counters at zero, a driver that never counted would
    // pass.
    if (row.ready() && known_traffic(*row.pair, row.note, sent)) {
        for (size_t i = 0; i < 2; i++) {
            Probe probe(*row.pair, i, row.note);
            query_every_answer(probe, facts_of(*row.pair, i, sent), long_lengths);
            // Each adapter gets its own Probe with its own count, so the counts are added up here.
            checks += probe.checks();
        }
    }
    return row.finish("all 28 answered requests on both adapters, with buffers exact, 1, 4 and more bytes long: "
                      "the values due, BytesWritten added to, BytesNeeded and the buffer past the answer untouched",
                      checks);
}

CaseResult query_short_buffers(bool byte_wide, const cpu::Profile& processor)
{
    Row row("query_short_buffers", byte_wide, processor);
    size_t checks = 0;
    if (row.ready()) {
        Probe probe(*row.pair, 0, row.note);
        // No traffic is needed, since a short buffer is refused and only the size of each answer
        // matters.
        size_t none[2] = {0, 0};
        query_every_answer(probe, facts_of(*row.pair, 0, none), short_lengths);
        checks = probe.checks();
    }
    return row.finish("all 28 answered requests with buffers of 0 bytes up to one byte short: INVALID_LENGTH, "
                      "BytesNeeded the answer's size, BytesWritten and the buffer untouched",
                      checks);
}

CaseResult query_refused(bool byte_wide, const cpu::Profile& processor)
{
    Row row("query_refused", byte_wide, processor);
    size_t checks = 0;
    if (row.ready()) {
        Probe probe(*row.pair, 0, row.note);
        // A copy, because unknown_oids() returns a shared static list that must not grow. With the
        // three added it holds 29 identifiers.
        std::vector<NDIS_OID> refused = unknown_oids();
        for (NDIS_OID oid : announced_oids()) {
            if (announced_but_refused(oid)) {
                refused.push_back(oid);
            }
        }
        for (NDIS_OID oid : refused) {
            // The refusal must be the same at each length, 0 included: an unknown identifier is
            // reported as such and not as a buffer that is too short.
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

CaseResult set_packet_filter(bool byte_wide, const cpu::Profile& processor)
{
    Row row("set_packet_filter", byte_wide, processor);
    size_t checks = 0;
    if (row.ready()) {
        Probe probe(*row.pair, 0, row.note);
        // The binding set directed and broadcast; the list is still all zero.
        ULONG filter = kInitialFilter;
        const std::array<uint8_t, 8> all_ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const std::array<uint8_t, 8> hash = multicast_hash({});
        // The register contents a filter must lead to. Broadcast or promiscuous (0x28) sets AB;
        // multicast, all-multicast or promiscuous (0x26) sets AM; promiscuous alone (0x20) sets
        // PRO. All-multicast or promiscuous (0x24) opens every hash bit; otherwise MAR holds the
        // list's hash, even with multicast off. So 0x09 gives RCR 0x04 with the hash, and 0x24
        // gives 0x1C with all ones.
        auto due = [&](ULONG f) {
            uint8_t rcr = uint8_t(((f & 0x28) ? kRcrAb : 0) | ((f & 0x26) ? kRcrAm : 0) | ((f & 0x20) ? kRcrPro : 0));
            return std::make_pair(rcr, (f & 0x24) ? all_ones : hash);
        };
        for (size_t length : {0u, 1u, 3u, 5u, 8u}) {
            // Promiscuous differs from the filter in force in both RCR and MAR, so a request taken
            // despite its wrong length would show in the register check after the loop.
            std::vector<uint8_t> bytes = le32(NDIS_PACKET_TYPE_PROMISCUOUS);
            // Cuts the value short or pads it with zeros, so even the 3-byte form still carries
            // the promiscuous bit.
            bytes.resize(length, 0);
            probe.set(OID_GEN_CURRENT_PACKET_FILTER, bytes, NDIS_STATUS_INVALID_LENGTH, 0, 0);
        }
        auto [rcr, mar] = due(filter);
        probe.registers("after the refused lengths", rcr, mar);
        // The order switches bits off as well as on: after 0x24, the filter 0x80 must bring MAR
        // back from all ones to the hash. 0x00010001 shows that bit 16 is accepted without effect,
        // and the last value, 0x09, restores the initial filter.
        for (ULONG f : {0x01u, 0x00u, 0x08u, 0x0Au, 0x02u, 0x04u, 0x20u, 0x24u, 0x80u, 0x2Fu, 0x81u, 0x00010001u,
                        0x0Bu, 0x09u}) {
            probe.set(OID_GEN_CURRENT_PACKET_FILTER, le32(f), NDIS_STATUS_SUCCESS, 4, 0);
            filter = f;
            auto [r, m] = due(filter);
            probe.registers("after filter " + hex(f), r, m);
        }
        // Each value has at least one bit of 0xF050, and 0x11 shows that one such bit spoils an
        // otherwise valid filter. BytesRead is still 4, as the length was right and only the value
        // was refused. `filter` is not updated, so the registers must stay as 0x09 left them.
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

CaseResult set_lookahead(bool byte_wide, const cpu::Profile& processor)
{
    Row row("set_lookahead", byte_wide, processor);
    size_t checks = 0;
    if (row.ready()) {
        Probe probe(*row.pair, 0, row.note);
        size_t none[2] = {0, 0};
        AdapterFacts facts = facts_of(*row.pair, 0, none);
        for (size_t length : {0u, 1u, 3u, 5u, 8u}) {
            // Were the 100 stored in spite of the wrong length, the first query further down would
            // answer 100 where 238 is due.
            std::vector<uint8_t> bytes = le32(100);
            bytes.resize(length, 0);
            probe.set(OID_GEN_CURRENT_LOOKAHEAD, bytes, NDIS_STATUS_INVALID_LENGTH, 0, 0);
        }
        // 239 is the first value above the limit. 0x80000000 and 0xFFFFFFFF would be negative in a
        // signed comparison and slip under it, so they check that the limit is compared unsigned.
        for (ULONG v : {239u, 240u, 1514u, 0x80000000u, 0xFFFFFFFFu}) {
            // The same status as for a wrong length, but here nullopt requires both counters to
            // keep their earlier values instead of becoming 0.
            probe.set(OID_GEN_CURRENT_LOOKAHEAD, le32(v), NDIS_STATUS_INVALID_LENGTH, std::nullopt, std::nullopt);
            probe.query(OID_GEN_CURRENT_LOOKAHEAD, 4, expected_answer(OID_GEN_CURRENT_LOOKAHEAD, facts));
        }
        for (ULONG v : {0u, 1u, 100u, 237u, 238u}) {
            probe.set(OID_GEN_CURRENT_LOOKAHEAD, le32(v), NDIS_STATUS_SUCCESS, 4, 0);
            // The model must change before the query, since the expected answer is built from it.
            facts.lookahead = v;
            probe.query(OID_GEN_CURRENT_LOOKAHEAD, 4, expected_answer(OID_GEN_CURRENT_LOOKAHEAD, facts));
        }
        checks = probe.checks();
    }
    return row.finish("lengths other than 4 refused with both counters 0; 239 and above refused with the "
                      "counters untouched; 0 to 238 taken and answered back",
                      checks);
}

// Packs the addresses end to end, six bytes each, the form in which the request carries them; an
// empty list gives an empty buffer.
std::vector<uint8_t> list_bytes(const std::vector<Mac>& list)
{
    std::vector<uint8_t> b;
    for (const Mac& m : list) {
        b.insert(b.end(), m.begin(), m.end());
    }
    return b;
}

// The last byte is n itself, so different n give different addresses: 0x51 becomes 01 00 5E 00 05
// 51.
Mac group_address(uint8_t n) { return {0x01, 0x00, 0x5E, 0x00, uint8_t(n >> 4), n}; }

CaseResult set_multicast_list(bool byte_wide, const cpu::Profile& processor)
{
    Row row("set_multicast_list", byte_wide, processor);
    size_t checks = 0;
    if (row.ready()) {
        Probe probe(*row.pair, 0, row.note);
        // A model of the adapter's eight list entries, which start as zero. Call take() only for
        // lists the adapter must accept; later hashes are computed from this array.
        std::array<Mac, 8> stored{};
        const std::array<uint8_t, 8> all_ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // Overwrites the leading entries and leaves the rest, as the adapter is expected to do.
        // After lists of 5 and then 2, the last bytes of the entries are 21, 22, 53, 54, 55 and
        // three zeros.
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
        // Both 0x0B and 0x0F give this value, as they hold broadcast and multicast but not
        // promiscuous; switching between them changes only MAR.
        const uint8_t multicast_rcr = kRcrAb | kRcrAm;
        // None is a multiple of 6; 47 is one byte short of a full list of eight. Length 0 is
        // missing because an empty list is valid.
        for (size_t length : {1u, 5u, 7u, 13u, 47u}) {
            std::vector<uint8_t> bytes(length, 0x01);
            probe.set(OID_802_3_MULTICAST_LIST, bytes, NDIS_STATUS_INVALID_LENGTH, 0, 0);
        }
        probe.set(OID_GEN_CURRENT_PACKET_FILTER, le32(0x0B), NDIS_STATUS_SUCCESS, 4, 0);
        // A shorter list after a longer one checks that the later entries survive, and the empty
        // list must succeed with BytesRead 0 and change nothing. The starting value 0x10 * n + 1
        // gives each list addresses of its own.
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
        // Only now does the list stored under ALL_MULTICAST become visible: the registers must be
        // rebuilt from it, without the list being set again.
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
        // Read back after the overlong lists to show that addresses, lookahead and list limit
        // still have their starting values. The 8-byte buffer is larger than any of these answers,
        // which take 4 or 6 bytes.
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

CaseResult set_refused(bool byte_wide, const cpu::Profile& processor)
{
    Row row("set_refused", byte_wide, processor);
    size_t checks = 0;
    if (row.ready()) {
        Probe probe(*row.pair, 0, row.note);
        std::vector<NDIS_OID> refused = unknown_oids();
        for (NDIS_OID oid : announced_oids()) {
            // Not the same three as in announced_but_refused: the lookahead can be both queried
            // and set, while the protocol options can be neither.
            if (oid != OID_GEN_CURRENT_PACKET_FILTER && oid != OID_GEN_CURRENT_LOOKAHEAD &&
                oid != OID_802_3_MULTICAST_LIST) {
                refused.push_back(oid);
            }
        }
        for (NDIS_OID oid : refused) {
            // Lengths of 4 and 6 would suit a number or an address, so the refusal must come from
            // the identifier and not from the size. Unlike a refused query, a refused set must put
            // both counters to 0.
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

// Nothing runs here: each maker builds its own pair when called, so no case inherits filters,
// lists or counters from another. The lambdas copy the processor pointer and not the plan, so the
// profile it points to must be non-null and live until the last case has run.
std::vector<CaseMaker> oid_cases(const Plan& plan)
{
    std::vector<CaseMaker> cases;
    const cpu::Profile* processor = plan.processor;
    for (bool byte_wide : kWidths) {
        cases.push_back([=] { return query_answers(byte_wide, *processor); });
        cases.push_back([=] { return query_short_buffers(byte_wide, *processor); });
        cases.push_back([=] { return query_refused(byte_wide, *processor); });
        cases.push_back([=] { return set_packet_filter(byte_wide, *processor); });
        cases.push_back([=] { return set_lookahead(byte_wide, *processor); });
        cases.push_back([=] { return set_multicast_list(byte_wide, *processor); });
        cases.push_back([=] { return set_refused(byte_wide, *processor); });
    }
    return cases;
}

} // namespace vornix::conform
