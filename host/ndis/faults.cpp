/*
 * Keeps findings in the order they arrive and turns them into text: record appends, count scans
 * the whole list for one kind, and format writes a line per fault using finding_name.
 */
#include "host/ndis/faults.h"

namespace vornix::ndis {

const char* finding_name(Finding kind)
{
    switch (kind) {
    case Finding::DoubleCompletion: return "double completion";
    case Finding::UnknownCompletion: return "unknown completion";
    case Finding::CompletedAndReturned: return "completed and returned";
    case Finding::Leak: return "leak";
    case Finding::BadFree: return "bad free";
    case Finding::UnclosedConfiguration: return "unclosed configuration";
    case Finding::BadConfigurationHandle: return "bad configuration handle";
    case Finding::UnreleasedPorts: return "unreleased ports";
    case Finding::BadPortRelease: return "bad port release";
    case Finding::UnreleasedInterrupt: return "unreleased interrupt";
    case Finding::BadInterruptRelease: return "bad interrupt release";
    case Finding::UnreleasedMapping: return "unreleased mapping";
    case Finding::BadUnmap: return "bad unmap";
    case Finding::TransferOutsideIndication: return "transfer outside an indication";
    case Finding::UnknownHandle: return "unknown handle";
    case Finding::PendedWithoutCompletion: return "pended without completion";
    case Finding::FilterSetup: return "filter setup";
    case Finding::DriverState: return "driver state";
    }
    // Reached only by a value outside the enumerators, since each has its case. Leaving out a
    // default lets a compiler warn when a new kind lacks a name.
    return "?";
}

void FaultLog::record(Finding kind, std::string adapter, std::string text)
{
    // Both strings arrive by value and are moved, so a caller's temporaries are not copied again.
    faults_.push_back({kind, std::move(adapter), std::move(text)});
}

size_t FaultLog::count(Finding kind) const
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
        out += finding_name(f.kind);
        // The brackets appear only when an adapter is named: "leak [A]: text" against "leak:
        // text".
        if (!f.adapter.empty()) {
            out += " [" + f.adapter + "]";
        }
        out += ": " + f.text + "\n";
    }
    return out;
}

} // namespace vornix::ndis
