// What the adapter must answer to each information request: the
// identifiers it announces, the size and value of each answer, and the
// multicast hash its filter registers must hold. Written down here apart
// from the driver's own tables and routines, so that the run checks the one
// against the other.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/platform/ndis.h"
#include "tools/vornix/conform/test_frame.h"

namespace vornix::conform {

const char* oid_name(NDIS_OID oid);

// The 31 identifiers of the supported list, in its order.
const std::vector<NDIS_OID>& announced_oids();
// Announced but not answered: these fall to the refusal.
bool announced_but_refused(NDIS_OID oid);
// Identifiers that are neither: unknown general, statistics and 802.3 ones,
// the neighbours of the answered ranges, and the extremes.
const std::vector<NDIS_OID>& unknown_oids();

// What a running adapter knows that its answers depend on.
struct AdapterFacts {
    Mac permanent{};
    Mac current{};
    ULONG lookahead = 238;
    ULONG multicast_limit = 8;
    ULONG xmit_ok = 0;
    ULONG rcv_ok = 0;
    ULONG ring_pages = 0;  // the receive ring the controller was given, PSTOP - PSTART
};
// The bytes of the answer to `oid`, in memory order; empty when the
// adapter refuses it.
std::vector<uint8_t> expected_answer(NDIS_OID oid, const AdapterFacts& facts);

// The controller's multicast hash of eight stored addresses.
std::array<uint8_t, 8> multicast_hash(const std::array<Mac, 8>& list);
// The hash position of one address: register index and bit mask.
std::pair<unsigned, uint8_t> hash_position(const Mac& address);

} // namespace vornix::conform
