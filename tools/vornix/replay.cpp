// vornix replay: plays a capture into one adapter at wire timing (virtual
// time: the capture's gaps are kept, but frames never come faster than the
// 10 Mbit/s wire carries them), with a recording protocol bound that fetches
// every frame whole. Reports each frame as delivered, filtered or dropped,
// by reason, from the board's counters, the wrapper's filter and the
// driver's statistics (query requests), and checks what came up: every
// delivered frame byte for byte against the capture, in order, and allowed
// by the filter the protocol set; every frame accounted for once.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>

#include <CLI/CLI.hpp>

#include "host/machine/machine.h"
#include "host/net/pcap_capture.h"
#include "host/net/pcap_player.h"
#include "host/wire/mac_address.h"
#include "protocols/recording_protocol.h"
#include "tools/vornix/command_registry.h"
#include "tools/vornix/one_line.h"
#include "tools/vornix/path_option.h"
#include "tools/vornix/replay_ledger.h"
#include "tools/vornix/report/json_report.h"
#include "tools/vornix/scenario/output_file.h"
#include "tools/vornix/stop_signal.h"

namespace vornix::tool {

namespace {

using wire::MacAddress;

constexpr uint32_t kIoBase = 0x300;
constexpr unsigned kIrq = 3;
constexpr size_t kIndicationBatch = 256;              // checked and let go in batches
constexpr hal::Nanoseconds kSettleTime = 10 * hal::kSecond;  // after the last frame has left the line
constexpr size_t kLongReplay = 100000;               // frames; such a replay says how to stop it

// The command line as CLI11 fills it in; the values here are the defaults. An empty string means
// the option was not given, which run_replay() tests before it opens an output.
struct ReplayOptions {
    std::string capture;
    bool byte_wide = false;
    std::vector<std::string> filter{"directed", "broadcast"};
    std::vector<std::string> multicast;
    std::string station = "02:00:00:00:00:10";
    std::string delivered_pcap;
    std::string report;         // every frame's fate; "-": standard output
    std::string report_format;  // csv or json; empty: by the report's extension
    std::string json;           // the summary as JSON; "-": standard output
    bool quiet = false;
};

struct FilterName {
    const char* name;
    ULONG bit;
};
// The names --filter takes. run_replay() ORs the bits of those given, so naming one twice changes
// nothing.
constexpr FilterName kFilterNames[] = {{"directed", NDIS_PACKET_TYPE_DIRECTED},
                                       {"broadcast", NDIS_PACKET_TYPE_BROADCAST},
                                       {"multicast", NDIS_PACKET_TYPE_MULTICAST},
                                       {"all-multicast", NDIS_PACKET_TYPE_ALL_MULTICAST},
                                       {"promiscuous", NDIS_PACKET_TYPE_PROMISCUOUS}};

// The low bit of an Ethernet address's first byte marks a group: 01:00:5E:00:00:01 is one,
// 02:00:00:00:00:10 is not, since 0x02 has that bit clear. Broadcast counts as a group too, so
// callers that treat it differently test for it separately. The address must hold at least one
// byte.
bool is_group(std::span<const uint8_t> address) { return (address[0] & 0x01) != 0; }
bool is_broadcast(std::span<const uint8_t> address)
{
    return std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0xFF; });
}

// What the protocol asked for, to judge each delivered frame by.
struct Filter {
    ULONG bits = 0;
    MacAddress station{};
    std::vector<MacAddress> multicast;

