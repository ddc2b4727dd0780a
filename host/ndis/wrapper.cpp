/*
 * Joins the wrapper's parts into one machine: it loads the driver, takes its handler table, and
 * moves each adapter through initialize, reset and halt by calling that table through the
 * dispatcher. Handler calls lead back here, since the dispatcher's regained-control callback runs
 * deliver(), which takes interrupts and deferred work. The driver's own calls arrive with handles
 * that the lookups turn into adapters. Misuse is mostly recorded in the shared fault log and the
 * run goes on, so callers must read both the status and the log.
 */
#include "host/ndis/wrapper.h"

#include <cstdio>
#include <cstring>

#include "host/cpu/processor.h"

namespace vornix::ndis {

namespace {

Wrapper* g_wrapper = nullptr;

constexpr UCHAR kMajorVersion = 3;
constexpr UCHAR kMinorVersion = 0;

bool required_handlers_present(const NDIS_MINIPORT_CHARACTERISTICS& t)
{
    // Handlers not listed here may be null and the table is still accepted.
    return t.DisableInterruptHandler && t.EnableInterruptHandler && t.HaltHandler && t.HandleInterruptHandler &&
           t.InitializeHandler && t.ISRHandler && t.QueryInformationHandler && t.ResetHandler && t.SendHandler &&
           t.SetInformationHandler && t.TransferDataHandler;
}

std::string hex(uint32_t v)
{
    // The longest result, "0xFFFFFFFF", takes 11 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

} // namespace

void bind_wrapper(Wrapper* wrapper) { g_wrapper = wrapper; }
Wrapper* bound_wrapper() { return g_wrapper; }

// Members are built in the order the class declares them, not in the order of this list. That
// order puts faults_, plan_ and dispatcher_ ahead of the parts that are given them.
Wrapper::Wrapper(hal::PortBus& bus, hal::InterruptLines& lines)
    : bus_(bus),
      memory_(faults_, plan_),
      configuration_(faults_, plan_),
      ports_(faults_, plan_),
      mappings_(faults_, plan_),
      interrupts_(bus.clock(), lines, dispatcher_, faults_, plan_),
      sends_(dispatcher_, faults_),
      registry_text_(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vornix")
{
    // Both lengths count bytes, and only MaximumLength includes the terminator: the 58 characters
    // here give 116 and 118. Buffer points into registry_text_, which must therefore not change
    // while the driver can use the path.
    registry_path_.Length = static_cast<USHORT>(registry_text_.size() * sizeof(WCHAR));
    registry_path_.MaximumLength = static_cast<USHORT>(registry_path_.Length + sizeof(WCHAR));
    registry_path_.Buffer = registry_text_.data();
    // Polling after port accesses lets an interrupt be taken in the middle of driver code, not
    // only between handler calls.
    bus_.set_after_access_hook([this] { interrupts_.poll(); });
    bus_.watch_lines(&lines);
    dispatcher_.on_regained_control([this] { deliver(); });
}

Wrapper::~Wrapper()
{
    // The hook captures this wrapper while the bus is only borrowed, so it must be taken off
    // before the members it uses are destroyed.
    bus_.set_after_access_hook(nullptr);
    bus_.watch_lines(nullptr);
    for (auto& a : adapters_) {
        a->filter().close_all(false);
    }
    // Another wrapper may have been bound since; its binding must stay.
    if (g_wrapper == this) {
        g_wrapper = nullptr;
    }
}

// ---- loading ----------------------------------------------------------------

NTSTATUS Wrapper::load_driver(DriverEntryFunction entry)
{
    // The flag is set before the entry point runs and is not cleared on failure, so a failed load
    // cannot be retried on this wrapper.
    if (driver_.loaded) {
        faults_.record(Finding::DriverState, "", "the driver was loaded twice");
        return STATUS_UNSUCCESSFUL;
    }
    driver_.loaded = true;
    // The entry point calls back into initialize_wrapper() and register_miniport() through the C
    // glue, so bind_wrapper() must have been called before this.
    driver_.entry_status = entry(reinterpret_cast<PDRIVER_OBJECT>(driver_object_), &registry_path_);
    if (driver_.entry_status == STATUS_SUCCESS && !dispatcher_.registered()) {
        faults_.record(Finding::DriverState, "", "the entry point succeeded without registering a miniport");
    }
    return driver_.entry_status;
}

void Wrapper::initialize_wrapper(PNDIS_HANDLE handle, PVOID system1, PVOID system2)
{
    driver_.initialize_wrapper_calls++;
    // A mismatch is only recorded; the driver gets its handle either way.
    if (system1 != driver_object_ || system2 != &registry_path_) {
        faults_.record(Finding::DriverState, "",
                       "NdisInitializeWrapper was not given the loader's driver object and registry path");
    }
    *handle = &driver_;
}

NDIS_STATUS Wrapper::register_miniport(NDIS_HANDLE handle, const NDIS_MINIPORT_CHARACTERISTICS* table,
                                       UINT length)
{
    driver_.register_calls++;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // The order of the checks matters. The length must cover the two version bytes before they are
    // read, and the version is judged before the full size: a 2-byte table of version 4.0 gives
    // BAD_VERSION, one of version 3.0 BAD_CHARACTERISTICS. The fault plan's status applies only to
    // a table that passed everything.
    if (handle != &driver_) {
        faults_.record(Finding::UnknownHandle, "", "NdisMRegisterMiniport with an unknown wrapper handle");
        status = NDIS_STATUS_FAILURE;
    } else if (table == nullptr || length < 2) {
        status = NDIS_STATUS_BAD_CHARACTERISTICS;
    } else if (table->MajorNdisVersion != kMajorVersion || table->MinorNdisVersion != kMinorVersion) {
        status = NDIS_STATUS_BAD_VERSION;
    } else if (length < sizeof(NDIS_MINIPORT_CHARACTERISTICS) || !required_handlers_present(*table)) {
        status = NDIS_STATUS_BAD_CHARACTERISTICS;
    } else if (plan_.register_miniport) {
        status = *plan_.register_miniport;
    }
    driver_.register_status = status;
    // A refused table is not stored, so one accepted earlier stays in use even though
    // register_status now shows the failure.
    if (status == NDIS_STATUS_SUCCESS) {
        dispatcher_.set_table(*table);
    }
    return status;
}

void Wrapper::terminate_wrapper(NDIS_HANDLE handle)
{
    driver_.terminate_calls++;
    // Terminating is only counted and checked; adapters and the handler table stay as they are.
    if (handle != &driver_) {
        faults_.record(Finding::UnknownHandle, "", "NdisTerminateWrapper with an unknown wrapper handle");
    }
}

// ---- adapters -------------------------------------------------------------------

MiniportAdapter& Wrapper::add_adapter(AdapterSetup setup)
{
    // Held by pointer so that an adapter's address stays fixed as the list grows: port claims and
    // mappings use it as the owner's identity.
    adapters_.push_back(std::make_unique<MiniportAdapter>(std::move(setup), dispatcher_, faults_));
    return *adapters_.back();
}

NDIS_STATUS Wrapper::initialize(MiniportAdapter& a)
{
    if (!dispatcher_.registered()) {
        faults_.record(Finding::DriverState, a.name(), "initialize requested with no miniport registered");
        return NDIS_STATUS_FAILURE;
    }
    // An adapter that failed or was halted may be initialized again through this call;
    // initialize_all() picks only those still Configured.
    if (a.state() == AdapterState::Running || a.state() == AdapterState::Initializing) {
        return NDIS_STATUS_FAILURE;
    }
    a.set_state(AdapterState::Initializing);
    // Cleared so that the check further down sees only what this run of the initialize handler
    // set.
    a.set_attributes({});
    NDIS_STATUS open_error = NDIS_STATUS_SUCCESS;
    UINT selected = kNoMediumSelected;
    NDIS_STATUS status = dispatcher_.initialize(a, &open_error, &selected, a.media(), a.configuration_context());
    a.record_initialize(status, selected);
    // Done before the status is looked at, so configurations left open are reported after a
    // failure as well.
    configuration_.report_unclosed(a.config(), a.name());
    if (status != NDIS_STATUS_SUCCESS) {
        a.set_state(AdapterState::Failed);
        check_released(a, "a failed initialization");
        return status;
    }
    // Only recorded: the adapter still goes on to Running.
    if (!a.attributes().set) {
        faults_.record(Finding::DriverState, a.name(), "initialized without NdisMSetAttributes");
    }
    a.set_state(AdapterState::Running);
    a.filter().learn();
    return status;
}

void Wrapper::initialize_all()
{
    for (auto& a : adapters_) {
        if (a->state() == AdapterState::Configured) {
            initialize(*a);
        }
    }
}

bool Wrapper::halt(MiniportAdapter& a)
{
    if (a.state() != AdapterState::Running) {
        return false;
    }
    // From the halt on nothing reaches the adapter: work the wrapper runs
    // when the halt handler returns (a protocol's timer) may send, and the
    // binding refuses it until it closes.
    a.set_state(AdapterState::Halted);
    dispatcher_.halt(a);
    // Resources are checked only after the halt handler has had its chance to release them.
    check_released(a, "halt");
    // Must come before close_all(): the send tracker tells only open bindings, so closing first
    // would lose the protocols their aborted packets.
    sends_.abort_all(a, NDIS_STATUS_REQUEST_ABORTED);
    a.filter().close_all(false);
    return true;
}

void Wrapper::halt_all()
{
    for (auto& a : adapters_) {
        halt(*a);
    }
}

NDIS_STATUS Wrapper::reset(MiniportAdapter& a)
{
    if (a.state() != AdapterState::Running) {
        return NDIS_STATUS_FAILURE;
    }
    BOOLEAN addressing = FALSE;
    NDIS_STATUS status = dispatcher_.reset(a, &addressing);
    interrupts_.note_reset(a);
    // A pended reset is recorded as a fault and then treated as finished; the bindings hear
    // NDIS_STATUS_PENDING as its result.
    if (status == NDIS_STATUS_PENDING) {
        faults_.record(Finding::PendedWithoutCompletion, a.name(), "the reset handler pended");
    }
    sends_.abort_all(a, NDIS_STATUS_REQUEST_ABORTED);
    // The handler sets this when the filter settings must be given to it again. That happens
    // before reset_complete, so protocols do not hear of the reset until the settings were
    // reapplied.
    if (addressing) {
        a.filter().reapply();
    }
    for (Binding* b : a.filter().open_bindings()) {
        cpu::Scope work(cpu::Kind::Protocol);
        b->protocol().reset_complete(*b, status);
    }
    return status;
}

// Records whatever the adapter still holds, then takes it away, so that a later initialize starts
// with nothing claimed and the same leak is not reported twice.
void Wrapper::check_released(MiniportAdapter& a, const char* after)
{
    for (const PortClaims::Claim& c : ports_.held_by(&a)) {
        faults_.record(Finding::UnreleasedPorts, a.name(),
                       std::to_string(c.count) + " ports at " + hex(c.first) + " still claimed after " + after);
    }
    ports_.drop(&a);
    if (interrupts_.connected(a)) {
        // The line number goes into the message before the disconnect, while the interrupt is
        // still connected.
        faults_.record(Finding::UnreleasedInterrupt, a.name(),
                       "interrupt " + std::to_string(*interrupts_.line_of(a)) + " still connected after " + after);
        interrupts_.force_disconnect(a);
    }
    for (const MappingTable::Mapping& m : mappings_.held_by(&a)) {
        faults_.record(Finding::UnreleasedMapping, a.name(),
                       "a mapping of " + std::to_string(m.length) + " bytes still held after " + after);
    }
    mappings_.drop(&a);
}

void Wrapper::audit() { memory_.report_leaks(); }

// ---- protocols --------------------------------------------------------------------

Binding* Wrapper::bind(MiniportAdapter& a, Protocol& protocol)
{
    if (a.state() != AdapterState::Running) {
        return nullptr;
    }
    return &a.filter().add(*this, protocol);
}

void Wrapper::unbind(Binding& binding)
{
    // The flag tells the filter whether the adapter is running; halt() and the destructor pass
    // false for the same reason.
    binding.adapter().filter().close(binding, binding.adapter().state() == AdapterState::Running);
}

// ---- interrupts -----------------------------------------------------------------------

void Wrapper::deliver()
{
    // Handlers run from here end in the regained-control callback, which calls deliver() again.
    // The nested call returns at once and leaves the work to the outer one, so deferred handlers
    // do not pile up on the stack.
    if (delivering_) {
        return;
    }
    delivering_ = true;
    // Interrupts come first so that deferred work they queue can run in the same pass.
    interrupts_.poll();
    interrupts_.run_deferred();
    delivering_ = false;
}

void Wrapper::set_pre_isr_check(std::function<void(unsigned line)> check)
{
    interrupts_.set_pre_isr_check(std::move(check));
}

// ---- handle lookups ---------------------------------------------------------------------

MiniportAdapter* Wrapper::adapter_for(NDIS_HANDLE handle, const char* call)
{
    // The handle is compared, never followed, so a garbage value ends as a recorded fault and
    // null. Halted and failed adapters stay in the list and are still found.
    for (auto& a : adapters_) {
        if (a->handle() == handle) {
            return a.get();
        }
    }
    faults_.record(Finding::UnknownHandle, "", std::string(call) + " with an unknown adapter handle");
    return nullptr;
}

MiniportAdapter* Wrapper::adapter_for_configuration(NDIS_HANDLE context, const char* call)
{
    for (auto& a : adapters_) {
        if (a->owns_configuration_context(context)) {
            return a.get();
        }
    }
    faults_.record(Finding::UnknownHandle, "", std::string(call) + " with an unknown configuration context");
    return nullptr;
}

MiniportAdapter* Wrapper::adapter_for_filter(PETH_FILTER filter, const char* call)
{
    for (auto& a : adapters_) {
        if (a->filter().handle() == filter) {
            return a.get();
        }
    }
    faults_.record(Finding::UnknownHandle, "", std::string(call) + " with an unknown filter");
    return nullptr;
}

} // namespace vornix::ndis
