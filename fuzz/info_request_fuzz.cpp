// Information requests under attack. Four running adapters (word-wide and
// byte-wide, with different multicast list sizes configured); an input
// picks one, which starts from its state right after initialization
// (adapter_snapshot.h), and is a script of query and set requests with
// arbitrary identifiers, buffer lengths, contents and caller counters, made
// to the handlers through the wrapper with a heap buffer of exactly the
// given length (so an access past it is caught), and now and then a reset. A small model of
// what the set handler keeps (filter, receive configuration, lookahead,
// multicast list and hash) is compared with the Adapter record and the
// board's registers after every request; the record must change nowhere
// else, and the counters only as the request's outcome says.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "driver/lifecycle/adapter.h"
#include "fuzz/adapter_snapshot.h"
#include "fuzz/fuzz_support.h"
#include "host/machine/machine.h"

namespace vornix::fuzz {
namespace {

constexpr uint32_t kMaxLookahead = 238;
constexpr size_t kListBytes = 48;  // eight six-byte addresses
constexpr size_t kAddress = 6;
constexpr ULONG kUnsupportedFilter = 0xF050;
constexpr ULONG kSupportedFilter = 0xAF;  // DIRECTED to BROADCAST, PROMISCUOUS, ALL_LOCAL
constexpr ULONG kAllMulticast = NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS;
// The filter bits that switch each RCR bit on.
constexpr ULONG kFilterAm = NDIS_PACKET_TYPE_MULTICAST | kAllMulticast;
constexpr ULONG kFilterPro = NDIS_PACKET_TYPE_PROMISCUOUS;
constexpr ULONG kFilterAb = NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_PROMISCUOUS;
constexpr size_t kMaxBuffer = 600;
constexpr int kMaxRequests = 64;

// Answer sizes of the identifiers the query handler answers.
struct Answer {
    NDIS_OID oid;
    ULONG size;
};
constexpr Answer kAnswers[] = {
    {OID_GEN_SUPPORTED_LIST, 124},       {OID_GEN_HARDWARE_STATUS, 4},      {OID_GEN_MEDIA_SUPPORTED, 4},
    {OID_GEN_MEDIA_IN_USE, 4},           {OID_GEN_MAXIMUM_LOOKAHEAD, 4},    {OID_GEN_MAXIMUM_FRAME_SIZE, 4},
    {OID_GEN_LINK_SPEED, 4},             {OID_GEN_TRANSMIT_BUFFER_SPACE, 4}, {OID_GEN_RECEIVE_BUFFER_SPACE, 4},
    {OID_GEN_TRANSMIT_BLOCK_SIZE, 4},    {OID_GEN_RECEIVE_BLOCK_SIZE, 4},   {OID_GEN_VENDOR_ID, 4},
    {OID_GEN_VENDOR_DESCRIPTION, 21},    {OID_GEN_CURRENT_LOOKAHEAD, 4},    {OID_GEN_DRIVER_VERSION, 2},
    {OID_GEN_MAXIMUM_TOTAL_SIZE, 4},     {OID_GEN_MAC_OPTIONS, 4},          {OID_GEN_XMIT_OK, 4},
    {OID_GEN_RCV_OK, 4},                 {OID_GEN_XMIT_ERROR, 4},           {OID_GEN_RCV_ERROR, 4},
    {OID_GEN_RCV_NO_BUFFER, 4},          {OID_802_3_PERMANENT_ADDRESS, 6},  {OID_802_3_CURRENT_ADDRESS, 6},
    {OID_802_3_MAXIMUM_LIST_SIZE, 4},    {OID_802_3_RCV_ERROR_ALIGNMENT, 4}, {OID_802_3_XMIT_ONE_COLLISION, 4},
    {OID_802_3_XMIT_MORE_COLLISIONS, 4},
};

// Identifiers worth trying besides the answered ones: the three announced
// but refused, the set handler's three, and neighbours at the tables' edges.
constexpr NDIS_OID kInteresting[] = {
    OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_PROTOCOL_OPTIONS, OID_802_3_MULTICAST_LIST, OID_GEN_CURRENT_LOOKAHEAD,
    0x00010100, 0x00010114, 0x000101FF, 0x00020100, 0x00020106, 0x01010100, 0x01010105, 0x01020100, 0x01020104,
    0x00000000, 0xFFFFFFFF,
};

std::optional<ULONG> answer_size(NDIS_OID oid)
{
    for (const Answer& a : kAnswers) {
        if (a.oid == oid) {
            return a.size;
        }
    }
    return std::nullopt;
}

// The hash position of an address: the 802.3 CRC register, data bits taken
// least significant first, no final complement; its top three bits pick
// the register, the next three the bit.
void hash_bit(const uint8_t* address, uint8_t* hash)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < kAddress; i++) {
        for (int bit = 0; bit < 8; bit++) {
            uint32_t carry = ((crc >> 31) ^ (address[i] >> bit)) & 1;
            crc <<= 1;
            if (carry) {
                crc ^= 0x04C11DB7;
            }
        }
    }
    hash[crc >> 29] |= uint8_t(1u << ((crc >> 26) & 7));
}

