/*
 * Puts single queries and sets to one station's miniport and checks both what a request must
 * change and what it must leave alone. Counts start from known values and buffers carry a fill
 * pattern, so that an unwanted write shows. Each request runs inside traced, which counts its port
 * accesses, and leaves its status in status_, where expect reads it; expect must therefore follow
 * the request it judges. Faults gather in note_ and checks_ counts the checks made.
 */
#include "tools/vornix/conform/oid_probe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/vornix/conform/oid_table.h"

namespace vornix::conform {

namespace {

constexpr uint8_t kFill = 0xA5;
// Extra bytes behind the length the miniport is told, so that a short overrun lands in memory the
// probe owns.
constexpr size_t kGuard = 16;

std::string name_of(NDIS_OID oid)
{
    const char* n = oid_name(oid);
    return n != nullptr ? n : "OID " + hex(oid);
}

std::string bytes_text(const uint8_t* p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n && i < 8; i++) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += (i ? " " : "") + std::string(b);
    }
    return s + (n > 8 ? " ..." : "");
}

// Copies at most four bytes, so a shorter vector leaves the rest of the value zero.
uint32_t le(const std::vector<uint8_t>& b)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data(), std::min<size_t>(4, b.size()));
    return v;
}

} // namespace

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::string status_name(NDIS_STATUS s)
{
    switch (s) {
    case NDIS_STATUS_SUCCESS: return "SUCCESS";
    case NDIS_STATUS_INVALID_LENGTH: return "INVALID_LENGTH";
    case NDIS_STATUS_INVALID_OID: return "INVALID_OID";
    case NDIS_STATUS_NOT_SUPPORTED: return "NOT_SUPPORTED";
    default: return hex(uint32_t(s));
    }
}

// Lowest byte first: 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// An empty `answer` means the OID must be refused as unknown; otherwise its size decides between a
// buffer that is too short and one that will do.
void Probe::query(NDIS_OID oid, ULONG length, const std::vector<uint8_t>& answer)
{
    std::vector<uint8_t> buffer(length + kGuard, kFill);
    ULONG written = kWrittenBefore, needed = kNeededBefore;
    size_t accesses = traced([&] { status_ = pair_.query(i_, oid, buffer.data(), length, written, needed); });
    checks_++;
    std::string what = name_of(oid) + " queried with " + std::to_string(length) + " bytes: ";
    const ULONG size = ULONG(answer.size());
    if (accesses != 0) {
        note_.add(what + "the query made " + std::to_string(accesses) + " port accesses; it never touches the card");
    }
    if (answer.empty()) {
        expect(what, NDIS_STATUS_INVALID_OID, written, kWrittenBefore, needed, kNeededBefore, "BytesWritten");
        untouched(what, buffer, 0);
    } else if (length < size) {
        // A short buffer must yield the size needed and nothing else: the written count keeps its
        // starting value and no byte of the buffer changes, not even those that would have fitted.
        expect(what, NDIS_STATUS_INVALID_LENGTH, written, kWrittenBefore, needed, size, "BytesWritten");
        untouched(what, buffer, 0);
    } else {
        // The count is expected to grow by the size of the answer, not to be set to it, which a
        // start from zero could not tell apart.
        expect(what, NDIS_STATUS_SUCCESS, written, kWrittenBefore + size, needed, kNeededBefore, "BytesWritten");
        if (status_ == NDIS_STATUS_SUCCESS && !std::equal(answer.begin(), answer.end(), buffer.begin())) {
            note_.add(what + "answered " + bytes_text(buffer.data(), size) + " where " +
                      bytes_text(answer.data(), size) + " is due");
        }
        // With a 4-byte answer and a length of 6 the buffer has 22 bytes, and bytes 4 to 21 must
        // still hold the fill.
        untouched(what, buffer, size);
    }
}

