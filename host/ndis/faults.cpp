/*
 * Collects findings in a list and renders them as text. Entries are appended in the order they are
 * recorded and never merged, so a repeated fault counts each time and format() prints them oldest
 * first, naming each through fault_kind_name().
 */
#include "host/ndis/faults.h"

namespace vornix::ndis {

const char* fault_kind_name(FaultKind kind)
{
    switch (kind) {
    case FaultKind::DoubleCompletion: return "double completion";
    case FaultKind::UnknownCompletion: return "unknown completion";
    case FaultKind::CompletedAndReturned: return "completed and returned";
    case FaultKind::Leak: return "leak";
    case FaultKind::BadFree: return "bad free";
    case FaultKind::UnclosedConfiguration: return "unclosed configuration";
    case FaultKind::BadConfigurationHandle: return "bad configuration handle";
    case FaultKind::UnreleasedPorts: return "unreleased ports";
    case FaultKind::BadPortRelease: return "bad port release";
    case FaultKind::UnreleasedInterrupt: return "unreleased interrupt";
    case FaultKind::BadInterruptRelease: return "bad interrupt release";
    case FaultKind::UnreleasedMapping: return "unreleased mapping";
    case FaultKind::BadUnmap: return "bad unmap";
    case FaultKind::TransferOutsideIndication: return "transfer outside an indication";
    case FaultKind::UnknownHandle: return "unknown handle";
    case FaultKind::PendedWithoutCompletion: return "pended without completion";
    case FaultKind::FilterSetup: return "filter setup";
    case FaultKind::DriverState: return "driver state";
    }
    // Reached only by a value outside the enumeration; a new kind without a case would also print
    // as this.
    return "?";
}

void FaultLog::record(FaultKind kind, std::string adapter, std::string text)
{
    faults_.push_back({kind, std::move(adapter), std::move(text)});
}

size_t FaultLog::count(FaultKind kind) const
{
    size_t n = 0;
    for (const Fault& f : faults_) {
        n += f.kind == kind ? 1 : 0;
    }
    return n;
}

std::string FaultLog::format() const
{
    std::string out;
    for (const Fault& f : faults_) {
        out += fault_kind_name(f.kind);
        // Without an adapter the brackets are dropped: a Leak with text "x" gives "leak: x", and
        // with adapter "a" it gives "leak [a]: x".
        if (!f.adapter.empty()) {
            out += " [" + f.adapter + "]";
        }
        out += ": " + f.text + "\n";
    }
    return out;
}

} // namespace vornix::ndis
