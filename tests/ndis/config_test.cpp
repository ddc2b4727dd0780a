// The configuration store as the driver reads it: counted UTF-16 keywords
// looked up case-insensitively, typed values, the network address, the POS
// data, and the bookkeeping of open configurations.
#include <cstring>
#include <optional>

#include "fake_miniport.h"

namespace {

using namespace vornix::ndis;

// Makes the configuration calls a miniport would make against one adapter whose store the
// constructor fills with typed numbers and strings. The helpers wrap the C entry points: open()
// yields a handle, read() looks up a counted keyword through it, and network_address() makes a
// whole store, open, read and close trip. The tests compare statuses, reported types and values,
// then the wrapper's record of faults. A handle from open() belongs to the test, which gives it
// back with NdisCloseConfiguration once it is done with the parameters read through it.
class Config : public fake::Fixture {
protected:
    Config() : adapter(wrapper.add_adapter(fake::setup("fake0")))
    {
        // The mix is chosen for the parsing cases: two values carry their own type, while the
        // strings differ in the bases they parse in. "0A" is a number only in hexadecimal, "12" in
        // both bases, and "Vornix" in neither.
        adapter.config().set_hex("IoBaseAddress", 0x300);
        adapter.config().set_integer("MaximumMulticastList", 8);
        adapter.config().set_string("InterruptNumber", "0A");
        adapter.config().set_string("Count", "12");
        adapter.config().set_string("Title", "Vornix");
    }

    NDIS_HANDLE open()
    {
        // Starts as a failure, so an open that left the status untouched would not pass for a
        // success.
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        NDIS_HANDLE h = nullptr;
        NdisOpenConfiguration(&status, &h, adapter.configuration_context());
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        return h;
    }

    // Reads with a keyword of exactly `length` characters of `text`.
    NDIS_STATUS read(NDIS_HANDLE h, std::u16string text, size_t length, NDIS_PARAMETER_TYPE type,
                     PNDIS_CONFIGURATION_PARAMETER* p)
    {
        keyword_storage = std::move(text);
        // Both lengths count bytes, hence the doubling. IoBaseAddressXYZ read with a length of 13
        // gives Length 26 and MaximumLength 32, and only the first 26 bytes name the keyword.
        NDIS_STRING keyword{static_cast<USHORT>(length * 2), static_cast<USHORT>(keyword_storage.size() * 2),
                            keyword_storage.data()};
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;
        NdisReadConfiguration(&status, p, h, &keyword, type);
        return status;
    }

    // Null text: no NetworkAddress keyword at all.
    std::optional<std::vector<uint8_t>> network_address(const char* text)
    {
        // The store outlives this call, so a value left by an earlier call has to be erased to get
        // the case without a keyword.
        if (text == nullptr) {
            adapter.config().erase("NetworkAddress");
        } else {
            // Stored in lower case on purpose: the successful reads then also depend on a lookup
            // that ignores case.
            adapter.config().set_string("networkaddress", text);
        }
        NDIS_HANDLE h = open();
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        PVOID address = nullptr;
        UINT length = 0;
        NdisReadNetworkAddress(&status, &address, &length, h);
        std::optional<std::vector<uint8_t>> out;
        // The bytes are copied before the close, because the returned address is good only while
        // the configuration is open.
        if (status == NDIS_STATUS_SUCCESS) {
            const auto* b = static_cast<const uint8_t*>(address);
            out = std::vector<uint8_t>(b, b + length);
        }
        NdisCloseConfiguration(h);
        return out;
    }

