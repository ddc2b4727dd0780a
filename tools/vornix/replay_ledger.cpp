/*
 * Follows captured frames from the wire to their fate and writes the fates out. A new frame or a
 * delivery first makes the ledger judge the last frame by how the board's counters moved; frames
 * the board stored then wait until the protocol gets them or a later delivery passes them over.
 * Fates leave strictly in capture order, so a frame still waiting at the front holds back those
 * behind it. The ledger's finish() must come last, to judge the final frame and release the rest.
 * FateWriter puts rows between a head written on construction and an end written by its own
 * finish().
 */
#include "tools/vornix/replay_ledger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/vornix/report/json_report.h"

namespace vornix::tool {

namespace {

constexpr size_t kLongestIndicated = 1514;  // the driver indicates nothing longer

DestinationKind destination_of(std::span<const uint8_t> frame)
{
    // The low bit of the first byte marks an Ethernet group address. A frame too short to hold a
    // six-byte destination counts as directed.
    if (frame.size() < 6 || !(frame[0] & 0x01)) {
        return DestinationKind::Directed;
    }
    bool all_ones = std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xFF; });
    return all_ones ? DestinationKind::Broadcast : DestinationKind::Multicast;
}

} // namespace

const char* destination_name(DestinationKind kind)
{
    switch (kind) {
    case DestinationKind::Directed: return "directed";
    case DestinationKind::Multicast: return "multicast";
    case DestinationKind::Broadcast: return "broadcast";
    }
    return "";
}

const char* outcome_name(FrameOutcome outcome)
{
    switch (outcome) {
    case FrameOutcome::Delivered: return "delivered";
    case FrameOutcome::Filtered: return "filtered";
    case FrameOutcome::Dropped: return "dropped";
    }
    return "";
}

std::string cause_id(const FrameFate& fate)
{
    // The ledger sets at most one of cause and filtered_by, so a delivered frame falls through to
    // the empty string.
    if (fate.cause) {
        return std::string(report::loss_cause(*fate.cause).id);
    }
    if (fate.filtered_by) {
        return *fate.filtered_by == Filtering::Board ? "board_filter" : "wrapper_filter";
    }
    return "";
}

// seen_ starts from the counters as they stand, so counts from before the ledger are not charged
// to the first frame.
ReplayLedger::ReplayLedger(const board::Board& board, std::function<bool(std::span<const uint8_t>)> wrapper_takes,
                           std::function<void(const FrameFate&)> settled)
    : board_(board), wrapper_takes_(std::move(wrapper_takes)), settled_(std::move(settled)), seen_(board.counters())
{
}

void ReplayLedger::frame(hal::Nanoseconds, std::span<const uint8_t> frame)
{
    // Must come before the push: judge_last() takes the newest held frame as the one the counters
    // speak of.
    judge_last();
    Held& h = held_.push_back();
    // The place may have held an earlier frame, so its fate, flags and bytes are all set anew;
    // assign() can reuse the old buffer.
    h.fate = FrameFate{};
    h.fate.index = next_index_++;
    h.fate.length = frame.size();
    h.fate.destination = destination_of(frame);
    h.decided = false;
    h.stored = false;
    h.bytes.assign(frame.begin(), frame.end());
    // With the 4097th frame held, the oldest stops waiting, which lets settle_front() release it
    // and bounds the ring.
    if (held_.size() > kHeldFrames && held_.front().decided) {
        // Far further back than a ring holds: never coming up.
        pass_over(held_.front());
    }
    settle_front();
}

// The counters that moved since the last frame are its verdict.
void ReplayLedger::judge_last()
{
    const board::Board::Counters& now = board_.counters();
    // Nothing awaits a verdict, for instance when delivered() has already judged the last frame.
    // The snapshot still moves on, so that these counts do not fall to the next frame.
    if (held_.empty() || held_.back().decided) {
        seen_ = now;
        return;
    }
    Held& h = held_.back();
    FrameFate& f = h.fate;
    h.decided = true;
    // The first counter found changed decides, losses before frames_received: frames_missed going
    // from 3 to 4 gives RingFull. The outcome stays at FrameFate's default, Dropped, which a
    // stored frame also keeps until it is delivered or filtered.
    if (now.frames_errored != seen_.frames_errored) {
        f.cause = report::LossCause::CrcError;
    } else if (now.frames_runt != seen_.frames_runt) {
        f.cause = report::LossCause::Runt;
    } else if (now.frames_missed != seen_.frames_missed) {
        f.cause = report::LossCause::RingFull;
    } else if (now.frames_lost != seen_.frames_lost) {
        f.cause = report::LossCause::NotListening;
    } else if (now.frames_received != seen_.frames_received) {
        h.stored = true;
    } else {
        f.outcome = FrameOutcome::Filtered;
        f.filtered_by = Filtering::Board;
    }
    seen_ = now;
}

// A stored frame that did not come up: why not.
void ReplayLedger::pass_over(Held& h)
{
    // Frames the board lost or filtered already have their fate and keep it.
    if (!h.stored) {
        return;
    }
    h.stored = false;
    // Length is tested before the filter, so a stored frame of 1515 bytes is TooLong and the
    // wrapper is not asked.
    if (h.fate.length > kLongestIndicated) {
        h.fate.cause = report::LossCause::TooLong;
    } else if (!wrapper_takes_(h.bytes)) {
        h.fate.outcome = FrameOutcome::Filtered;
        h.fate.filtered_by = Filtering::Wrapper;
    } else {
        h.fate.cause = report::LossCause::SkippedAtResync;
    }
}