    // Judges a frame by its destination alone, independently of what the board and the wrapper
    // decided, so that their work can be checked against it. The same rule serves DeliveryCheck
    // and the ledger. A frame too short to hold a destination is refused even when promiscuous.
    bool allows(std::span<const uint8_t> frame) const
    {
        if (frame.size() < 6) {
            return false;
        }
        std::span<const uint8_t> dest = frame.first(6);
        if (bits & NDIS_PACKET_TYPE_PROMISCUOUS) {
            return true;
        }
        if (!is_group(dest)) {
            return (bits & NDIS_PACKET_TYPE_DIRECTED) && std::equal(dest.begin(), dest.end(), station.begin());
        }
        // This has to come before the multicast tests: broadcast is a group address as well, and
        // would otherwise be let in by all-multicast without the broadcast bit being set.
        if (is_broadcast(dest)) {
            return (bits & NDIS_PACKET_TYPE_BROADCAST) != 0;
        }
        if (bits & NDIS_PACKET_TYPE_ALL_MULTICAST) {
            return true;
        }
        // The list counts only together with the multicast bit; addresses given with --multicast
        // under the default filter let nothing more in.
        return (bits & NDIS_PACKET_TYPE_MULTICAST) &&
               std::any_of(multicast.begin(), multicast.end(),
                           [&](const MacAddress& m) { return std::equal(dest.begin(), dest.end(), m.begin()); });
    }
};

// Delivered frames, checked against the capture as they come: each must be
// one of the frames on the wire since the last one that matched, in order.
// Only the frames since then are held, and at most kHeldFrames of them: a
// frame is indicated within a ring's worth of frames after it arrived, so
// that one further back, never delivered, was filtered or dropped.
struct DeliveryCheck {
    static constexpr size_t kHeldFrames = 4096;
    static constexpr size_t kLongestIndicated = 1514;  // the driver indicates nothing longer

    // Held by reference, so the Filter must outlive the check; run_replay() declares it first.
    const Filter& filter;
    net::PcapWriter* out = nullptr;
    std::deque<std::vector<uint8_t>> on_the_wire;
    // Each indication counts in delivered and in exactly one of exact, not_in_capture and
    // transfer_failed. against_filter is a separate judgement, so a frame can be both exact and
    // against the filter.
    uint64_t delivered = 0, exact = 0, not_in_capture = 0, against_filter = 0, transfer_failed = 0;

    // Called from the player's on_offer. take() can match only what was stored here, so a frame
    // that is left out or pushed off the front would count as not in the capture if it came up
    // after all.
    void offered(std::span<const uint8_t> frame)
    {
        if (frame.size() > kLongestIndicated) {
            return;
        }
        if (on_the_wire.size() == kHeldFrames) {
            on_the_wire.pop_front();
        }
        on_the_wire.emplace_back(frame.begin(), frame.end());
    }
    // Checks one indication while the protocol's callback runs. A failed transfer has no whole
    // frame to compare, so it is counted and goes no further: it is neither written to the
    // delivered file nor judged by the filter.
    void take(const protocols::Indication& indication, hal::Nanoseconds at)
    {
        delivered++;
        if (!indication.transferred || indication.transfer_status != NDIS_STATUS_SUCCESS) {
            transfer_failed++;
            return;
        }
        const std::vector<uint8_t>& frame = indication.frame;
        if (out != nullptr) {
            out->frame(at, frame);
        }
        if (!filter.allows(frame)) {
            against_filter++;
        }
        // The search takes the earliest equal frame, which leaves later copies of the same bytes
        // for later indications. With A, B, C, C held, an indicated C matches the first C and
        // removes A, B and it; the second C stays. A B that came up after that would be out of
        // order, is no longer found, and counts as not in the capture.
        auto match = std::find(on_the_wire.begin(), on_the_wire.end(), frame);
        if (match == on_the_wire.end()) {
            not_in_capture++;
            return;
        }
        on_the_wire.erase(on_the_wire.begin(), match + 1);
        exact++;
    }
    // exact equals delivered only when no transfer failed and no frame was unknown or out of
    // order. With nothing delivered this is true; whether frames went missing is for the
    // accounting in run_replay() to tell.
    bool good() const { return exact == delivered && against_filter == 0; }
};

// What a first pass over the capture found: it is read whole before the
// replay starts, so that a bad record is refused before anything runs.
// (Standard input and other streams are read once, as the replay goes.)
struct CaptureSurvey {
    // False when the path was not a regular file. records is then 0 because nothing was counted,
    // not because the capture is empty.
    bool taken = false;
    uint64_t records = 0;
    std::string error;
};