    MiniportAdapter& adapter;
    std::u16string keyword_storage;
};

// One row of the lookup table. Rows that expect a failure leave reported and value blank, since
// those two are compared only after a success.
struct ReadCase {
    std::u16string keyword;
    size_t length;  // characters of the keyword the NDIS_STRING counts
    NDIS_PARAMETER_TYPE asked;
    NDIS_STATUS status;
    NDIS_PARAMETER_TYPE reported;
    ULONG value;
};

TEST_F(Config, KeywordsMatchAsTheRegistryDoes)
{
    // A typed value keeps its own type: IoBaseAddress asked for as a decimal integer still reports
    // hexadecimal. A string takes the type asked for, so Count gives 12 or 0x12, which is 18. With
    // a length of 12 the keyword is IoBaseAddres, and a mere prefix does not match.
    const ReadCase cases[] = {
        {u"IoBaseAddress", 13, NdisParameterHexInteger, NDIS_STATUS_SUCCESS, NdisParameterHexInteger, 0x300},
        {u"IOBASEADDRESS", 13, NdisParameterHexInteger, NDIS_STATUS_SUCCESS, NdisParameterHexInteger, 0x300},
        {u"iobaseaddress", 13, NdisParameterInteger, NDIS_STATUS_SUCCESS, NdisParameterHexInteger, 0x300},
        // Counted, not terminated: the characters past Length do not take part.
        {u"IoBaseAddressXYZ", 13, NdisParameterHexInteger, NDIS_STATUS_SUCCESS, NdisParameterHexInteger, 0x300},
        {u"IoBaseAddress", 12, NdisParameterHexInteger, NDIS_STATUS_FAILURE, {}, 0},
        {u"MaximumMulticastList", 20, NdisParameterInteger, NDIS_STATUS_SUCCESS, NdisParameterInteger, 8},
        // A string value is parsed in the base asked for.
        {u"InterruptNumber", 15, NdisParameterHexInteger, NDIS_STATUS_SUCCESS, NdisParameterHexInteger, 10},
        {u"InterruptNumber", 15, NdisParameterInteger, NDIS_STATUS_FAILURE, {}, 0},
        {u"Count", 5, NdisParameterInteger, NDIS_STATUS_SUCCESS, NdisParameterInteger, 12},
        {u"Count", 5, NdisParameterHexInteger, NDIS_STATUS_SUCCESS, NdisParameterHexInteger, 0x12},
        {u"Title", 5, NdisParameterHexInteger, NDIS_STATUS_FAILURE, {}, 0},
        {u"CardType", 8, NdisParameterHexInteger, NDIS_STATUS_FAILURE, {}, 0},
    };
    NDIS_HANDLE h = open();
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(std::string(c.keyword.begin(), c.keyword.begin() + static_cast<long>(c.length)));
        PNDIS_CONFIGURATION_PARAMETER p = nullptr;
        // Must be the fatal form: with a wrong status the test ends here, before p could be
        // followed while still null.
        ASSERT_EQ(read(h, c.keyword, c.length, c.asked, &p), c.status);
        if (c.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(p->ParameterType, c.reported);
            EXPECT_EQ(p->ParameterData.IntegerData, c.value);
        }
    }
    NdisCloseConfiguration(h);
    // A lookup that fails is an ordinary answer to the driver, so the four failing rows leave no
    // fault behind.
    EXPECT_TRUE(wrapper.faults().empty()) << wrapper.faults().format();
}

