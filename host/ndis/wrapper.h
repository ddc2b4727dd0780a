// The NDIS wrapper stand-in: the "system" that loads a miniport driver and
// drives its adapters, and everything the driver's Ndis* calls reach. The C
// entry points find the current wrapper through bind_wrapper(), as the HAL
// routines find their bus; one machine at a time. The wrapper drives a
// miniport only through the handler table it was given.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "driver/platform/ndis.h"
#include "host/hal/interrupt_lines.h"
#include "host/hal/port_bus.h"
#include "host/ndis/config_store.h"
#include "host/ndis/dispatcher.h"
#include "host/ndis/error_log.h"
#include "host/ndis/eth_filter.h"
#include "host/ndis/fault_plan.h"
#include "host/ndis/faults.h"
#include "host/ndis/interrupts.h"
#include "host/ndis/memory.h"
#include "host/ndis/miniport_adapter.h"
#include "host/ndis/packets.h"
#include "host/ndis/protocol.h"
#include "host/ndis/resources.h"
#include "host/ndis/send_tracker.h"
#include "host/ndis/work_queue.h"

namespace vornix::ndis {

using DriverEntryFunction = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// What the driver did at load time.
struct DriverRecord {
    bool loaded = false;
    NTSTATUS entry_status = STATUS_UNSUCCESSFUL;
    uint64_t initialize_wrapper_calls = 0;
    uint64_t register_calls = 0;
    NDIS_STATUS register_status = NDIS_STATUS_FAILURE;
    uint64_t terminate_calls = 0;
};

class Wrapper {
public:
    Wrapper(hal::PortBus& bus, hal::InterruptLines& lines);
    ~Wrapper();
    Wrapper(const Wrapper&) = delete;
    Wrapper& operator=(const Wrapper&) = delete;

    // ---- the system ----
    // Calls the driver's entry point once, with a stand-in driver object
    // and registry path.
    NTSTATUS load_driver(DriverEntryFunction entry);
    const DriverRecord& driver() const { return driver_; }
    MiniportAdapter& add_adapter(AdapterSetup setup = {});
    size_t adapter_count() const { return adapters_.size(); }
    MiniportAdapter& adapter(size_t i) { return *adapters_.at(i); }
    // Calls the initialize handler; on success the filter learns the
    // station address and list size. After a failure, and after a halt, the
    // adapter must hold no ports, interrupt or mapping.
    NDIS_STATUS initialize(MiniportAdapter& adapter);
    void initialize_all();
    // False when the adapter was not running. Packets the driver still
    // holds go back to their protocols as aborted, then bindings close.
    bool halt(MiniportAdapter& adapter);
    void halt_all();
    // After the reset handler, every packet the driver still holds is
    // completed with NDIS_STATUS_REQUEST_ABORTED; then each binding hears
    // reset_complete.
    NDIS_STATUS reset(MiniportAdapter& adapter);
    // Leaks become faults.
    void audit();

    // ---- protocols ----
    // Null unless the adapter is running.
    Binding* bind(MiniportAdapter& adapter, Protocol& protocol);
    void unbind(Binding& binding);

    // ---- the idle machine ----
    // Takes raised interrupts and runs queued deferred handlers and work.
    void deliver();
    // Deferred work a long run of it left queued (see InterruptController).
    bool work_pending() const { return interrupts_.work_pending(); }
    // Work for the wrapper's level (no handler running), e.g. a timer's:
    // it runs in turn with the deferred handlers queued before it, when
    // the outermost handler call returns or the machine's loop delivers.
    // False when the item is queued already.
    bool queue_work(WorkItem& item) { return interrupts_.queue_work(item); }
    void set_pre_isr_check(std::function<void(unsigned line)> check);

    // ---- parts ----
    FaultLog& faults() { return faults_; }
    const FaultLog& faults() const { return faults_; }
    WrapperFaultPlan& fault_plan() { return plan_; }
    MemoryTracker& memory() { return memory_; }
    ConfigurationService& configuration() { return configuration_; }
    PortClaims& ports() { return ports_; }
    MappingTable& mappings() { return mappings_; }
    InterruptController& interrupts() { return interrupts_; }
    Dispatcher& dispatcher() { return dispatcher_; }
    SendTracker& sends() { return sends_; }
    void set_processor_count(CCHAR count) { processors_ = count; }
    CCHAR processor_count() const { return processors_; }

    // ---- the driver's calls (C glue) ----
    void initialize_wrapper(PNDIS_HANDLE handle, PVOID system1, PVOID system2);
    NDIS_STATUS register_miniport(NDIS_HANDLE handle, const NDIS_MINIPORT_CHARACTERISTICS* table, UINT length);
    void terminate_wrapper(NDIS_HANDLE handle);
    // Null (and a fault recorded, naming the call) for a handle never given out.
    MiniportAdapter* adapter_for(NDIS_HANDLE miniport_handle, const char* call);
    MiniportAdapter* adapter_for_configuration(NDIS_HANDLE context, const char* call);
    MiniportAdapter* adapter_for_filter(PETH_FILTER filter, const char* call);

private:
    void check_released(MiniportAdapter& adapter, const char* after);

    hal::PortBus& bus_;
    FaultLog faults_;
    WrapperFaultPlan plan_;
    MemoryTracker memory_;
    ConfigurationService configuration_;
    PortClaims ports_;
    MappingTable mappings_;
    Dispatcher dispatcher_;
    InterruptController interrupts_;
    SendTracker sends_;
    std::deque<std::unique_ptr<MiniportAdapter>> adapters_;
    DriverRecord driver_;
    CCHAR processors_ = 1;
    bool delivering_ = false;

    // What the loader hands a driver's entry point.
    alignas(16) unsigned char driver_object_[64] = {};
    std::u16string registry_text_;
    UNICODE_STRING registry_path_{};
};

void bind_wrapper(Wrapper* wrapper);
Wrapper* bound_wrapper();

} // namespace vornix::ndis