CaptureSurvey survey(const std::string& path)
{
    CaptureSurvey s;
    struct stat st {};
    // A path that cannot be examined also returns here without an error; run_replay() opens it
    // next and reports the failure from there. A pipe must not be read here, since the replay
    // would then find its records gone.
    if (path == "-" || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return s;
    }
    net::PcapReader reader(path);
    net::CapturedFrame frame;
    // The body is empty because only the reader's totals are wanted: the record count, and the
    // error if one ended the reading.
    while (reader.next(frame)) {
    }
    s.taken = true;
    s.records = reader.records();
    s.error = reader.error();
    return s;
}

// The delivered frames' file must not be the capture itself (a symbolic or
// hard link to it included): opening it for writing would empty it.
bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    // Device and inode together identify a file whatever name leads to it. When either path does
    // not exist the answer is false, so a delivered file still to be created passes.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Prints the message on one line and returns 2, the exit status for bad input or output, so that
// callers can return its result directly.
int fail_input(const std::string& message)
{
    std::fprintf(stderr, "vornix replay: %s\n", one_line(message).c_str());
    return 2;
}

// A query that yields no value reads as 0.
ULONG query(protocols::RecordingProtocol& protocol, NDIS_OID oid) { return protocol.query_ulong(oid).value_or(0); }