// Holds three results at once and looks at them only after the last read, so a store that reused
// one parameter block for every read would be caught.
TEST_F(Config, ParametersStayValidUntilTheClose)
{
    NDIS_HANDLE h = open();
    PNDIS_CONFIGURATION_PARAMETER base = nullptr;
    PNDIS_CONFIGURATION_PARAMETER title = nullptr;
    PNDIS_CONFIGURATION_PARAMETER count = nullptr;
    ASSERT_EQ(read(h, u"IoBaseAddress", 13, NdisParameterHexInteger, &base), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(read(h, u"Title", 5, NdisParameterString, &title), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(read(h, u"Count", 5, NdisParameterInteger, &count), NDIS_STATUS_SUCCESS);

    EXPECT_EQ(base->ParameterData.IntegerData, 0x300u);
    EXPECT_EQ(count->ParameterData.IntegerData, 12u);
    ASSERT_EQ(title->ParameterType, NdisParameterString);
    const NDIS_STRING& s = title->ParameterData.StringData;
    // Length is in bytes and the text is taken by count, not up to a terminator: 12 bytes make the
    // six characters of Vornix.
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"Vornix");
    NdisCloseConfiguration(h);
}

TEST_F(Config, OpensAndClosesAreTracked)
{
    NDIS_HANDLE h = open();
    NdisCloseConfiguration(h);
    EXPECT_TRUE(wrapper.faults().empty());

    // First of three misuses: closing a handle that was already closed. The read through the same
    // handle and the close of a pointer that was never a handle follow, and each adds one
    // BadConfigurationHandle.
    NdisCloseConfiguration(h);
    PNDIS_CONFIGURATION_PARAMETER p = nullptr;
    EXPECT_EQ(read(h, u"Count", 5, NdisParameterInteger, &p), NDIS_STATUS_FAILURE);
    NdisCloseConfiguration(reinterpret_cast<NDIS_HANDLE>(&p));
    EXPECT_EQ(wrapper.faults().count(Finding::BadConfigurationHandle), 3u) << wrapper.faults().format();

    // Makes the next open fail with this status. The status variable is preset to success, so the
    // expected value must have been written by the call.
    wrapper.fault_plan().open_configuration = NDIS_STATUS_RESOURCES;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    NdisOpenConfiguration(&status, &h, adapter.configuration_context());
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    // Only the very first open counts; neither the refused open nor the misused handles change the
    // number.
    EXPECT_EQ(wrapper.configuration().opens(), 1u);
}

TEST_F(Config, InitializeThatLeavesItsConfigurationOpenIsReported)
{
    // The constructor only added the adapter, so the driver has to be loaded here before
    // initialize() can run its handler.
    wrapper.load_driver(fake::DriverEntry);
    miniport.on_initialize = [](NDIS_HANDLE context) {
        NDIS_STATUS status;
        NDIS_HANDLE h;
        // The handle goes out of scope unclosed, which is the leak the wrapper has to notice once
        // the handler returns.
        NdisOpenConfiguration(&status, &h, context);
    };
    // The leak is reported but does not turn the initialization into a failure, and afterwards the
    // wrapper no longer counts the configuration as open.
    EXPECT_EQ(wrapper.initialize(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wrapper.faults().count(Finding::UnclosedConfiguration), 1u);
    EXPECT_EQ(wrapper.configuration().still_open(adapter.config()), 0u);
}

TEST_F(Config, NetworkAddressGivesHoweverManyBytesItHolds)
{
    using Bytes = std::vector<uint8_t>;
    // Dashes, colons or no separators at all are accepted, in either letter case. Five bytes come
    // back as five, so checking for a full address length is left to the caller.
    EXPECT_EQ(network_address("02-00-4C-4F-4F-50"), (Bytes{0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50}));
    EXPECT_EQ(network_address("02:00:4c:4f:4f"), (Bytes{0x02, 0x00, 0x4C, 0x4F, 0x4F}));
    EXPECT_EQ(network_address("02004C4F4F50"), (Bytes{0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50}));
    // A separator may stand only between whole bytes: it may not split one, as in 0-2, nor come
    // first, as in -02. A lone digit at the end or a character outside hexadecimal also fails the
    // whole read instead of giving the bytes before it.
    EXPECT_EQ(network_address("0-2"), std::nullopt);
    EXPECT_EQ(network_address("02-0"), std::nullopt);
    EXPECT_EQ(network_address("-02"), std::nullopt);
    EXPECT_EQ(network_address("0G"), std::nullopt);
    EXPECT_EQ(network_address(""), std::nullopt);
    EXPECT_EQ(network_address(nullptr), std::nullopt);
    EXPECT_TRUE(wrapper.faults().empty()) << wrapper.faults().format();
}

TEST_F(Config, PosDataComesFromTheAdaptersIdentity)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    UINT channel = 0;
    NDIS_MCA_POS_DATA pos{};
    NdisReadMcaPosInformation(&status, adapter.configuration_context(), &channel, &pos);
    // No identity has been given to the adapter yet, and the read says so with a failure.
    EXPECT_EQ(status, NDIS_STATUS_FAILURE);

    // The adapter id, the four POS bytes and the channel, in that order. PosData1 is the first of
    // the four, 0x4B, and PosData4 the last, 3.
    adapter.pos() = PosIdentity{0x67B0, {0x4B, 1, 2, 3}, 4};
    NdisReadMcaPosInformation(&status, adapter.configuration_context(), &channel, &pos);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(pos.AdapterId, 0x67B0);
    EXPECT_EQ(pos.PosData1, 0x4B);
    EXPECT_EQ(pos.PosData4, 3);
    EXPECT_EQ(channel, 4u);

    // This call takes no adapter or context, so its answer comes from the wrapper as a whole: one
    // processor until a test sets another count.
    EXPECT_EQ(NdisSystemProcessorCount(), 1);
    wrapper.set_processor_count(2);
    EXPECT_EQ(NdisSystemProcessorCount(), 2);
}

} // namespace
