// Refusals on demand: what a crowded or broken system does to a miniport.
// Standing refusals hold until cleared; the allocation failure is counted
// from the moment it is planned.
#pragma once

#include <optional>

#include "driver/platform/ndis.h"

namespace vornix::ndis {

class WrapperFaultPlan {
public:
    // The nth allocation from now fails with NDIS_STATUS_RESOURCES (1: the next).
    void fail_allocation(unsigned nth) { allocation_countdown_ = nth; }
    bool take_allocation_failure();

    // NdisMRegisterMiniport refuses even a well-formed table with this status.
    std::optional<NDIS_STATUS> register_miniport;
    // Every NdisOpenConfiguration fails with this status.
    std::optional<NDIS_STATUS> open_configuration;
    // Every port claim is refused with this status.
    std::optional<NDIS_STATUS> port_claims;
    // Every interrupt connection is refused with this status.
    std::optional<NDIS_STATUS> interrupt_connect;
    // Every NdisMMapIoSpace is refused with this status.
    std::optional<NDIS_STATUS> mapping;

    void clear();

private:
    unsigned allocation_countdown_ = 0;
};

} // namespace vornix::ndis
