// The card's 64 KB of 16-bit card addresses as the remote and local DMA
// see them: the station PROM at 0-31 (read only), packet RAM where the
// board has it, and nothing elsewhere (reads float to 0xFF, writes vanish).
#pragma once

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
    bool is_ram(uint16_t address) const { return kind_[address] == Kind::Ram; }

private:
    enum class Kind : uint8_t { None, Prom, Ram };
    std::vector<uint8_t> bytes_;
    std::vector<Kind> kind_;
};

} // namespace vornix::board