// Runs in phases: check the options and the capture, open the outputs, bring up the machine and
// bind the protocol, play until everything has settled, then compare the tallies and report.
// Returns 0 when all checks hold, 1 when one fails or the adapter or its protocol cannot be set
// up, 2 for bad input or an unwritable output, and the stop signal's own status when interrupted.
int run_replay(const ReplayOptions& o)
{
    // With the report or the JSON on standard output, people read their text on stderr.
    FILE* text = o.report == "-" || o.json == "-" ? stderr : stdout;
    Filter filter;
    for (const std::string& name : o.filter) {
        auto it = std::find_if(std::begin(kFilterNames), std::end(kFilterNames),
                               [&](const FilterName& f) { return name == f.name; });
        if (it == std::end(kFilterNames)) {
            return fail_input("unknown filter '" + name +
                              "' (directed, broadcast, multicast, all-multicast, promiscuous)");
        }
        filter.bits |= it->bit;
    }
    std::optional<MacAddress> station = wire::parse_mac(o.station);
    if (!station) {
        return fail_input("bad station address '" + o.station + "' (a unicast address, aa:bb:cc:dd:ee:ff)");
    }
    // What no station can be: frames to it are for a group, or for nobody.
    if (is_group(*station)) {
        return fail_input("bad station address '" + o.station + "': a group address (its first byte is odd), "
                          "not a station's");
    }
    // The zero address needs a test of its own: its group bit is clear, so the one above lets it
    // through.
    if (*station == MacAddress{}) {
        return fail_input("bad station address '" + o.station + "': the zero address is no station's");
    }
    filter.station = *station;
    for (const std::string& text : o.multicast) {
        std::optional<MacAddress> mac = wire::parse_mac(text);
        // Two mistakes share this branch, and the message tells them apart: text that is no
        // address at all, and an address such as 02:00:00:00:00:10 that parses but is not a
        // group's.
        if (!mac || !is_group(*mac)) {
            return fail_input("bad multicast address '" + text + "' (" +
                              (mac ? "its first byte must be odd" : "a group address, aa:bb:cc:dd:ee:ff") + ")");
        }
        filter.multicast.push_back(*mac);
    }
    CaptureSurvey surveyed = survey(o.capture);
    if (!surveyed.error.empty()) {
        return fail_input("cannot read " + o.capture + ": " + surveyed.error);
    }
    // Opened afresh, since the survey used a reader of its own. For a stream this is the first and
    // only reading, so damage further in shows up only during the replay and is handled after the
    // loop.
    net::PcapReader reader(o.capture);
    if (!reader.ok()) {
        return fail_input("cannot read " + o.capture + ": " + reader.error());
    }
    // Must stay ahead of the PcapWriter below, whose opening would already have destroyed the
    // capture.
    if (!o.delivered_pcap.empty() && same_file(o.capture, o.delivered_pcap)) {
        return fail_input("--delivered " + o.delivered_pcap + " is the capture being replayed; name another file");
    }
    std::unique_ptr<net::PcapWriter> out;
    if (!o.delivered_pcap.empty()) {
        out = std::make_unique<net::PcapWriter>(o.delivered_pcap);
        if (!out->ok()) {
            return fail_input("cannot write the delivered frames to " + o.delivered_pcap + ": " + out->error());
        }
    }

    if (o.report == "-" && o.json == "-") {
        return fail_input("--report - and --json - would share standard output; write one to a file");
    }
    std::unique_ptr<FateWriter> fates;
    if (!o.report.empty()) {
        // A format given outright wins over the name. Otherwise only a name longer than its .json
        // ending selects JSON: for run.json, 8 characters, the comparison starts at 3 and matches.
        // The test is case-sensitive, and "-" gives CSV.
        std::string format = o.report_format;
        if (format.empty()) {
            bool json_name = o.report.size() > 5 && o.report.compare(o.report.size() - 5, 5, ".json") == 0;
            format = json_name ? "json" : "csv";
        }
        fates = std::make_unique<FateWriter>(o.report, format == "json" ? FateWriter::Format::Json
                                                                         : FateWriter::Format::Csv);
        if (!fates->ok()) {
            return fail_input("cannot write the report to " + o.report + ": " + fates->error());
        }
    }

    machine::Machine m;
    machine::AdapterSpec fitting;
    fitting.board.io_base = kIoBase;
    fitting.board.station_address = *station;
    fitting.board.slot_16bit = !o.byte_wide;
    fitting.irq = kIrq;
    fitting.setup.name = "replay";
    size_t adapter = m.add_adapter(fitting);
    // The driver's configuration gets the same port and interrupt as the board was fitted with
    // above; the two must be changed together.
    m.adapter(adapter).config().set_hex("IoBaseAddress", kIoBase);
    m.adapter(adapter).config().set_hex("InterruptNumber", kIrq);
    // The driver has to be loaded before its adapter can be initialized, and the || keeps the
    // second step from running when the first failed.
    if (m.load_driver() != STATUS_SUCCESS || m.initialize(adapter) != NDIS_STATUS_SUCCESS) {
        std::fprintf(stderr, "vornix replay: the adapter did not come up\n%s", m.problems().c_str());
        return 1;
    }
    protocols::RecordingProtocol protocol;
    if (!protocol.bind(m, adapter, filter.bits)) {
        std::fprintf(stderr, "vornix replay: the packet filter was refused\n");
        return 1;
    }
    // The filter and the list are both in place before the player starts, so that the first frame
    // already meets the rules that Filter::allows() judges by.
    if (!filter.multicast.empty()) {
        NDIS_STATUS status = protocol.binding()->set_multicast_list(filter.multicast);
        if (status != NDIS_STATUS_SUCCESS) {
            std::fprintf(stderr, "vornix replay: the multicast list was refused (status 0x%08X)\n", unsigned(status));
            return 1;
        }
    }
    // Whole frames are needed because DeliveryCheck compares complete contents; a partly fetched
    // frame would equal none of those held.
    protocol.transfer_frames({protocols::kRest});

    DeliveryCheck check{filter, out.get()};
    // False when no report was asked for, so the loop can test it either way.
    auto report_reader_gone = [&fates] { return fates && fates->reader_gone(); };
    // The ledger runs even without a report, since its count of settled frames is part of the
    // accounting below; only the writing depends on fates. It works out fates with the same filter
    // rule as the delivery check.
    ReplayLedger ledger(m.board(adapter), [&filter](std::span<const uint8_t> frame) { return filter.allows(frame); },
                        [&fates](const FrameFate& fate) {
                            if (fates) {
                                fates->write(fate);
                            }
                        });
    m.segment().add_sink(&ledger);
    // Every indication goes to the check, but the ledger hears only of those whose bytes were
    // fetched, because it is given the frame's contents to go by.
    protocol.on_indication = [&](const protocols::Indication& indication) {
        check.take(indication, m.clock().now());
        if (indication.transferred && indication.transfer_status == NDIS_STATUS_SUCCESS) {
            ledger.delivered(indication.frame);
        }
    };
    net::PcapPlayer player(m.clock(), m.segment(), m.segment().attach("capture", {}), reader);
    player.on_offer = [&check](std::span<const uint8_t> frame) { check.offered(frame); };
    hal::Nanoseconds start = m.clock().now();
    player.start(start);
    // A stream was not surveyed and has 0 records here, so it gets no such notice however long it
    // turns out to be.
    if (!o.quiet && surveyed.records >= kLongReplay) {
        std::fprintf(text, "vornix replay: %llu frames take a while; Ctrl-C stops the replay and reports what ran\n",
                    (unsigned long long)surveyed.records);
        std::fflush(text);
    }
    // The capture's frames go out; once the last has left the line, the
    // adapter has kSettleTime to deliver what it holds.
    std::optional<hal::Nanoseconds> played_at;
    for (;;) {
        hal::Nanoseconds now = m.clock().now();
        // Until the capture has played out the budget is all the time the clock type has left,
        // less now so that adding it to now cannot overflow. After that it is what remains of the
        // settling time: played out at 5 s and now at 8 s, 15 - min(15, 8) leaves 7 s. Past 15 s
        // the min makes it 0 instead of letting it go below.
        hal::Nanoseconds budget = played_at ? *played_at + kSettleTime - std::min(*played_at + kSettleTime, now)
                                            : std::numeric_limits<hal::Nanoseconds>::max() - now;
        m.run_until(
            [&] {
                // The reasons to come back before the budget is spent: a full batch to let go, no
                // event left to run, the capture just played out, a stop signal, or a report
                // nobody reads. The player's end counts only while played_at is unset; otherwise
                // the condition would hold from then on and the machine would make no progress
                // through the settling time.
                return protocol.indications().size() >= kIndicationBatch || !m.clock().next_event_time() ||
                       (!played_at && player.done()) || stop_requested() || report_reader_gone();
            },
            budget);
        // The callback has checked these indications already. Clearing them keeps memory level
        // over a long capture, and without it a full batch would go on ending run_until() at once.
        protocol.clear();
        if (!played_at && player.done()) {
            // Set once, so the settling time is measured from the end of the capture and is not
            // pushed back by later passes.
            played_at = m.clock().now();
        }
        bool settled = played_at && m.clock().now() >= *played_at + kSettleTime;
        if (!m.clock().next_event_time() || settled || stop_requested() || report_reader_gone()) {
            break;
        }
    }
    // Taken once here, so that the verdict, the JSON and the exit status agree even if a signal
    // arrives while they are being written.
    bool stopped = stop_requested();
    // Events still pending after the settling time make this false, and the verdict then says the
    // replay did not finish.
    bool finished = player.done() && !m.clock().next_event_time();
    // The ledger is finished before settled() is read for the accounting, and before the report it
    // writes to is closed.
    ledger.finish();
    m.segment().remove_sink(&ledger);
    if (report_reader_gone() && !stopped) {
        // As head expects of a writer: no word, status 2.
        m.halt(adapter);
        if (out) {
            out->finish();
        }
        return 2;
    }
    // A record that turned out bad during the replay, as can happen with a stream. The replay is
    // then incomplete, so it ends as bad input and gives no verdict on the frames already played.
    if (!reader.ok()) {
        m.halt(adapter);
        if (out) {
            out->finish();
        }
        return fail_input("cannot read " + o.capture + ": " + reader.error());
    }

    const board::Board::Counters& board = m.board(adapter).counters();
    const ndis::EthFilter& eth = m.adapter(adapter).filter();
    uint64_t offered = player.offered();
    uint64_t bytes = player.bytes();
    // Frames the driver indicated that the wrapper did not pass on to the protocol: 90 indications
    // and 88 deliveries make 2.
    uint64_t wrapper_filtered = eth.indications() - eth.deliveries();
    uint64_t filtered = board.frames_filtered + wrapper_filtered;
    report::Losses losses = report::receive_losses(board, eth.indications());
    uint64_t dropped = report::total(losses);
    // Three separate tallies must each come to the number offered: the board's counters, the
    // outcomes seen from above, and the ledger. Of 100 frames the board might receive 90, filter 6
    // and miss 4. If the wrapper filters 2 of the 90, then 88 delivered, 8 filtered and 4 dropped
    // make 100 again. A frame lost or counted twice in one place upsets at least one of the sums.
    bool accounted = board.frames_received + board.frames_filtered + board.frames_runt + board.frames_errored +
                             board.frames_missed + board.frames_lost == offered &&
                     check.delivered + filtered + dropped == offered && ledger.settled() == offered;
    // These requests are answered by the driver, so they have to be made before the adapter is
    // halted.
    ULONG rcv_ok = query(protocol, OID_GEN_RCV_OK);
    ULONG rcv_error = query(protocol, OID_GEN_RCV_ERROR);
    ULONG rcv_no_buffer = query(protocol, OID_GEN_RCV_NO_BUFFER);
    ULONG alignment = query(protocol, OID_802_3_RCV_ERROR_ALIGNMENT);
    std::string problems = m.problems();
    // The driver counts a frame as received when it indicates it.
    bool driver_agrees = rcv_ok == eth.indications();
    bool good = finished && accounted && check.good() && driver_agrees && problems.empty();
    // The adapter goes down through the driver, then the delivered frames'
    // file is closed: whole, or with the reason it could not be written.
    m.halt(adapter);
    // Covers the delivered frames and the report. A failure of either is reported at once but does
    // not end the run, so the summary and the JSON still come out.
    bool written = true;
    if (out) {
        written = out->finish();
        if (!written) {
            std::fprintf(stderr, "vornix replay: cannot write the delivered frames to %s: %s\n",
                         o.delivered_pcap.c_str(), out->error().c_str());
        }
    }
    if (fates && !fates->finish()) {
        written = false;
        std::fprintf(stderr, "vornix replay: cannot write the report to %s: %s\n",
                     scenario::output_name(o.report).c_str(), fates->error().c_str());
    }

    if (!o.quiet) {
        std::string filter_text, list_text;
        for (const std::string& name : o.filter) {
            filter_text += (filter_text.empty() ? "" : ",") + name;
        }
        for (const MacAddress& mac : filter.multicast) {
            list_text += (list_text.empty() ? "" : " ") + wire::format_mac(mac);
        }
        std::fprintf(text, "Replay of %s: %llu frames, %llu bytes, into a %s adapter at %s\n", o.capture.c_str(),
                    (unsigned long long)offered, (unsigned long long)bytes, o.byte_wide ? "8-bit" : "16-bit",
                    wire::format_mac(*station).c_str());
        std::fprintf(text, "  filter %s; multicast list %s\n", filter_text.c_str(),
                    list_text.empty() ? "empty" : list_text.c_str());
        if (reader.earlier_than_before() > 0) {
            std::fprintf(text, "  earlier than the record before %llu (played right after it)\n",
                        (unsigned long long)reader.earlier_than_before());
        }
        std::fprintf(text, "  delivered %llu  (byte-exact %llu, not in the capture %llu, against the filter %llu, "
                    "transfer failed %llu)\n",
                    (unsigned long long)check.delivered, (unsigned long long)check.exact,
                    (unsigned long long)check.not_in_capture, (unsigned long long)check.against_filter,
                    (unsigned long long)check.transfer_failed);
        std::fprintf(text, "  filtered %llu  (board address filter %llu, wrapper filter %llu)\n",
                    (unsigned long long)filtered, (unsigned long long)board.frames_filtered,
                    (unsigned long long)wrapper_filtered);
        std::string causes;
        for (const auto& [cause, count] : losses) {
            causes += (causes.empty() ? "" : ", ") + std::string(report::loss_cause(cause).label) + " " +
                      std::to_string(count);
        }
        std::fprintf(text, "  dropped %llu  (%s)\n", (unsigned long long)dropped, causes.c_str());
        std::fprintf(text, "  driver RcvOk %lu  RcvError %lu  RcvNoBuffer %lu  alignment errors %lu\n",
                    (unsigned long)rcv_ok, (unsigned long)rcv_error, (unsigned long)rcv_no_buffer,
                    (unsigned long)alignment);
        const net::Segment::Stats& line = m.segment().stats();
        // Virtual time since the player started, without the bring-up but with the settling after
        // the last frame, which lowers the share of time the line was busy. With 0.5 s busy in 2 s
        // it is 25.0%. The test for 0 avoids a division by zero when no time passed.
        double elapsed = double(m.clock().now() - start) / hal::kSecond;
        std::fprintf(text, "  wire %llu frames in %.6f s virtual, line busy %.1f%%\n", (unsigned long long)line.frames,
                    elapsed, elapsed > 0 ? 100.0 * double(line.busy_ns) / (elapsed * hal::kSecond) : 0.0);
        if (!o.delivered_pcap.empty() && written) {
            std::fprintf(text, "  delivered frames written to %s\n", o.delivered_pcap.c_str());
        }
        if (!problems.empty()) {
            std::fprintf(text, "problems:\n%s", problems.c_str());
        }
    }
    std::string verdict;
    int status = good ? 0 : 1;
    // The order decides which outcome is named when several apply. A stopped replay is not judged,
    // since frames may still have been under way, and an unwritten output outranks the checks, so
    // neither OK nor FAILED is claimed. The last branch strings together every reason that
    // applies.
    if (stopped) {
        // The total is known only when the capture was surveyed; for a stream the text gives just
        // the frames played.
        std::string of = surveyed.taken ? " of " + std::to_string(surveyed.records) : "";
        verdict = std::string("replay: STOPPED by ") + stop_signal_name() + " after " +
                  std::to_string(m.segment().stats().frames) + of + " frames on the wire";
        status = stopped_exit_status();
    } else if (!written) {
        verdict = "replay: no verdict: an output could not be written";
        status = 2;
    } else if (good) {
        verdict = "replay: every frame accounted for, every delivered frame byte-exact: OK";
    } else {
        verdict = std::string("replay: FAILED") + (finished ? "" : " (did not finish)") +
                  (accounted ? "" : " (frames unaccounted for)") + (check.good() ? "" : " (delivered frames wrong)") +
                  (driver_agrees ? "" : " (driver's RcvOk is not the frames it indicated)") +
                  (problems.empty() ? "" : " (rule violations)");
    }
    // Written after the verdict is settled because the document carries it.
    if (!o.json.empty()) {
        const net::Segment::Stats& line = m.segment().stats();
        double elapsed = double(m.clock().now() - start) / hal::kSecond;
        double busy = elapsed > 0 ? 100.0 * double(line.busy_ns) / (elapsed * hal::kSecond) : 0.0;
        report::Json j = report::document("replay");
        j["capture"] = o.capture;
        j["station"] = wire::format_mac(*station);
        j["byte_wide"] = o.byte_wide;
        j["filter"] = o.filter;
        j["multicast"] = report::Json::array();
        for (const MacAddress& mac : filter.multicast) {
            j["multicast"].push_back(wire::format_mac(mac));
        }
        j["frames"] = offered;
        j["bytes"] = bytes;
        j["earlier_than_before"] = reader.earlier_than_before();
        j["delivered"] = {{"total", check.delivered},       {"byte_exact", check.exact},
                          {"not_in_capture", check.not_in_capture}, {"against_filter", check.against_filter},
                          {"transfer_failed", check.transfer_failed}};
        j["filtered"] = {{"total", filtered}, {"board_filter", board.frames_filtered}, {"wrapper_filter", wrapper_filtered}};
        j["dropped"] = dropped;
        j["losses"] = report::losses_json(losses);
        j["driver"] = {{"rcv_ok", rcv_ok}, {"rcv_error", rcv_error}, {"rcv_no_buffer", rcv_no_buffer},
                       {"rcv_error_alignment", alignment}};
        // Rounded to two decimals: 12.3456 becomes round(1234.56) / 100, which is 12.35.
        j["wire"] = {{"frames", line.frames}, {"utilisation_percent", std::round(busy * 100) / 100}};
        j["virtual_seconds"] = elapsed;
        j["problems"] = report::lines_json(problems);
        // Stricter than good, which knows nothing of the output files or of a stop.
        j["passed"] = good && written && !stopped;
        j["verdict"] = verdict;
        if (stopped) {
            j["stopped_by"] = stop_signal_name();
        }
        if (std::string error; !scenario::write_text_file(o.json, report::json_text(j), error)) {
            std::fprintf(stderr, "vornix replay: cannot write the JSON summary to %s: %s\n",
                         scenario::output_name(o.json).c_str(), error.c_str());
            verdict = "replay: no verdict: an output could not be written";
            // A stop keeps its own exit status even when the summary could not be written; the
            // verdict line changes in both cases.
            status = stopped ? status : 2;
        }
    }
    // Printed last and even with --quiet, since a failure to write the JSON can still change it.
    std::fprintf(text, "%s\n", verdict.c_str());
    return status;
}

