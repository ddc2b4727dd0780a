// What the wrapper saw a miniport (or a protocol) do wrong. Every finding is
// kept with the adapter it concerns; tests assert that the list stays empty.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vornix::ndis {

// The kinds of finding (the faults the wrapper injects are its WrapperFaultPlan).
enum class Finding {
    DoubleCompletion,       // a packet completed a second time
    UnknownCompletion,      // a completion for a packet never handed to the send handler
    CompletedAndReturned,   // completed through NdisMSendComplete and also returned a final status
    Leak,                   // memory still allocated at the audit
    BadFree,                // unknown pointer, wrong length or flags
    UnclosedConfiguration,  // an open configuration left open by the initialize handler
    BadConfigurationHandle, // closed twice, unknown, or read after close
    UnreleasedPorts,        // ports still claimed after halt or a failed initialization
    BadPortRelease,         // a release that does not match a claim
    UnreleasedInterrupt,
    BadInterruptRelease,
    UnreleasedMapping,
    BadUnmap,
    TransferOutsideIndication,
    UnknownHandle,          // a call named a handle the wrapper never gave out
    PendedWithoutCompletion,// PENDING where this interface has no completion call
    FilterSetup,            // the filter could not learn the station address or list size
    DriverState,            // a call out of order (e.g. running without NdisMSetAttributes)
};

const char* finding_name(Finding kind);

struct Fault {
    Finding kind;
    std::string adapter;  // empty when no adapter applies
    std::string text;
};

class FaultLog {
public:
    void record(Finding kind, std::string adapter, std::string text);
    const std::vector<Fault>& all() const { return faults_; }
    bool empty() const { return faults_.empty(); }
    size_t count(Finding kind) const;
    void clear() { faults_.clear(); }
    // One line per fault, for test failure messages.
    std::string format() const;

private:
    std::vector<Fault> faults_;
};

} // namespace vornix::ndis
