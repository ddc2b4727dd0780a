/*
 * Names adapter states and ties each adapter's miniport block to its own filter.
 */
#include "host/ndis/miniport_adapter.h"

namespace vornix::ndis {

const char* adapter_state_name(AdapterState state)
{
    switch (state) {
    case AdapterState::Configured: return "configured";
    case AdapterState::Initializing: return "initializing";
    case AdapterState::Running: return "running";
    case AdapterState::Failed: return "failed";
    case AdapterState::Halted: return "halted";
    }
    return "?";
}

// The filter receives this adapter while it is still being built: members declared after filter_,
// such as state_, are not yet initialized.
MiniportAdapter::MiniportAdapter(AdapterSetup setup, Dispatcher& dispatcher, FaultLog& faults)
    : setup_(std::move(setup)), filter_(*this, dispatcher, faults)
{
    block.EthDB = filter_.handle();
}

} // namespace vornix::ndis