// What the set handler is meant to keep, and what the board must then hold.
struct Model {
    ULONG filter = 0;
    uint8_t receive_config = 0;
    ULONG lookahead = kMaxLookahead;
    std::array<uint8_t, kListBytes> list{};
    std::array<uint8_t, 8> hash{};
    bool mar_all_ones = false;

    void rehash()
    {
        hash.fill(0);
        for (size_t i = 0; i < kListBytes; i += kAddress) {
            hash_bit(&list[i], hash.data());
        }
        mar_all_ones = false;
    }
    void apply_filter(ULONG f)
    {
        filter = f;
        if (f & kAllMulticast) {
            mar_all_ones = true;
        } else {
            rehash();
        }
        auto bit = [this](uint8_t b, bool on) { receive_config = on ? (receive_config | b) : (receive_config & ~b); };
        bit(board::rcr::AM, (f & kFilterAm) != 0);
        bit(board::rcr::PRO, (f & kFilterPro) != 0);
        bit(board::rcr::AB, (f & kFilterAb) != 0);
    }
    // A reset loads all ones for either bit, as the filter path does, so
    // that promiscuous mode still takes every group address afterwards.
    void reset() { mar_all_ones = (filter & kAllMulticast) != 0; }
};

// The parts of the record a set request may change; nothing else may move.
struct FieldRange {
    size_t offset;
    size_t size;
};
constexpr FieldRange kSetFields[] = {
    {offsetof(ADAPTER, PacketFilter), sizeof(ADAPTER::PacketFilter)},
    {offsetof(ADAPTER, ReceiveConfig), sizeof(ADAPTER::ReceiveConfig)},
    {offsetof(ADAPTER, LookaheadLimit), sizeof(ADAPTER::LookaheadLimit)},
    {offsetof(ADAPTER, MulticastList), sizeof(ADAPTER::MulticastList)},
    {offsetof(ADAPTER, MulticastHash), sizeof(ADAPTER::MulticastHash)},
};

bool may_change(size_t offset, bool set)
{
    if (!set) {
        return false;
    }
    for (const FieldRange& f : kSetFields) {
        if (offset >= f.offset && offset < f.offset + f.size) {
            return true;
        }
    }
    return false;
}

// The adapters: slot width and the MaximumMulticastList keyword (none: the
// default of 8), which the record must not trust for its eight entries.
struct Shape {
    bool byte_wide;
    std::optional<uint32_t> list_limit;
};
constexpr std::array<Shape, 4> kShapes{{{false, std::nullopt}, {true, 0}, {false, 9}, {true, 0xFFFFFFFF}}};
constexpr std::array<uint32_t, 4> kIoBases{0x300, 0x320, 0x340, 0x360};
constexpr std::array<unsigned, 4> kLines{3, 5, 10, 11};
constexpr uint32_t kDefaultListLimit = 8;

