// The watch for another station using this one's address: which frames
// from outside are a sign of it, and that the first sign is the one kept.
#include <gtest/gtest.h>

#include <vector>

#include "host/net/address_conflict.h"

namespace vornix::net {
namespace {

using Station = AddressConflictWatch::Station;
using Ip4 = AddressConflictWatch::Ip4;
using Kind = AddressConflictWatch::Conflict::Kind;

// The leading 0x02 marks a locally administered address, and the last four bytes repeat the
// station's IPv4 address.
const Station kOurs{0x02, 0x00, 10, 98, 0, 1};
const Station kOther{0x02, 0x00, 10, 98, 0, 7};
const Ip4 kOurIp{10, 98, 0, 1};
const Ip4 kOtherIp{10, 98, 0, 7};

// Builds a broadcast ARP frame, padded to 60 bytes. Only the low byte of the operation is written;
// the cases use 1 for a request and 2 for a reply. The sender's station address starts at byte 22,
// its IP address at byte 28 and the target's at byte 38.
std::vector<uint8_t> arp(const Station& source, uint16_t operation, const Station& sender, const Ip4& sender_ip,
                         const Ip4& target_ip)
{
    std::vector<uint8_t> f(6, 0xFF);
    f.insert(f.end(), source.begin(), source.end());
    f.insert(f.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, uint8_t(operation)});
    f.insert(f.end(), sender.begin(), sender.end());
    f.insert(f.end(), sender_ip.begin(), sender_ip.end());
    f.insert(f.end(), 6, 0x00);
    f.insert(f.end(), target_ip.begin(), target_ip.end());
    f.resize(60, 0);
    return f;
}

std::vector<uint8_t> ipv4_from(const Station& source)
{
    std::vector<uint8_t> f(kOther.begin(), kOther.end());
    f.insert(f.end(), source.begin(), source.end());
    f.insert(f.end(), {0x08, 0x00});
    f.resize(60, 0x45);
    return f;
}

// Cutting an ARP frame to 30 bytes leaves only the first two bytes of the sender's IP address, so
// a claim can no longer be read from it.
std::vector<uint8_t> cut(std::vector<uint8_t> frame, size_t size)
{
    frame.resize(size);
    return frame;
}

TEST(AddressConflictWatch, OwnStationAddressOrAnArpClaimIsASign)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        std::optional<Kind> sign;
        // Compared only when a sign is expected; the other rows leave it empty.
        Station from{};
    };
    const Case cases[] = {
        {"a frame from our station address", ipv4_from(kOurs), Kind::OwnStationAddress, kOurs},
        {"an ARP reply for our address from another station", arp(kOther, 2, kOther, kOurIp, kOtherIp),
         Kind::ArpClaim, kOther},
        {"a gratuitous ARP for our address", arp(kOther, 1, kOther, kOurIp, kOurIp), Kind::ArpClaim, kOther},
        {"another station's own traffic", ipv4_from(kOther), std::nullopt},
        {"an ARP request asking for our address", arp(kOther, 1, kOther, kOtherIp, kOurIp), std::nullopt},
        {"an ARP probe (sender 0.0.0.0)", arp(kOther, 1, kOther, {0, 0, 0, 0}, kOurIp), std::nullopt},
        {"an ARP packet cut short", cut(arp(kOther, 2, kOther, kOurIp, kOtherIp), 30), std::nullopt},
    };
    for (const Case& c : cases) {
        // A watch keeps its first sign, so each row needs a new one.
        AddressConflictWatch watch(kOurs, kOurIp);
        watch.look(c.frame);
        // An ASSERT, because the checks below read through first(), which must not be empty there.
        ASSERT_EQ(watch.first().has_value(), c.sign.has_value()) << c.name;
        if (c.sign) {
            EXPECT_EQ(watch.first()->kind, *c.sign) << c.name;
            EXPECT_EQ(watch.first()->from, c.from) << c.name;
        }
    }
}

TEST(AddressConflictWatch, TheFirstSignIsKept)
{
    AddressConflictWatch watch(kOurs, kOurIp);
    watch.look(arp(kOther, 2, kOther, kOurIp, kOtherIp));
    // On its own this frame is a sign too, as the first case above shows. The kind staying
    // ArpClaim proves that a later sign does not replace the first.
    watch.look(ipv4_from(kOurs));
    ASSERT_TRUE(watch.first());
    EXPECT_EQ(watch.first()->kind, Kind::ArpClaim);
}

} // namespace
} // namespace vornix::net