const Registration replay_command("replay", [](CLI::App& app) -> std::function<int()> {
    // CLI11 keeps references to these fields and fills them in when it parses, after this function
    // has returned. The shared pointer, held by the returned function too, keeps them alive until
    // the command runs.
    auto options = std::make_shared<ReplayOptions>();
    CLI::App* cmd = app.add_subcommand(
        "replay", "Plays a pcap capture into one adapter at wire timing with a recording protocol bound, and "
                  "reports each frame as delivered, filtered or dropped, by reason. Exits 0 when every frame is "
                  "accounted for and every delivered frame matches the capture and the filter, 1 when a check "
                  "fails, 2 on bad input or output. Ctrl-C stops the replay and prints what ran.");
    cmd->add_option("capture", options->capture, "The capture (pcap, Ethernet link type)")->required()->check(kNotEmpty);
    cmd->add_flag("--byte-wide", options->byte_wide, "The board in an 8-bit slot (byte-wide data port)");
    cmd->add_option("--filter", options->filter,
                    "Packet filter of the bound protocol, a comma-separated list of directed, broadcast, "
                    "multicast, all-multicast, promiscuous")
        ->delimiter(',')
        ->capture_default_str();
    cmd->add_option("--multicast", options->multicast, "Multicast list of the bound protocol (comma-separated)")
        ->delimiter(',');
    cmd->add_option("--station", options->station, "The board's station address")->capture_default_str();
    cmd->add_option("--delivered", options->delivered_pcap, "Write the frames delivered to the protocol to this pcap")
        ->check(kNotEmpty);
    cmd->add_option("--report", options->report,
                    "Write every frame's fate to this file: its index (from 1), length, destination kind "
                    "(directed, multicast, broadcast), outcome (delivered, filtered, dropped) and cause (a loss "
                    "cause's id, board_filter or wrapper_filter); CSV, or JSON for a name ending in .json; - is "
                    "standard output")
        ->type_name("FILE")
        ->check(kNotEmpty);
    cmd->add_option("--report-format", options->report_format, "The report's format, whatever its name")
        ->check(CLI::IsMember({"csv", "json"}).description(""))
        ->type_name("csv|json");
    cmd->add_option("--json", options->json,
                    "Also write the summary as JSON to this file (docs/vornix-report.schema.json); - is standard "
                    "output, the summary then goes to standard error")
        ->type_name("FILE")
        ->check(kNotEmpty);
    cmd->add_flag("-q,--quiet", options->quiet, "Print only the verdict");
    // The -1 says that another subcommand was chosen. It lies outside the statuses run_replay()
    // sets itself, which are 0, 1 and 2.
    return [cmd, options]() { return cmd->parsed() ? run_replay(*options) : -1; };
}, StopSignals::Watched);

} // namespace

} // namespace vornix::tool