void ReplayLedger::delivered(std::span<const uint8_t> frame)
{
    // The segment shows a frame to the ledger and the board in one step, so
    // the last frame has reached the board by now.
    judge_last();
    size_t match = 0;
    // Takes the oldest stored frame with the same length and bytes. Of two identical frames the
    // first delivery takes the earlier one and clears its stored flag, so the second delivery
    // finds the later one.
    while (match < held_.size() &&
           !(held_.at(match).stored && std::equal(held_.at(match).bytes.begin(), held_.at(match).bytes.end(),
                                                  frame.begin(), frame.end()))) {
        match++;
    }
    if (match == held_.size()) {
        return;  // not a frame of the capture: DeliveryCheck says so
    }
    // A match at place 2 passes over places 0 and 1, so settle_front() can then release all three.
    for (size_t i = 0; i < match; i++) {
        pass_over(held_.at(i));
    }
    held_.at(match).stored = false;
    held_.at(match).fate.outcome = FrameOutcome::Delivered;
    settle_front();
}

void ReplayLedger::settle_front()
{
    // Stops at the first frame that is undecided or still waiting: if frame 5 waits, a dropped
    // frame 6 waits behind it. The callback gets a reference into the ring, so it runs before the
    // pop.
    while (!held_.empty() && held_.front().decided && !held_.front().stored) {
        settled_count_++;
        if (settled_) {
            settled_(held_.front().fate);
        }
        held_.pop_front();
    }
}

void ReplayLedger::finish()
{
    // No further frame will prompt this verdict. Once it is in and the stored frames are passed
    // over, nothing is left waiting and settle_front() empties the ring.
    judge_last();
    for (size_t i = 0; i < held_.size(); i++) {
        pass_over(held_.at(i));
    }
    settle_front();
}

ReplayLedger::Held& ReplayLedger::HeldRing::push_back()
{
    // Grows from 8 places by doubling. The frames move oldest first to place 0 onwards, and head_
    // is reset only afterwards because at() still needs the old one. References into the ring do
    // not survive this.
    if (count_ == places_.size()) {
        std::vector<Held> bigger(places_.empty() ? 8 : 2 * places_.size());
        for (size_t i = 0; i < count_; i++) {
            bigger[i] = std::move(at(i));
        }
        places_ = std::move(bigger);
        head_ = 0;
    }
    count_++;
    return back();
}

void ReplayLedger::HeldRing::pop_front()
{
    // The ring must not be empty. The entry stays in its place, so that its byte buffer can be
    // used again.
    head_ = (head_ + 1) % places_.size();
    count_--;
}

FateWriter::FateWriter(const std::string& path, Format format) : format_(format)
{
    if (path == "-") {
        // own_ stays false, so neither finish() nor the destructor closes standard output.
        file_ = stdout;
    } else {
        file_ = std::fopen(path.c_str(), "w");
        own_ = file_ != nullptr;
        if (file_ == nullptr) {
            error_ = std::strerror(errno);
            return;
        }
    }
    if (format_ == Format::Csv) {
        std::fputs("index,length,destination,outcome,cause\n", file_);
    } else {
        report::Json head = report::document("replay_report");
        std::string text = head.dump();
        // {"schema_version":2,"command":"replay_report"} loses its last brace here, and finish()
        // writes it back after the array.
        text.pop_back();  // the frames follow, then the closing brace
        std::fprintf(file_, "%s,\"frames\":[\n", text.c_str());
    }
}

FateWriter::~FateWriter()
{
    // Closes the file only if finish() has not: it clears own_ to prevent a second close.
    if (own_) {
        std::fclose(file_);
    }
}

// Needs an open file: call it only while ok() holds.
void FateWriter::write(const FrameFate& f)
{
    // Cleared so that an errno left by an earlier call is not taken for this row's failure.
    errno = 0;
    if (format_ == Format::Csv) {
        std::fprintf(file_, "%llu,%zu,%s,%s,%s\n", (unsigned long long)f.index, f.length,
                     destination_name(f.destination), outcome_name(f.outcome), cause_id(f).c_str());
    } else {
        report::Json row = {{"index", f.index},
                            {"length", f.length},
                            {"destination", destination_name(f.destination)},
                            {"outcome", outcome_name(f.outcome)},
                            {"cause", cause_id(f).empty() ? report::Json(nullptr) : report::Json(cause_id(f))}};
        // The comma goes before a row, not after it, since no row knows whether it is the last.
        std::fprintf(file_, "%s%s", rows_ == 0 ? "" : ",\n", row.dump().c_str());
    }
    rows_++;
    // The stream's error flag stays set, so only the first failure's number is kept, with EIO when
    // errno gives none.
    if (error_number_ == 0 && std::ferror(file_)) {
        error_number_ = errno != 0 ? errno : EIO;
    }
}

bool FateWriter::finish()
{
    if (file_ == nullptr) {
        return false;
    }
    if (format_ == Format::Json) {
        std::fputs("\n]}\n", file_);
    }
    errno = 0;
    bool good = std::fflush(file_) == 0 && !std::ferror(file_);
    if (own_) {
        // fclose() stands first in the condition so that the file is closed even when the flush
        // failed.
        good = std::fclose(file_) == 0 && good;
        own_ = false;
    }
    if (!good) {
        error_ = errno != 0 ? std::strerror(errno) : "write failed";
    }
    file_ = nullptr;
    return good;
}

} // namespace vornix::tool
