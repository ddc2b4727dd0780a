// A pass-through in front of a board's port window that counts what the
// driver does there without keeping a trace: accesses per offset, the last
// command byte, the longest run of back-to-back reads of one register. It
// can also act on a write, to change the board at an exact point of a
// register sequence.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "host/board/board.h"
#include "host/hal/port_bus.h"

namespace vornix::test {

class PortProbe : public hal::PortDevice {
public:
    explicit PortProbe(board::Board& board) : board_(board) {}

    uint8_t read8(uint32_t offset) override
    {
        note(false, offset);
        return board_.read8(offset);
    }
    void write8(uint32_t offset, uint8_t value) override
    {
        note(true, offset);
        observe_write(offset, value);
        board_.write8(offset, value);
    }
    uint16_t read16(uint32_t offset) override
    {
        note(false, offset);
        return board_.read16(offset);
    }
    void write16(uint32_t offset, uint16_t value) override
    {
        note(true, offset);
        board_.write16(offset, value);
    }
    hal::PortInfo describe(uint32_t offset, bool write) const override { return board_.describe(offset, write); }

    size_t reads(uint32_t offset) const { return reads_.at(offset); }
    size_t writes(uint32_t offset) const { return writes_.at(offset); }
    size_t accesses(uint32_t offset) const { return reads(offset) + writes(offset); }
    size_t total() const { return total_; }
    // The last byte written anywhere in the window: offset (-1 for none), value.
    std::pair<int, uint8_t> last_write() const { return last_write_; }
    // The last byte written to CR, -1 when none was.
    int last_command() const { return last_command_; }
    // Longest run of consecutive reads of `watched` with no other access between.
    size_t longest_run() const { return longest_run_; }
    void watch_runs_of(uint32_t offset) { watched_ = offset; }

    // Called before a write reaches the board.
    std::function<void(uint32_t offset, uint8_t value)> on_write;

private:
    void note(bool write, uint32_t offset)
    {
        total_++;
        (write ? writes_ : reads_).at(offset)++;
        run_ = (!write && offset == watched_) ? run_ + 1 : 0;
        longest_run_ = run_ > longest_run_ ? run_ : longest_run_;
    }
    void observe_write(uint32_t offset, uint8_t value)
    {
        last_write_ = {static_cast<int>(offset), value};
        if (offset == 0x00) {
            last_command_ = value;
        }
        if (on_write) {
            on_write(offset, value);
        }
    }

    board::Board& board_;
    std::array<size_t, 32> reads_{};
    std::array<size_t, 32> writes_{};
    size_t total_ = 0;
    int last_command_ = -1;
    std::pair<int, uint8_t> last_write_{-1, 0};
    uint32_t watched_ = 0x07;
    size_t run_ = 0;
    size_t longest_run_ = 0;
};

} // namespace vornix::test
