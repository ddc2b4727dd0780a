/*
 * Keeps two ledgers of what adapters hold: I/O port ranges, which must not overlap, and mappings
 * of physical memory onto host storage, which may. Entries are tagged with the owner's id, so a
 * release can be checked against its holder and faults are recorded when it does not fit.
 * held_by() lists what an owner still has, and drop() then discards it without recording a fault.
 */
#include "host/ndis/resources.h"

#include <cstdio>

namespace vornix::ndis {

namespace {

std::string range_text(UINT first, UINT count)
{
    char text[48];
    // The last port is inclusive: first 0x300 with count 32 prints 0x300-0x31F.
    std::snprintf(text, sizeof text, "ports 0x%X-0x%X", first, first + count - 1);
    return text;
}

} // namespace

// ---- ports -----------------------------------------------------------------

NDIS_STATUS PortClaims::claim(const Owner& owner, UINT first, UINT count, PVOID* offset)
{
    // A planned status is returned as it is; no claim is recorded and the offset is not written.
    if (plan_.port_claims) {
        return *plan_.port_claims;
    }
    if (count == 0) {
        return NDIS_STATUS_FAILURE;
    }
    for (const Claim& c : claims_) {
        // Both ranges are half-open, so neighbours do not collide: with 0x300-0x31F held, a
        // request at 0x320 passes because 0x320 < 0x320 is false, while one at 0x31F conflicts.
        // The owner is not compared, so an adapter also conflicts with itself.
        if (first < c.first + c.count && c.first < first + count) {
            return NDIS_STATUS_RESOURCE_CONFLICT;
        }
    }
    claims_.push_back({owner.id, first, count});
    *offset = reinterpret_cast<PVOID>(static_cast<uintptr_t>(first));
    return NDIS_STATUS_SUCCESS;
}

void PortClaims::release(const Owner& owner, UINT first, UINT count, PVOID offset)
{
    // Only recorded; the claim is still looked up by range below and released.
    if (offset != reinterpret_cast<PVOID>(static_cast<uintptr_t>(first))) {
        faults_.record(Finding::BadPortRelease, owner.name,
                       range_text(first, count) + " released with a port offset that was not handed out for them");
    }
    for (auto it = claims_.begin(); it != claims_.end(); ++it) {
        // The range must match a claim exactly, so part of one cannot be released.
        if (it->first != first || it->count != count) {
            continue;
        }
        // The claim stays with its real owner.
        if (it->owner != owner.id) {
            faults_.record(Finding::BadPortRelease, owner.name, range_text(first, count) + " claimed by another adapter");
            return;
        }
        claims_.erase(it);
        return;
    }
    faults_.record(Finding::BadPortRelease, owner.name, range_text(first, count) + " released but never claimed");
}

std::vector<PortClaims::Claim> PortClaims::held_by(const void* owner) const
{
    std::vector<Claim> out;
    for (const Claim& c : claims_) {
        if (c.owner == owner) {
            out.push_back(c);
        }
    }
    return out;
}

void PortClaims::drop(const void* owner)
{
    std::erase_if(claims_, [&](const Claim& c) { return c.owner == owner; });
}

bool PortClaims::claimed(UINT port) const
{
    for (const Claim& c : claims_) {
        if (port >= c.first && port < c.first + c.count) {
            return true;
        }
    }
    return false;
}

// ---- mappings ----------------------------------------------------------------

void MappingTable::add_window(uint64_t physical, std::span<uint8_t> storage)
{
    // The span does not own its bytes; the caller must keep the storage alive while mappings point
    // into it.
    windows_.push_back({physical, storage});
}

void MappingTable::remove_window(uint64_t physical)
{
    std::erase_if(windows_, [&](const Window& w) { return w.physical == physical; });
}

NDIS_STATUS MappingTable::map(const Owner& owner, uint64_t physical, UINT length, PVOID* address)
{
    if (plan_.mapping) {
        return *plan_.mapping;
    }
    for (const Window& w : windows_) {
        // The whole range must fit in one window. For a window at 0xD0000 of 0x4000 bytes, mapping
        // 0x1000 bytes at 0xD1000 ends at 0xD2000, within 0xD4000, and yields the storage address
        // plus 0x1000.
        bool inside = length != 0 && physical >= w.physical && physical + length <= w.physical + w.storage.size();
        if (inside) {
            uint8_t* host = w.storage.data() + (physical - w.physical);
            mappings_.push_back({owner.id, host, length});
            *address = host;
            maps_++;
            return NDIS_STATUS_SUCCESS;
        }
    }
    return NDIS_STATUS_RESOURCES;
}

void MappingTable::unmap(const Owner& owner, PVOID address, UINT length)
{
    for (auto it = mappings_.begin(); it != mappings_.end(); ++it) {
        // An address mapped by another adapter does not match and is reported as never mapped.
        if (it->owner == owner.id && it->address == address) {
            // A wrong length is reported, but the mapping is removed all the same.
            if (it->length != length) {
                faults_.record(Finding::BadUnmap, owner.name,
                               "mapping of " + std::to_string(it->length) + " bytes released with length " +
                                   std::to_string(length));
            }
            mappings_.erase(it);
            return;
        }
    }
    faults_.record(Finding::BadUnmap, owner.name, "release of an address that was never mapped");
}

std::vector<MappingTable::Mapping> MappingTable::held_by(const void* owner) const
{
    std::vector<Mapping> out;
    for (const Mapping& m : mappings_) {
        if (m.owner == owner) {
            out.push_back(m);
        }
    }
    return out;
}

void MappingTable::drop(const void* owner)
{
    std::erase_if(mappings_, [&](const Mapping& m) { return m.owner == owner; });
}

} // namespace vornix::ndis
