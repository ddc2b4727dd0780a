// The hardware resources a miniport claims through the wrapper: I/O port
// ranges (one owner per port) and mappings of physical memory, which may
// only lie inside an attribute-memory window that a board has put on the
// machine. Every release is checked against what was claimed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/platform/ndis.h"
#include "host/ndis/fault_plan.h"
#include "host/ndis/faults.h"

namespace vornix::ndis {

// Who holds a resource: an adapter's identity and its name for messages.
struct Owner {
    const void* id;
    std::string name;
};

class PortClaims {
public:
    PortClaims(FaultLog& faults, WrapperFaultPlan& plan) : faults_(faults), plan_(plan) {}

    // The offset handed back is the port number itself, which the driver
    // adds register offsets to.
    NDIS_STATUS claim(const Owner& owner, UINT first, UINT count, PVOID* offset);
    void release(const Owner& owner, UINT first, UINT count, PVOID offset);

    struct Claim {
        const void* owner;
        UINT first;
        UINT count;
    };
    std::vector<Claim> held_by(const void* owner) const;
    bool claimed(UINT port) const;
    // Forgets whatever the owner still holds (after a fault was recorded).
    void drop(const void* owner);

private:
    FaultLog& faults_;
    WrapperFaultPlan& plan_;
    std::vector<Claim> claims_;
};

class MappingTable {
public:
    MappingTable(FaultLog& faults, WrapperFaultPlan& plan) : faults_(faults), plan_(plan) {}

    // A board's attribute memory, seen at this physical address.
    void add_window(uint64_t physical, std::span<uint8_t> storage);
    void remove_window(uint64_t physical);

    NDIS_STATUS map(const Owner& owner, uint64_t physical, UINT length, PVOID* address);
    void unmap(const Owner& owner, PVOID address, UINT length);

    struct Mapping {
        const void* owner;
        uint8_t* address;
        UINT length;
    };
    std::vector<Mapping> held_by(const void* owner) const;
    void drop(const void* owner);
    uint64_t maps() const { return maps_; }

private:
    struct Window {
        uint64_t physical;
        std::span<uint8_t> storage;
    };
    FaultLog& faults_;
    WrapperFaultPlan& plan_;
    std::vector<Window> windows_;
    std::vector<Mapping> mappings_;
    uint64_t maps_ = 0;
};

} // namespace vornix::ndis
