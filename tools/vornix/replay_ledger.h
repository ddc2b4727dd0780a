// vornix replay's account of every frame: for each frame of the capture, in
// order, its length, the kind of its destination, what became of it
// (delivered, filtered, dropped) and why, written as it is settled (CSV or
// JSON lines), so that a capture of any length takes the memory of the
// frames still in the adapter's ring.
//
// The board's verdict on a frame is read off its counters: the segment
// shows each frame to its observers before the stations receive it, so the
// counters that moved between one frame and the next are the earlier one's.
// A frame the board stored is delivered when the protocol gets it (frames
// come up in the order they arrived); one passed over by a later delivery,
// or still held at the end, was refused by the wrapper's filter, was too
// long for the driver to indicate, or was skipped at a ring resync.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/board/board.h"
#include "host/net/segment.h"
#include "tools/vornix/report/loss_causes.h"

namespace vornix::tool {

enum class DestinationKind { Directed, Multicast, Broadcast };
enum class FrameOutcome { Delivered, Filtered, Dropped };
enum class Filtering { Board, Wrapper };

struct FrameFate {
    uint64_t index = 0;   // 1 for the capture's first frame
    size_t length = 0;
    DestinationKind destination = DestinationKind::Directed;
    FrameOutcome outcome = FrameOutcome::Dropped;
    std::optional<report::LossCause> cause;  // dropped
    std::optional<Filtering> filtered_by;    // filtered
};

const char* destination_name(DestinationKind kind);
const char* outcome_name(FrameOutcome outcome);
// The fate's cause column: a loss cause's id, board_filter or
// wrapper_filter; empty for a delivered frame.
std::string cause_id(const FrameFate& fate);

class ReplayLedger final : public net::FrameSink {
public:
    // `wrapper_takes` says whether the wrapper's filter passes a frame the
    // board stored up to the protocol.
    ReplayLedger(const board::Board& board, std::function<bool(std::span<const uint8_t>)> wrapper_takes,
                 std::function<void(const FrameFate&)> settled);

    void frame(hal::Nanoseconds at, std::span<const uint8_t> frame) override;
    // The protocol got this frame whole.
    void delivered(std::span<const uint8_t> frame);
    // The replay is over: the last frame's verdict, and every frame still held.
    void finish();

    uint64_t settled() const { return settled_count_; }

private:
    struct Held {
        FrameFate fate;
        bool decided = false;
        bool stored = false;  // waiting for the protocol
        std::vector<uint8_t> bytes;
    };
    static constexpr size_t kHeldFrames = 4096;
    // The frames held, oldest first, in places that are kept and reused
    // (their byte buffers too): a steady replay allocates nothing per frame.
    class HeldRing {
    public:
        bool empty() const { return count_ == 0; }
        size_t size() const { return count_; }
        Held& at(size_t i) { return places_[(head_ + i) % places_.size()]; }
        Held& front() { return at(0); }
        Held& back() { return at(count_ - 1); }
        Held& push_back();
        void pop_front();

    private:
        std::vector<Held> places_;
        size_t head_ = 0;
        size_t count_ = 0;
    };

    void judge_last();
    void pass_over(Held& h);
    void settle_front();

    const board::Board& board_;
    std::function<bool(std::span<const uint8_t>)> wrapper_takes_;
    std::function<void(const FrameFate&)> settled_;
    board::Board::Counters seen_{};
    HeldRing held_;
    uint64_t next_index_ = 1;
    uint64_t settled_count_ = 0;
};

// Writes the fates as CSV (a heading, then one row per frame) or as JSON
// (one document: the frames as an array, streamed).
class FateWriter {
public:
    enum class Format { Csv, Json };
    // "-" is standard output. ok() false with error() when it cannot be opened.
    FateWriter(const std::string& path, Format format);
    ~FateWriter();
    FateWriter(const FateWriter&) = delete;
    FateWriter& operator=(const FateWriter&) = delete;

    bool ok() const { return file_ != nullptr; }
    const std::string& error() const { return error_; }
    // The report goes to a pipe whose reader has gone (| head).
    bool reader_gone() const { return error_number_ == EPIPE; }
    void write(const FrameFate& fate);
    // Closes the document; false with error() when anything failed to go out.
    bool finish();

private:
    FILE* file_ = nullptr;
    bool own_ = false;
    Format format_;
    uint64_t rows_ = 0;
    std::string error_;
    int error_number_ = 0;  // of the first failed write
};

} // namespace vornix::tool
