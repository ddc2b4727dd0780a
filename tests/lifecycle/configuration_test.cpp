// The initialize handler: medium, keywords, defaults, checks and POS
// decoding, and what reaches the record or the error log.
#include <optional>
#include <string>
#include <vector>

#include "tests/lifecycle/lifecycle_machine.h"

namespace vornix::test {
namespace {

// The configuration fields of the record after a successful initialization.
struct Fields {
    UINT io = 0x300;
    UCHAR irq = 3;
    // The option byte follows the port base: 0x300 gives 0x20, 0x320 gives 0x21, 0x340 gives 0x22
    // and 0x360 gives 0x23, one step for each 32 ports. The cases decoded from POS expect 0
    // instead.
    UCHAR option = 0x20;
    UCHAR bus = 0;
    UINT card_type = 0;
    UINT multicast = 8;
    UINT window_address = 0;
    UINT window_size = 0;
    bool presence_checked = true;  // CardCheckParameters ran (its first write is IMR)
};

// One row of the table. The two function pointers keep apart what is fitted and what the driver is
// told, so a row can make them agree or differ. Trailing members may be left out: a row without an
// error is a success, and its Fields name just the values that differ from the defaults.
struct ConfigCase {
    const char* name;
    void (*board)(machine::AdapterSpec&);
    void (*keywords)(ndis::ConfigStore&);
    std::optional<ULONG> error;  // the value logged with a configuration error
    Fields fields = {};
    std::optional<board::MacAddress> station = {};  // else the PROM's address
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure message in place of the raw bytes of the struct.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

void IsaAt(machine::AdapterSpec& s, uint32_t io, unsigned irq)
{
    s.board.io_base = io;
    s.irq = irq;
}
// io and irq are where the driver is expected to find the board after decoding, so they must agree
// with id and pos1. The same byte 0x4B means port 0x320 under id 0x67B0 but 0xB0B0 under 0x7154,
// with interrupt 5 both times: the id chooses how the port is decoded.
void Mca(machine::AdapterSpec& s, uint32_t io, unsigned irq, uint16_t id, uint8_t pos1)
{
    s.board.form = board::BoardForm::MicroChannel;
    s.board.pos_adapter_id = id;
    // Only the first POS data byte varies between the cases; the other three stay zero.
    s.board.pos_data = {pos1, 0, 0, 0};
    IsaAt(s, io, irq);
}

// Must match the NetworkAddress string of the six-byte case. The first octet, 0x02, has the
// locally administered bit set and the group bit clear, so it is a valid individual address.
constexpr board::MacAddress kConfigured{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};

// LifecycleMachine already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class Configuration : public LifecycleMachine, public ::testing::WithParamInterface<ConfigCase> {};

// Each case fits a board, sets keywords, runs the initialize handler once and then takes one of
// two branches: a refusal must leave no trace but a single log entry, and a success must show the
// same values in the record, in the wrapper's books and in the controller.
TEST_P(Configuration, ReachesTheRecordOrTheErrorLog)
{
    const ConfigCase& c = GetParam();
    machine::AdapterSpec fitted;
    // The board function must run before add(), which maps the probe at the io_base it finds in
    // the specification.
    c.board(fitted);
    size_t i = add(fitted);
    // The configuration belongs to the adapter that add() created, and the handler reads it during
    // initialize, so the keywords can only be set between the two.
    c.keywords(m_.adapter(i).config());
    // -1 stands for no write yet, as no port offset is negative. The callback stores the first
    // offset and ignores later ones, which tells afterwards which step of the initialization
    // reached the card first.
    int first_write = -1;
    probe(i).on_write = [&](uint32_t offset, uint8_t) {
        if (first_write < 0) {
            first_write = static_cast<int>(offset);
        }
    };

    NDIS_STATUS status = m_.initialize(i);

    if (c.error) {
        EXPECT_EQ(status, NDIS_STATUS_FAILURE);
        // This has to be an ASSERT: the next lines index entry 0, which an empty log does not
        // have.
        ASSERT_EQ(log(i).size(), 1u) << log(i).format();
        EXPECT_EQ(log(i).entries()[0].code, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION);
        // The entry carries exactly one value, the offending setting as the driver held it.
        // Interrupt 0x80, for example, is kept in a signed byte as -128 and is logged as
        // 0xFFFFFF80.
        EXPECT_EQ(log(i).entries()[0].values, std::vector<ULONG>{*c.error});
        EXPECT_EQ(probe(i).total(), 0u) << "a refused configuration touches no port";
        EXPECT_FALSE(m_.adapter(i).attributes().set);
        expect_nothing_held(i);
        // The record allocated for the adapter must have been freed again on the way out.
        EXPECT_EQ(live_blocks(), 0u);
    } else {
        // Stops the case here on a failure, since the checks below dereference the record, which
        // is there only for a running adapter.
        ASSERT_EQ(status, NDIS_STATUS_SUCCESS) << log(i).format() << m_.problems();
        const Fields& f = c.fields;
        PADAPTER r = record(i);
        // The whole configured value is kept: 0x10340 passes because its low 16 bits are 0x340,
        // yet the record and the port claim both hold 0x10340.
        EXPECT_EQ(r->IoPortBase, f.io);
        EXPECT_EQ(r->InterruptLevel, f.irq);
        EXPECT_EQ(r->ConfigOptionValue, f.option);
        EXPECT_EQ(r->BusType, f.bus);
        EXPECT_EQ(r->CardType, f.card_type);
        EXPECT_EQ(r->MulticastListLimit, f.multicast);
        EXPECT_EQ(r->AttributeWindowAddress, f.window_address);
        EXPECT_EQ(r->AttributeWindowSize, f.window_size);
        // Card types 1 and 2 skip the presence check, so their first write is to the command
        // register; card type 0 begins with the interrupt mask register.
        EXPECT_EQ(first_write, f.presence_checked ? NIC_IMR : NIC_CR);

        ndis::MiniportAdapter& a = m_.adapter(i);
        auto ports = m_.wrapper().ports().held_by(&a);
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].first, f.io);
        // The claim runs from the base to base + 31, such as 0x300 to 0x31F, and so ends just
        // below the next selectable base.
        EXPECT_EQ(ports[0].count, 32u);
        EXPECT_EQ(m_.wrapper().interrupts().line_of(a), std::optional<unsigned>(f.irq));
        EXPECT_EQ(a.attributes().interface_type, f.bus);