// `read` and `needed_after` left out mean that the count must keep its starting value.
NDIS_STATUS Probe::set(NDIS_OID oid, const std::vector<uint8_t>& bytes, NDIS_STATUS status, std::optional<ULONG> read,
                       std::optional<ULONG> needed_after)
{
    ULONG r = kWrittenBefore, needed = kNeededBefore;
    // Even an empty `bytes` gives a buffer with storage behind it, since the guard is added before
    // the pointer is taken.
    std::vector<uint8_t> buffer = bytes;
    buffer.resize(bytes.size() + kGuard, kFill);
    size_t writes = traced([&] { status_ = pair_.set(i_, oid, buffer.data(), ULONG(bytes.size()), r, needed); },
                           /*writes_only=*/true);
    checks_++;
    std::string what = name_of(oid) + " set with " + std::to_string(bytes.size()) + " bytes" +
                       (bytes.size() == 4 ? " (" + hex(le(bytes)) + ")" : "") + ": ";
    expect(what, status, r, read.value_or(kWrittenBefore), needed, needed_after.value_or(kNeededBefore), "BytesRead");
    // Reads of the ports are allowed in a refused set, which is why only writes are traced here.
    if (status_ != NDIS_STATUS_SUCCESS && writes != 0) {
        note_.add(what + "refused, but " + std::to_string(writes) + " port writes were made");
    }
    return status_;
}

// `rcr_bits` may hold only AB, AM and PRO; the other bits of RCR are masked off before the
// comparison, though the message shows the whole register.
void Probe::registers(const std::string& after, uint8_t rcr_bits, const std::array<uint8_t, 8>& mar)
{
    const board::Dp8390State& nic = pair_.machine().board(i_).registers();
    checks_++;
    if ((nic.rcr & (kRcrAb | kRcrAm | kRcrPro)) != rcr_bits) {
        note_.add(after + ": RCR holds " + hex(nic.rcr) + ", where AB, AM and PRO must be " + hex(rcr_bits));
    }
    if (nic.mar != mar) {
        note_.add(after + ": MAR0-MAR7 hold " + bytes_text(nic.mar.data(), 8) + " where " + bytes_text(mar.data(), 8) +
                  " is due");
    }
}

// The port accesses (or only the writes) the request made.
template <class Fn>
size_t Probe::traced(Fn&& fn, bool writes_only)
{
    hal::PortBus& bus = pair_.machine().bus();
    // Whatever the trace held before is dropped, so that only records made during fn are counted.
    bus.clear_trace();
    bus.set_trace(true);
    fn();
    bus.set_trace(false);
    size_t n = 0;
    for (const hal::TraceRecord& t : bus.trace()) {
        // The condition groups as (!writes_only || t.write) ? 1 : 0, so reads count unless only
        // writes are wanted.
        n += !writes_only || t.write ? 1 : 0;
    }
    bus.clear_trace();
    return n;
}

void Probe::expect(const std::string& what, NDIS_STATUS status, ULONG count, ULONG count_due, ULONG needed,
                   ULONG needed_due, const char* count_name)
{
    // The counts due depend on the status, so after a wrong one they would only add faults that
    // follow from the first.
    if (status_ != status) {
        note_.add(what + "status " + status_name(status_) + " where " + status_name(status) + " is due");
        return;
    }
    if (count != count_due) {
        note_.add(what + count_name + " went from " + std::to_string(kWrittenBefore) + " to " + std::to_string(count) +
                  " where " + std::to_string(count_due) + " is due");
    }
    if (needed != needed_due) {
        note_.add(what + "BytesNeeded went from " + std::to_string(kNeededBefore) + " to " + std::to_string(needed) +
                  " where " + std::to_string(needed_due) + " is due");
    }
}

// Looks from `from` to the end of the buffer, guard included, and reports the first changed byte
// only.
void Probe::untouched(const std::string& what, const std::vector<uint8_t>& buffer, size_t from)
{
    auto it = std::find_if(buffer.begin() + long(from), buffer.end(), [](uint8_t b) { return b != kFill; });
    if (it != buffer.end()) {
        note_.add(what + "byte " + std::to_string(it - buffer.begin()) + " of the buffer was written, past the " +
                  std::to_string(from) + " bytes of the answer");
    }
}

} // namespace vornix::conform