class Harness {
public:
    Harness()
    {
        for (size_t i = 0; i < kShapes.size(); i++) {
            machine::AdapterSpec fitting;
            fitting.board.io_base = kIoBases[i];
            fitting.board.slot_16bit = !kShapes[i].byte_wide;
            fitting.irq = kLines[i];
            fitting.cabled = false;
            m_.add_adapter(fitting);
            ndis::ConfigStore& config = m_.adapter(i).config();
            config.set_hex("IoBaseAddress", kIoBases[i]);
            config.set_hex("InterruptNumber", kLines[i]);
            if (kShapes[i].list_limit) {
                config.set_integer("MaximumMulticastList", *kShapes[i].list_limit);
            }
        }
        FUZZ_CHECK(m_.load_driver() == STATUS_SUCCESS, "the driver did not load");
        for (size_t i = 0; i < kShapes.size(); i++) {
            FUZZ_CHECK(m_.initialize(i) == NDIS_STATUS_SUCCESS, "adapter %zu did not come up", i);
            stations_[i].a = static_cast<ADAPTER*>(m_.context(i));
            stations_[i].snapshot.take(m_, i, *stations_[i].a);
        }
    }

    // Picks the adapter and returns it to its state after initialization.
    void begin(FuzzInput& in)
    {
        index_ = in.u8() % stations_.size();
        a_ = stations_[index_].a;
        stations_[index_].snapshot.restore(m_, index_, *a_);
        model_ = Model{};
        limit_ = kShapes[index_].list_limit.value_or(kDefaultListLimit);
        check_model();
    }

    void request(FuzzInput& in)
    {
        uint8_t kind = in.u8();
        if (kind % 16 == 15) {
            FUZZ_CHECK(m_.reset(index_) == NDIS_STATUS_SUCCESS, "reset failed");
            model_.reset();
            check_model();
            return;
        }
        NDIS_OID oid = pick_oid(in);
        ULONG length = pick_length(in);
        if (kind & 1) {
            query(in, oid, length);
        } else {
            set(in, oid, length);
        }
        check_model();
    }

    void finish()
    {
        require_clean(m_.problems(), "the board or the wrapper found a fault");
        const ndis::ErrorLog& log = m_.adapter(index_).error_log();
        FUZZ_CHECK(log.empty(), "error log: %s", log.format().c_str());
    }

private:
    NDIS_OID pick_oid(FuzzInput& in)
    {
        uint8_t pick = in.u8();
        constexpr size_t answered = sizeof kAnswers / sizeof kAnswers[0];
        constexpr size_t others = sizeof kInteresting / sizeof kInteresting[0];
        if (pick >= 0xE0) {
            return in.u32();
        }
        size_t i = pick % (answered + others);
        return i < answered ? kAnswers[i].oid : kInteresting[i - answered];
    }

    // Mostly a length on an edge of some answer or request, else any.
    ULONG pick_length(FuzzInput& in)
    {
        static constexpr ULONG kEdges[] = {0, 1, 2, 3, 4, 5, 6, 7, 12, 20, 21, 22, 42, 47, 48, 49, 54, 123, 124, 125};
        uint8_t pick = in.u8();
        if (pick < 0xC0) {
            return kEdges[pick % (sizeof kEdges / sizeof kEdges[0])];
        }
        return in.below(kMaxBuffer + 1);
    }

    // A set request's buffer from the input, zeros where it runs out. A
    // four-byte one is mostly a value of supported filter bits (which, as
    // a lookahead, lies on both sides of the limit).
    std::vector<uint8_t> contents(FuzzInput& in, ULONG length)
    {
        std::vector<uint8_t> bytes(length);
        if (length == sizeof(ULONG) && in.u8() < 0xC0) {
            ULONG value = in.u8() & kSupportedFilter;
            std::memcpy(bytes.data(), &value, sizeof value);
            return bytes;
        }
        std::span<const uint8_t> given = in.take(length);
        std::copy(given.begin(), given.end(), bytes.begin());
        return bytes;
    }

