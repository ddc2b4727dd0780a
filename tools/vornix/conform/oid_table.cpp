/*
 * Holds the reference answers that the information-request cases compare an adapter against. One
 * ordered table of identifiers and names feeds the name lookup, the announced list and, through
 * that list, the bytes of the supported-list answer, so adding or moving a row changes all three.
 * Fixed answers are constants here, while those that depend on the adapter or its traffic come
 * from the caller's AdapterFacts. The hash functions work out which multicast register bits a list
 * of addresses must set. Apart from the two identifier lists, each built once on first use,
 * nothing is kept between calls.
 */
#include "tools/vornix/conform/oid_table.h"

#include <algorithm>
#include <cstring>

namespace vornix::conform {

namespace {

struct Named {
    NDIS_OID oid;
    const char* name;
};

// Row order matters: it is the order in which the supported-list answer must give the identifiers.
// The 31 rows make that answer 31 * 4 = 124 bytes.
const Named kNames[] = {
    {OID_GEN_SUPPORTED_LIST, "OID_GEN_SUPPORTED_LIST"},
    {OID_GEN_HARDWARE_STATUS, "OID_GEN_HARDWARE_STATUS"},
    {OID_GEN_MEDIA_SUPPORTED, "OID_GEN_MEDIA_SUPPORTED"},
    {OID_GEN_MEDIA_IN_USE, "OID_GEN_MEDIA_IN_USE"},
    {OID_GEN_MAXIMUM_LOOKAHEAD, "OID_GEN_MAXIMUM_LOOKAHEAD"},
    {OID_GEN_MAXIMUM_FRAME_SIZE, "OID_GEN_MAXIMUM_FRAME_SIZE"},
    {OID_GEN_MAXIMUM_TOTAL_SIZE, "OID_GEN_MAXIMUM_TOTAL_SIZE"},
    {OID_GEN_MAC_OPTIONS, "OID_GEN_MAC_OPTIONS"},
    {OID_GEN_PROTOCOL_OPTIONS, "OID_GEN_PROTOCOL_OPTIONS"},
    {OID_GEN_LINK_SPEED, "OID_GEN_LINK_SPEED"},
    {OID_GEN_TRANSMIT_BUFFER_SPACE, "OID_GEN_TRANSMIT_BUFFER_SPACE"},
    {OID_GEN_RECEIVE_BUFFER_SPACE, "OID_GEN_RECEIVE_BUFFER_SPACE"},
    {OID_GEN_TRANSMIT_BLOCK_SIZE, "OID_GEN_TRANSMIT_BLOCK_SIZE"},
    {OID_GEN_RECEIVE_BLOCK_SIZE, "OID_GEN_RECEIVE_BLOCK_SIZE"},
    {OID_GEN_VENDOR_DESCRIPTION, "OID_GEN_VENDOR_DESCRIPTION"},
    {OID_GEN_VENDOR_ID, "OID_GEN_VENDOR_ID"},
    {OID_GEN_DRIVER_VERSION, "OID_GEN_DRIVER_VERSION"},
    {OID_GEN_CURRENT_PACKET_FILTER, "OID_GEN_CURRENT_PACKET_FILTER"},
    {OID_GEN_CURRENT_LOOKAHEAD, "OID_GEN_CURRENT_LOOKAHEAD"},
    {OID_GEN_XMIT_OK, "OID_GEN_XMIT_OK"},
    {OID_GEN_RCV_OK, "OID_GEN_RCV_OK"},
    {OID_GEN_XMIT_ERROR, "OID_GEN_XMIT_ERROR"},
    {OID_GEN_RCV_ERROR, "OID_GEN_RCV_ERROR"},
    {OID_GEN_RCV_NO_BUFFER, "OID_GEN_RCV_NO_BUFFER"},
    {OID_802_3_PERMANENT_ADDRESS, "OID_802_3_PERMANENT_ADDRESS"},
    {OID_802_3_CURRENT_ADDRESS, "OID_802_3_CURRENT_ADDRESS"},
    {OID_802_3_MULTICAST_LIST, "OID_802_3_MULTICAST_LIST"},
    {OID_802_3_MAXIMUM_LIST_SIZE, "OID_802_3_MAXIMUM_LIST_SIZE"},
    {OID_802_3_RCV_ERROR_ALIGNMENT, "OID_802_3_RCV_ERROR_ALIGNMENT"},
    {OID_802_3_XMIT_ONE_COLLISION, "OID_802_3_XMIT_ONE_COLLISION"},
    {OID_802_3_XMIT_MORE_COLLISIONS, "OID_802_3_XMIT_MORE_COLLISIONS"},
};

// Built by shifts, so the result does not depend on the host's byte order: 1514 is 0x05EA and
// becomes EA 05 00 00.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

constexpr char kVendorDescription[] = "Tamrel 7400 Adapter.";  // with its NUL: 21 bytes
// Twelve slots of one 256-byte page each make the transmit space 3072 bytes.
constexpr uint32_t kTransmitSlots = 12;
constexpr uint32_t kPage = 256;
constexpr uint32_t kCrcPolynomial = 0x04C11DB7;

} // namespace

// Gives nullptr for an identifier outside the table, so a caller must check before printing the
// result.
const char* oid_name(NDIS_OID oid)
{
    for (const Named& n : kNames) {
        if (n.oid == oid) {
            return n.name;
        }
    }
    return nullptr;
}

const std::vector<NDIS_OID>& announced_oids()
{
    static const std::vector<NDIS_OID> list = [] {
        std::vector<NDIS_OID> l;
        for (const Named& n : kNames) {
            l.push_back(n.oid);
        }
        return l;
    }();
    return list;
}

// These three must have no case in expected_answer, whose empty default is what marks them as
// refused; the two functions have to change together.
bool announced_but_refused(NDIS_OID oid)
{
    return oid == OID_GEN_CURRENT_PACKET_FILTER || oid == OID_GEN_PROTOCOL_OPTIONS || oid == OID_802_3_MULTICAST_LIST;
}

const std::vector<NDIS_OID>& unknown_oids()
{
    static const std::vector<NDIS_OID> list = {
        0x00000000, 0xFFFFFFFF, 0x00010100, 0x00010114, 0x00010115, 0x00010116, 0x00010117, 0x00010118,
        0x00010119, 0x0001011A, 0x00010201, 0x00020100, 0x00020106, 0x00020201, 0x00020205, 0x01010100,
        0x01010105, 0x01010106, 0x01020100, 0x01020104, 0x01020105, 0x01020106, 0x02010101, 0xFF010101,
        0x00010213, 0x80010101,
    };
    return list;
}

// An empty vector stands for a refusal, not for an answer of no bytes. The size matters as much as
// the value, since callers derive their short and long buffer lengths from it.
std::vector<uint8_t> expected_answer(NDIS_OID oid, const AdapterFacts& f)
{
    switch (oid) {
    case OID_GEN_SUPPORTED_LIST: {
        std::vector<uint8_t> all;
        for (NDIS_OID o : announced_oids()) {
            std::vector<uint8_t> e = le32(o);
            all.insert(all.end(), e.begin(), e.end());
        }
        return all;
    }
    case OID_GEN_HARDWARE_STATUS: return le32(0);
    case OID_GEN_MEDIA_SUPPORTED: return le32(0);
    case OID_GEN_MEDIA_IN_USE: return le32(0);
    case OID_GEN_MAXIMUM_LOOKAHEAD: return le32(238);
    case OID_GEN_MAXIMUM_FRAME_SIZE: return le32(1500);
    // NDIS counts link speed in units of 100 bit/s, so 100000 is 10 Mbit/s.
    case OID_GEN_LINK_SPEED: return le32(100000);
    case OID_GEN_TRANSMIT_BUFFER_SPACE: return le32(kTransmitSlots * kPage);
    // The ring the card really has: a figure fixed for one memory size would
    // be wrong on every card whose ring is larger.
    case OID_GEN_RECEIVE_BUFFER_SPACE: return le32(f.ring_pages * kPage);
    case OID_GEN_TRANSMIT_BLOCK_SIZE: return le32(kPage);
    case OID_GEN_RECEIVE_BLOCK_SIZE: return le32(kPage);
    case OID_GEN_VENDOR_ID: return {f.permanent[0], f.permanent[1], f.permanent[2], 0};
    case OID_GEN_VENDOR_DESCRIPTION:
        return std::vector<uint8_t>(kVendorDescription, kVendorDescription + sizeof kVendorDescription);
    case OID_GEN_CURRENT_LOOKAHEAD: return le32(f.lookahead);
    // Two bytes, not four: NDIS takes the version as a 16-bit number with the major part in the
    // high byte, so this reads 3.0.
    case OID_GEN_DRIVER_VERSION: return {0x00, 0x03};
    // The 1500 bytes of payload above plus the 14-byte Ethernet header.
    case OID_GEN_MAXIMUM_TOTAL_SIZE: return le32(1514);
    case OID_GEN_MAC_OPTIONS: return le32(15);
    case OID_GEN_XMIT_OK: return le32(f.xmit_ok);
    case OID_GEN_RCV_OK: return le32(f.rcv_ok);
    case OID_GEN_XMIT_ERROR: return le32(0);
    case OID_GEN_RCV_ERROR: return le32(0);
    case OID_GEN_RCV_NO_BUFFER: return le32(0);
    case OID_802_3_PERMANENT_ADDRESS: return {f.permanent.begin(), f.permanent.end()};
    case OID_802_3_CURRENT_ADDRESS: return {f.current.begin(), f.current.end()};
    case OID_802_3_MAXIMUM_LIST_SIZE: return le32(f.multicast_limit);
    case OID_802_3_RCV_ERROR_ALIGNMENT: return le32(0);
    // Asked after traffic in one direction at a time: no collision happened.
    case OID_802_3_XMIT_ONE_COLLISION: return le32(0);
    case OID_802_3_XMIT_MORE_COLLISIONS: return le32(0);
    default: return {};
    }
}

// The CRC register kept most significant bit first, from all ones, each
// byte taken least significant bit first, with no final complement.
std::pair<unsigned, uint8_t> hash_position(const Mac& address)
{
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : address) {
        for (int bit = 0; bit < 8; bit++) {
            // The polynomial is applied when the register's top bit and the incoming data bit
            // differ, so the data enters at the top and needs no trailing zero bits.
            bool carry = ((crc >> 31) & 1) != ((byte >> bit) & 1);
            crc <<= 1;
            if (carry) {
                crc ^= kCrcPolynomial;
            }
        }
    }
    // The top six bits choose one of 64 positions: the upper three the register, the lower three
    // the bit. A value of 43 gives register 5 and bit 3, mask 0x08.
    unsigned top = crc >> 26;
    return {top >> 3, uint8_t(1u << (top & 7))};
}

// All eight slots count, filled or not, as no length is passed. Eight zero addresses therefore set
// one bit, the position of the zero address, and not an empty hash.
std::array<uint8_t, 8> multicast_hash(const std::array<Mac, 8>& list)
{
    std::array<uint8_t, 8> hash{};
    for (const Mac& m : list) {
        auto [index, mask] = hash_position(m);
        hash[index] |= mask;
    }
    return hash;
}

} // namespace vornix::conform
