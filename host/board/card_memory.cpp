/*
 * Keeps a byte array and a parallel array of kinds for the card space, then condenses the kinds
 * into per-page tables that spare block writes and run queries a test on each byte. The
 * constructor computes those tables once, and no later code changes a kind, so they stay true.
 * Reads need no kind test, because the write methods leave non-RAM bytes as constructed.
 */
#include "host/board/card_memory.h"

#include <algorithm>
#include <cstring>

#include "host/board/dp8390.h"

namespace vornix::board {

namespace {
constexpr uint8_t kFloating = 0xFF;
}

CardMemory::CardMemory(std::span<const uint8_t> prom, std::span<const MemoryRegion> ram)
    : bytes_(kCardSpace, kFloating), kind_(kCardSpace, Kind::None)
{
    for (const MemoryRegion& region : ram) {
        // Summed in 64 bits so a huge size cannot wrap; start 0xC000 with size 0x8000 is cut at
        // 0x10000.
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
    static_assert(kPages * kPageBytes == kCardSpace);
    for (uint32_t page = 0; page < kPages; page++) {
        auto first = kind_.begin() + page * kPageBytes;
        page_is_ram_[page] = std::all_of(first, first + kPageBytes, [](Kind k) { return k == Kind::Ram; });
    }
    uint32_t run_end = kCardSpace;
    // Going downwards lets each RAM page inherit its run's end: with RAM at 0x4000-0x7FFF, page
    // 0x80 sets 0x8000 and pages 0x7F to 0x40 keep it.
    for (size_t page = kPages; page-- > 0;) {
        if (!page_is_ram_[page]) {
            run_end = static_cast<uint32_t>(page * kPageBytes);
        }
        ram_run_end_[page] = run_end;
    }
}

uint32_t CardMemory::ram_until(uint16_t address, uint32_t limit) const
{
    size_t page = address / kPageBytes;
    uint32_t end = page_is_ram_[page] ? ram_run_end_[page] : address;
    // The outer max returns address, never less, when limit lies below it.
    return std::max<uint32_t>(address, std::min(end, limit));
}

void CardMemory::read(uint16_t address, std::span<uint8_t> out) const
{
    for (size_t done = 0; done < out.size();) {
        size_t take = std::min<size_t>(out.size() - done, kCardSpace - address);
        std::memcpy(out.data() + done, bytes_.data() + address, take);
        done += take;
        address = static_cast<uint16_t>(address + take);
    }
}

void CardMemory::write(uint16_t address, std::span<const uint8_t> bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        // Stopping at the page boundary lets one flag decide the whole piece: from 0x40F0 at most
        // 16 bytes go first.
        size_t take = std::min<size_t>(bytes.size() - done, kPageBytes - address % kPageBytes);
        if (page_is_ram_[address / kPageBytes]) {
            std::memcpy(bytes_.data() + address, bytes.data() + done, take);
        } else {
            for (size_t i = 0; i < take; i++) {
                write(static_cast<uint16_t>(address + i), bytes[done + i]);
            }
        }
        done += take;
        address = static_cast<uint16_t>(address + take);
    }
}

} // namespace vornix::board