    void query(FuzzInput& in, NDIS_OID oid, ULONG length)
    {
        auto buffer = std::make_unique<uint8_t[]>(length);
        std::memset(buffer.get(), 0xA5, length);
        ULONG written = in.u32(), needed = in.u32();
        const ULONG written_before = written, needed_before = needed;
        std::vector<uint8_t> before = record();
        NDIS_STATUS s =
            m_.wrapper().dispatcher().query(m_.adapter(index_), oid, buffer.get(), length, &written, &needed);

        compare_record(before, false);
        std::optional<ULONG> size = answer_size(oid);
        ULONG untouched_from = 0;
        if (!size) {
            FUZZ_CHECK(s == NDIS_STATUS_INVALID_OID, "query %08x: status %08x", oid, s);
            FUZZ_CHECK(written == written_before && needed == needed_before, "query %08x moved the counters", oid);
        } else if (*size > length) {
            FUZZ_CHECK(s == NDIS_STATUS_INVALID_LENGTH, "query %08x, %lu bytes: status %08x", oid,
                       (unsigned long)length, s);
            FUZZ_CHECK(needed == *size && written == written_before, "query %08x: needed %lu, written moved", oid,
                       (unsigned long)needed);
        } else {
            FUZZ_CHECK(s == NDIS_STATUS_SUCCESS, "query %08x, %lu bytes: status %08x", oid, (unsigned long)length, s);
            FUZZ_CHECK(ULONG(written - written_before) == *size && needed == needed_before,
                       "query %08x: written grew by %lu, answer is %lu", oid,
                       (unsigned long)(written - written_before), (unsigned long)*size);
            untouched_from = *size;
            check_answer(oid, buffer.get());
        }
        for (ULONG i = untouched_from; i < length; i++) {
            FUZZ_CHECK(buffer[i] == 0xA5, "query %08x wrote byte %lu of its %lu-byte buffer", oid, (unsigned long)i,
                       (unsigned long)length);
        }
    }

    // The answers that depend on what the requests changed.
    void check_answer(NDIS_OID oid, const uint8_t* buffer)
    {
        if (oid != OID_GEN_CURRENT_LOOKAHEAD && oid != OID_802_3_MAXIMUM_LIST_SIZE) {
            return;
        }
        ULONG value = 0;
        std::memcpy(&value, buffer, sizeof value);
        if (oid == OID_GEN_CURRENT_LOOKAHEAD) {
            FUZZ_CHECK(value == model_.lookahead, "lookahead answered %lu, set %lu", (unsigned long)value,
                       (unsigned long)model_.lookahead);
        } else if (oid == OID_802_3_MAXIMUM_LIST_SIZE) {
            // Above eight the driver may report the eight it can hold.
            FUZZ_CHECK(value == limit_ || value == std::min<uint32_t>(limit_, kListBytes / kAddress),
                       "list size answered %lu, configured %u", (unsigned long)value, limit_);
        }
    }

