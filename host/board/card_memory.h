// The card's 64 KB of 16-bit card addresses as the remote and local DMA
// see them: the station PROM at 0-31 (read only), packet RAM where the
// board has it, and nothing elsewhere (reads float to 0xFF, writes vanish).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vornix::board {

struct MemoryRegion {
    uint32_t start;  // card address
    uint32_t size;   // bytes
};

class CardMemory {
public:
    CardMemory(std::span<const uint8_t> prom, std::span<const MemoryRegion> ram);

    uint8_t read(uint16_t address) const { return bytes_[address]; }
    void write(uint16_t address, uint8_t value)
    {
        if (kind_[address] == Kind::Ram) {
            bytes_[address] = value;
        }
    }
    // A word's two bytes, first a then b (b may have wrapped away from a):
    // the storage is looked up once for both.
    void write(uint16_t a, uint8_t value_a, uint16_t b, uint8_t value_b)
    {
        const Kind* kind = kind_.data();
        uint8_t* bytes = bytes_.data();
        bool ram_a = kind[a] == Kind::Ram;
        bool ram_b = kind[b] == Kind::Ram;
        if (ram_a) {
            bytes[a] = value_a;
        }
        if (ram_b) {
            bytes[b] = value_b;
        }
    }
    bool is_ram(uint16_t address) const { return kind_[address] == Kind::Ram; }
    // For stores into addresses already known to be RAM (the planned store
    // run of a remote write): the 64 KB by card address.
    uint8_t* ram_storage() { return bytes_.data(); }
    // Where the RAM that address lies in ends, counted in whole pages of RAM
    // and looking no further than limit (at most 64 KB); address itself when
    // its page is not wholly RAM.
    uint32_t ram_until(uint16_t address, uint32_t limit) const;
    // All 64 KB as the engine reads them, for runs that fetch many bytes.
    const uint8_t* data() const { return bytes_.data(); }

    // Whole frames move through these: the same bytes as read() and write()
    // one at a time, the address wrapping from 0xFFFF to 0, but a page at a
    // time (a page wholly of RAM is one copy).
    void read(uint16_t address, std::span<uint8_t> out) const;
    void write(uint16_t address, std::span<const uint8_t> bytes);

private:
    enum class Kind : uint8_t { None, Prom, Ram };
    std::vector<uint8_t> bytes_;
    std::vector<Kind> kind_;
    static constexpr size_t kPages = 256;  // of 256 bytes: the whole card space
    std::array<bool, kPages> page_is_ram_{};  // every byte of the page is RAM
    // For a page wholly of RAM, where the run of such pages it begins ends.
    std::array<uint32_t, kPages> ram_run_end_{};
};

} // namespace vornix::board
