// One adapter of a pair probed with information requests straight to its
// handlers: each request is made with counters and a buffer filled with
// known values, and every deviation from the answer due (status,
// BytesWritten or BytesRead, BytesNeeded, the bytes, the buffer past the
// answer, port accesses where none are due, the controller's filter
// registers) goes into the note, named by request and length.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tools/vornix/conform/failure_note.h"
#include "tools/vornix/conform/station_pair.h"

namespace vornix::conform {

// What the counters hold before a request: a query adds to BytesWritten,
// and what a request must leave alone keeps these.
constexpr ULONG kWrittenBefore = 1000;
constexpr ULONG kNeededBefore = 7777;
constexpr uint8_t kRcrAb = 0x04, kRcrAm = 0x08, kRcrPro = 0x10;

std::string status_name(NDIS_STATUS status);
std::string hex(uint32_t value);
std::vector<uint8_t> le32(uint32_t value);

class Probe {
public:
    Probe(StationPair& pair, size_t adapter, FailureNote& note) : pair_(pair), i_(adapter), note_(note) {}

    // A query with a buffer of `length` bytes whose answer must be
    // `answer` (empty: refused with INVALID_OID).
    void query(NDIS_OID oid, ULONG length, const std::vector<uint8_t>& answer);
    // A set whose result must be `status`, with BytesRead and BytesNeeded
    // as given (nullopt: left as they were). Rejected requests touch no
    // register. Returns the status the handler gave.
    NDIS_STATUS set(NDIS_OID oid, const std::vector<uint8_t>& bytes, NDIS_STATUS status, std::optional<ULONG> read,
                    std::optional<ULONG> needed_after);
    // The controller's receive configuration (AB, AM, PRO) and multicast registers.
    void registers(const std::string& after, uint8_t rcr_bits, const std::array<uint8_t, 8>& mar);
    size_t checks() const { return checks_; }

private:
    template <class Fn>
    size_t traced(Fn&& fn, bool writes_only = false);
    void expect(const std::string& what, NDIS_STATUS status, ULONG count, ULONG count_due, ULONG needed,
                ULONG needed_due, const char* count_name);
    void untouched(const std::string& what, const std::vector<uint8_t>& buffer, size_t from);

    StationPair& pair_;
    size_t i_;
    FailureNote& note_;
    NDIS_STATUS status_ = NDIS_STATUS_FAILURE;
    size_t checks_ = 0;
};

} // namespace vornix::conform