    void set(FuzzInput& in, NDIS_OID oid, ULONG length)
    {
        std::vector<uint8_t> bytes = contents(in, length);
        auto buffer = std::make_unique<uint8_t[]>(length);
        std::copy(bytes.begin(), bytes.end(), buffer.get());
        ULONG read = in.u32(), needed = in.u32();
        const ULONG read_before = read, needed_before = needed;
        std::vector<uint8_t> before = record();
        NDIS_STATUS s = m_.wrapper().dispatcher().set(m_.adapter(index_), oid, buffer.get(), length, &read, &needed);

        compare_record(before, true);
        FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), buffer.get()), "set %08x wrote into its buffer", oid);
        auto expect = [&](NDIS_STATUS status, std::optional<ULONG> r, std::optional<ULONG> n) {
            FUZZ_CHECK(s == status, "set %08x, %lu bytes: status %08x, expected %08x", oid, (unsigned long)length, s,
                       status);
            FUZZ_CHECK(read == r.value_or(read_before) && needed == n.value_or(needed_before),
                       "set %08x: read %lu needed %lu", oid, (unsigned long)read, (unsigned long)needed);
        };
        ULONG value = 0;
        if (length >= sizeof value) {
            std::memcpy(&value, bytes.data(), sizeof value);
        }
        switch (oid) {
        case OID_GEN_CURRENT_PACKET_FILTER:
            if (length != 4) {
                expect(NDIS_STATUS_INVALID_LENGTH, 0, 0);
            } else if (value & kUnsupportedFilter) {
                expect(NDIS_STATUS_NOT_SUPPORTED, 4, 0);
            } else {
                expect(NDIS_STATUS_SUCCESS, length, 0);
                model_.apply_filter(value);
            }
            break;
        case OID_GEN_CURRENT_LOOKAHEAD:
            if (length != 4) {
                expect(NDIS_STATUS_INVALID_LENGTH, 0, 0);
            } else if (value > kMaxLookahead) {
                expect(NDIS_STATUS_INVALID_LENGTH, std::nullopt, std::nullopt);
            } else {
                expect(NDIS_STATUS_SUCCESS, length, 0);
                model_.lookahead = value;
            }
            break;
        case OID_802_3_MULTICAST_LIST:
            set_list(s, bytes, expect);
            break;
        default:
            expect(NDIS_STATUS_INVALID_OID, 0, 0);
            break;
        }
    }

    // Past eight addresses the driver may refuse the list or keep the first
    // eight; either way nothing lands beyond them.
    template <class Expect>
    void set_list(NDIS_STATUS s, const std::vector<uint8_t>& bytes, Expect& expect)
    {
        ULONG length = ULONG(bytes.size());
        if (length % kAddress != 0 || (length > kListBytes && s != NDIS_STATUS_SUCCESS)) {
            expect(NDIS_STATUS_INVALID_LENGTH, 0, 0);
            return;
        }
        expect(NDIS_STATUS_SUCCESS, length, 0);
        std::copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), kListBytes), model_.list.begin());
        if (!(model_.filter & kAllMulticast)) {
            model_.rehash();
        }
    }

    std::vector<uint8_t> record() const
    {
        auto* p = reinterpret_cast<const uint8_t*>(a_);
        return {p, p + sizeof(ADAPTER)};
    }

    void compare_record(const std::vector<uint8_t>& before, bool set) const
    {
        std::vector<uint8_t> now = record();
        for (size_t i = 0; i < now.size(); i++) {
            FUZZ_CHECK(now[i] == before[i] || may_change(i, set), "the request changed byte %zu of the record", i);
        }
    }

    void check_model()
    {
        const board::Dp8390State& nic = m_.board(index_).registers();
        FUZZ_CHECK(a_->PacketFilter == model_.filter, "PacketFilter %08x, expected %08lx", a_->PacketFilter,
                   (unsigned long)model_.filter);
        FUZZ_CHECK(a_->ReceiveConfig == model_.receive_config && nic.rcr == a_->ReceiveConfig,
                   "ReceiveConfig %02x, RCR %02x, expected %02x", a_->ReceiveConfig, nic.rcr, model_.receive_config);
        FUZZ_CHECK(a_->LookaheadLimit == model_.lookahead && a_->LookaheadLimit <= kMaxLookahead,
                   "LookaheadLimit %u, expected %lu", a_->LookaheadLimit, (unsigned long)model_.lookahead);
        FUZZ_CHECK(std::memcmp(a_->MulticastList, model_.list.data(), kListBytes) == 0, "MulticastList differs");
        FUZZ_CHECK(std::memcmp(a_->MulticastHash, model_.hash.data(), 8) == 0, "MulticastHash differs");
        for (size_t i = 0; i < 8; i++) {
            uint8_t expected = model_.mar_all_ones ? 0xFF : a_->MulticastHash[i];
            FUZZ_CHECK(nic.mar[i] == expected, "MAR%zu %02x, expected %02x", i, nic.mar[i], expected);
        }
        int page = m_.board(index_).current_page();
        FUZZ_CHECK(page == 0, "register page %d left selected", page);
    }

    struct Station {
        ADAPTER* a = nullptr;
        AdapterSnapshot snapshot;
    };
    machine::Machine m_;
    std::array<Station, kShapes.size()> stations_;
    size_t index_ = 0;
    ADAPTER* a_ = nullptr;
    Model model_;
    uint32_t limit_ = kDefaultListLimit;
};

} // namespace
} // namespace vornix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vornix::fuzz;
    // Built once and kept for the whole run; never torn down.
    static Harness* harness = new Harness;
    FuzzInput in(data, size);
    harness->begin(in);
    for (int i = 0; i < kMaxRequests && !in.empty(); i++) {
        harness->request(in);
    }
    harness->finish();
    return 0;
}