        // A case without a station address expects the board's own. This covers the NetworkAddress
        // of five bytes, which is ignored without an error.
        board::MacAddress station = c.station.value_or(m_.board(i).config().station_address);
        EXPECT_TRUE(std::equal(station.begin(), station.end(), r->StationAddress));
        // The address must also have reached the controller's physical address registers, as these
        // decide which directed frames it accepts.
        EXPECT_TRUE(std::equal(station.begin(), station.end(), m_.board(i).registers().par.begin()));
        // The permanent address comes from the PROM even when a NetworkAddress replaces the
        // station address, so the two differ in the six-byte case.
        const board::MacAddress& prom = m_.board(i).config().station_address;
        EXPECT_TRUE(std::equal(prom.begin(), prom.end(), r->PermanentAddress));
        EXPECT_TRUE(log(i).empty()) << log(i).format();
    }
    EXPECT_EQ(m_.problems(), "");
}

// Interrupts 2 and 15 are accepted while 1 and 16 are refused, which pins both ends of the range.
// The low byte alone counts: 0x103 is taken as 3. In the 0x310 case a board really is fitted at
// that base, so the refusal comes from the value and not from a card that was not found.
INSTANTIATE_TEST_SUITE_P(
    Keywords, Configuration,
    ::testing::Values(
        ConfigCase{"Defaults", [](auto& s) { IsaAt(s, 0x300, 3); }, [](auto&) {}, {}},
        ConfigCase{"IoBase320", [](auto& s) { IsaAt(s, 0x320, 3); }, [](auto& k) { k.set_hex("IoBaseAddress", 0x320); },
                   {}, {.io = 0x320, .option = 0x21}},
        ConfigCase{"IoBase360", [](auto& s) { IsaAt(s, 0x360, 3); }, [](auto& k) { k.set_hex("IoBaseAddress", 0x360); },
                   {}, {.io = 0x360, .option = 0x23}},
        // Only the low 16 bits are checked; the whole value is the base.
        ConfigCase{"IoBaseWithHighBits", [](auto& s) { IsaAt(s, 0x10340, 3); },
                   [](auto& k) { k.set_hex("IoBaseAddress", 0x10340); }, {}, {.io = 0x10340, .option = 0x22}},
        ConfigCase{"IoBase310Refused", [](auto& s) { IsaAt(s, 0x310, 3); },
                   [](auto& k) { k.set_hex("IoBaseAddress", 0x310); }, 0x310},
        ConfigCase{"Interrupt2", [](auto& s) { IsaAt(s, 0x300, 2); }, [](auto& k) { k.set_hex("InterruptNumber", 2); },
                   {}, {.irq = 2}},
        ConfigCase{"Interrupt15", [](auto& s) { IsaAt(s, 0x300, 15); },
                   [](auto& k) { k.set_hex("InterruptNumber", 15); }, {}, {.irq = 15}},
        ConfigCase{"InterruptTakesTheLowByte", [](auto& s) { IsaAt(s, 0x300, 3); },
                   [](auto& k) { k.set_hex("InterruptNumber", 0x103); }, {}, {.irq = 3}},
        ConfigCase{"Interrupt1Refused", [](auto& s) { IsaAt(s, 0x300, 3); },
                   [](auto& k) { k.set_hex("InterruptNumber", 1); }, 1},
        ConfigCase{"Interrupt16Refused", [](auto& s) { IsaAt(s, 0x300, 3); },
                   [](auto& k) { k.set_hex("InterruptNumber", 16); }, 16},
        ConfigCase{"InterruptLoggedSignWidened", [](auto& s) { IsaAt(s, 0x300, 3); },
                   [](auto& k) { k.set_hex("InterruptNumber", 0x80); }, 0xFFFFFF80},
        ConfigCase{"MulticastListOf4", [](auto& s) { IsaAt(s, 0x300, 3); },
                   [](auto& k) { k.set_integer("MaximumMulticastList", 4); }, {}, {.multicast = 4}},
        // The record holds eight addresses: no larger list is ever offered.
        ConfigCase{"MulticastListAbove8", [](auto& s) { IsaAt(s, 0x300, 3); },
                   [](auto& k) { k.set_integer("MaximumMulticastList", 20); }, {}, {.multicast = 8}},
        ConfigCase{"BusTypeIsa", [](auto& s) { IsaAt(s, 0x300, 3); }, [](auto& k) { k.set_hex("BusType", 1); }, {},
                   {.bus = 1}},
        ConfigCase{"PcCardDefaultWindow", [](auto& s) { s.board.form = board::BoardForm::PcCard; },
                   [](auto& k) { k.set_hex("CardType", 1); }, {},
                   {.card_type = 1, .window_address = 0xD4000, .window_size = 0x1000, .presence_checked = false}},
        ConfigCase{"PcCardConfiguredWindow",
                   [](auto& s) {
                       // The board's attribute window has to lie where the keywords below place
                       // it, so address and size are the same in both lambdas. The default-window
                       // case sets neither and expects 0xD4000 and 0x1000.
                       s.board.form = board::BoardForm::PcCard;
                       s.board.attribute_window = 0xD8000;
                       s.board.attribute_size = 0x2000;
                   },
                   [](auto& k) {
                       k.set_hex("CardType", 1);
                       k.set_hex("PCCARDAttributeMemoryAddress", 0xD8000);
                       k.set_hex("PCCARDAttributeMemorySize", 0x2000);
                   },
                   {},
                   {.card_type = 1, .window_address = 0xD8000, .window_size = 0x2000, .presence_checked = false}},
        // Not a PC Card: no window read, yet no presence check either.
        ConfigCase{"CardType2", [](auto& s) { IsaAt(s, 0x300, 3); },
                   [](auto& k) {
                       // The window address is set here to show that it has no effect: the
                       // expected window stays 0, because the window keywords count for card type
                       // 1 alone.
                       k.set_hex("CardType", 2);
                       k.set_hex("PCCARDAttributeMemoryAddress", 0xD8000);
                   },
                   {}, {.card_type = 2, .presence_checked = false}},
        ConfigCase{"MicroChannel67B0", [](auto& s) { Mca(s, 0x320, 5, 0x67B0, 0x4B); },
                   [](auto& k) { k.set_hex("BusType", 3); }, {}, {.io = 0x320, .irq = 5, .option = 0, .bus = 3}},
        ConfigCase{"MicroChannel7154", [](auto& s) { Mca(s, 0xB0B0, 5, 0x7154, 0x4B); },
                   [](auto& k) { k.set_hex("BusType", 3); }, {}, {.io = 0xB0B0, .irq = 5, .option = 0, .bus = 3}},
        // Bit 7 of PosData1 is ignored.
        ConfigCase{"MicroChannel7154HighBits", [](auto& s) { Mca(s, 0xA0A0, 9, 0x7154, 0xE9); },
                   [](auto& k) { k.set_hex("BusType", 3); }, {}, {.io = 0xA0A0, .irq = 9, .option = 0, .bus = 3}},
        // Decoded from POS: the ISA and window keywords are never read.
        ConfigCase{"MicroChannelWithPcCardType", [](auto& s) { Mca(s, 0x320, 5, 0x67B0, 0x4B); },
                   [](auto& k) {
                       k.set_hex("BusType", 3);
                       k.set_hex("CardType", 1);
                       // 0x310 is a base the driver refuses when it reads this keyword, so a
                       // successful start at 0x320 proves that it was not read.
                       k.set_hex("IoBaseAddress", 0x310);
                       k.set_hex("PCCARDAttributeMemoryAddress", 0xD8000);
                   },
                   {}, {.io = 0x320, .irq = 5, .option = 0, .bus = 3, .card_type = 1, .presence_checked = false}},
        ConfigCase{"MicroChannelOtherAdapterReadsTheIsaKeywords", [](auto& s) { Mca(s, 0x340, 3, 0x1234, 0x4B); },
                   [](auto& k) {
                       // Id 0x1234 is not decoded from POS, so the base comes from IoBaseAddress
                       // and the option byte is 0x22 as on an ISA board, while the record keeps
                       // bus type 3.
                       k.set_hex("BusType", 3);
                       k.set_hex("IoBaseAddress", 0x340);
                   },
                   {}, {.io = 0x340, .option = 0x22, .bus = 3}},
        ConfigCase{"MicroChannelWithoutPosData", [](auto& s) { IsaAt(s, 0x300, 3); },
                   [](auto& k) { k.set_hex("BusType", 3); }, 0xC0001391},
        ConfigCase{"NetworkAddressOfSixBytes", [](auto& s) { IsaAt(s, 0x300, 3); },
                   [](auto& k) { k.set_string("NetworkAddress", "02-00-5E-10-20-30"); }, {}, {}, kConfigured},
        ConfigCase{"NetworkAddressOfFiveBytesIgnored", [](auto& s) { IsaAt(s, 0x300, 3); },
                   [](auto& k) { k.set_string("NetworkAddress", "02-00-5E-10-20"); }, {}, {}}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// ---- Medium ------------------------------------------------------------------------------

struct MediumCase {
    const char* name;
    std::vector<NDIS_MEDIUM> media;
    NDIS_STATUS status;
    // Zero-based index into media, or kNoMediumSelected when the handler refuses.
    UINT selected;
};

void PrintTo(const MediumCase& c, std::ostream* os) { *os << c.name; }

class Medium : public LifecycleMachine, public ::testing::WithParamInterface<MediumCase> {};

TEST_P(Medium, IsTheFirst8023Entry)
{
    const MediumCase& c = GetParam();
    machine::AdapterSpec fitted;
    fitted.setup.media = c.media;
    size_t i = add(fitted);

    EXPECT_EQ(m_.initialize(i), c.status);

    EXPECT_EQ(m_.adapter(i).selected_medium(), c.selected);
    if (c.status != NDIS_STATUS_SUCCESS) {
        // Counts every allocation made, not the blocks still live, so a record allocated and freed
        // again would fail here too.
        EXPECT_EQ(m_.wrapper().memory().allocations(), 0u) << "refused before the allocation";
        EXPECT_EQ(probe(i).total(), 0u);
        // A medium mismatch is reported through the status alone and leaves no entry in the error
        // log.
        EXPECT_TRUE(log(i).empty());
    }
    EXPECT_EQ(m_.problems(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Arrays, Medium,
    ::testing::Values(MediumCase{"TokenRingThenEthernet", {NdisMedium802_5, NdisMedium802_3}, NDIS_STATUS_SUCCESS, 1},
                      MediumCase{"EthernetTwice", {NdisMediumFddi, NdisMedium802_3, NdisMedium802_3},
                                 NDIS_STATUS_SUCCESS, 1},
                      MediumCase{"NoEthernet", {NdisMedium802_5, NdisMediumFddi}, NDIS_STATUS_UNSUPPORTED_MEDIA,
                                 ndis::kNoMediumSelected},
                      MediumCase{"Empty", {}, NDIS_STATUS_UNSUPPORTED_MEDIA, ndis::kNoMediumSelected}),
    [](const ::testing::TestParamInfo<MediumCase>& info) { return std::string(info.param.name); });

// ---- Processors ----------------------------------------------------------------------------

using Processors = LifecycleMachine;

// Both adapters have settings that are accepted on their own, and HaltOneOfThree runs three
// adapters without setting a processor count, so the refusal here comes from the count of two.
TEST_F(Processors, OnTwoASecondAdapterIsRefusedAndTheFirstUntouched)
{
    m_.wrapper().set_processor_count(2);
    size_t first = add_isa(0x300, 3);
    size_t second = add_isa(0x320, 4);
    ASSERT_EQ(m_.initialize(first), NDIS_STATUS_SUCCESS);
    // Baseline for the comparison below: refusing the second adapter must not add a single access
    // to the first card.
    size_t first_accesses = probe(first).total();

    EXPECT_EQ(m_.initialize(second), NDIS_STATUS_FAILURE);

    ASSERT_EQ(log(second).size(), 1u);
    EXPECT_EQ(log(second).entries()[0].code, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION);
    EXPECT_EQ(log(second).entries()[0].values, std::vector<ULONG>{0xC0001391});
    EXPECT_EQ(probe(second).total(), 0u);
    expect_nothing_held(second);
    EXPECT_EQ(adapter_list(), std::vector<PADAPTER>{record(first)});
    EXPECT_EQ(probe(first).total(), first_accesses) << "the first adapter's card was not touched";
    // Out of loopback means that the first adapter is still on the wire.
    EXPECT_FALSE(m_.board(first).loopback());
    // The one block left is the first adapter's record; the second's was freed.
    EXPECT_EQ(live_blocks(), 1u);
    EXPECT_EQ(m_.problems(), "");
}

} // namespace
} // namespace vornix::test
