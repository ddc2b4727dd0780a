#include "host/board/card_memory.h"

#include <algorithm>

#include "host/board/dp8390.h"

namespace vornix::board {

namespace {
constexpr uint8_t kFloating = 0xFF;
}

CardMemory::CardMemory(std::span<const uint8_t> prom, std::span<const MemoryRegion> ram)
    : bytes_(kCardSpace, kFloating), kind_(kCardSpace, Kind::None)
{
    for (const MemoryRegion& region : ram) {
        auto end = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(region.start) + region.size, kCardSpace));
        for (uint32_t a = region.start; a < end; a++) {
            kind_[a] = Kind::Ram;
            bytes_[a] = 0;
        }
    }
    // The PROM answers at its addresses even where RAM is also decoded.
    for (uint32_t a = 0; a < kPromBytes; a++) {
        kind_[a] = Kind::Prom;
        bytes_[a] = a < prom.size() ? prom[a] : kFloating;
    }
}

} // namespace vornix::board
