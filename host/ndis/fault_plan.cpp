/*
 * Counts down to one planned allocation failure and resets every planned refusal.
 */
#include "host/ndis/fault_plan.h"

namespace vornix::ndis {

bool WrapperFaultPlan::take_allocation_failure()
{
    if (allocation_countdown_ == 0) {
        return false;
    }
    // With 2 planned, the first call leaves 1 and passes; the second reaches 0, fails and disarms.
    return --allocation_countdown_ == 0;
}

void WrapperFaultPlan::clear()
{
    allocation_countdown_ = 0;
    register_miniport.reset();
    open_configuration.reset();
    port_claims.reset();
    interrupt_connect.reset();
    mapping.reset();
}

} // namespace vornix::ndis
