// The Ethernet filter: delivery by destination to each binding's filter,
// transfers during an indication, the union of filters and multicast lists
// pushed to the miniport, and requests.
#include <cstring>

#include "fake_miniport.h"

namespace {

using namespace vornix::ndis;

// Puts fake protocols on one running adapter and follows what passes between them and the
// miniport. Frames go up: indicate() runs the miniport's deferred handler, and the protocols
// record what their filters let through. Settings go down: the bindings' filters and multicast
// lists are merged, and miniport.sets logs, in order, what was pushed. Sends and transfers started
// from on_receive run inside the indication, which the dispatcher's nesting counts show. The
// protocols are locals of a test, so they close their bindings before the fixture and its wrapper
// are destroyed.
const MacAddress kOther{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
const MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The low bit of the first byte marks a group address; the station's 0x02 has it clear. Three
// groups are needed because the fake adapter's list holds kMaxList, which is 2, and one test has
// to exceed that.
const MacAddress kGroup1{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const MacAddress kGroup2{0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
const MacAddress kGroup3{0x01, 0x00, 0x5E, 0x00, 0x00, 0x03};

// Builds a frame whose bytes depend on their position, so a header or lookahead cut at the wrong
// offset would not compare equal. The length must be at least 6 to hold the destination.
std::vector<uint8_t> frame_to(const MacAddress& destination, size_t length = 100)
{
    std::vector<uint8_t> f(length);
    for (size_t i = 0; i < length; i++) {
        // Wraps at 256: byte 37 would be 259 and becomes 3. As 7 is odd, no value repeats within
        // 256 bytes.
        f[i] = static_cast<uint8_t>(i * 7);
    }
    std::memcpy(f.data(), destination.data(), 6);
    return f;
}

// Gives the value in the host's byte order, as it lies in a request buffer.
std::vector<uint8_t> bytes_of(ULONG v)
{
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Packs the addresses end to end with no count or padding, the layout of a multicast list request:
// two addresses make 12 bytes.
std::vector<uint8_t> bytes_of(std::initializer_list<MacAddress> list)
{
    std::vector<uint8_t> b;
    for (const MacAddress& m : list) {
        b.insert(b.end(), m.begin(), m.end());
    }
    return b;
}

// start() loads the driver and initializes the adapter, so a test begins with a miniport that is
// already running and only has to bind.
class Filter : public fake::Fixture {
protected:
    Filter() : adapter(start()) {}

    MiniportAdapter& adapter;
};

TEST_F(Filter, EachBindingGetsWhatItsFilterAccepts)
{
    struct Bound {
        const char* name;
        ULONG filter;
        std::vector<MacAddress> list;
    };
    // The last entry lists a group but has filter 0: a list on its own accepts nothing until the
    // multicast bit is set.
    const Bound bound[] = {
        {"directed", NDIS_PACKET_TYPE_DIRECTED, {}},
        {"broadcast", NDIS_PACKET_TYPE_BROADCAST, {}},
        {"multicast", NDIS_PACKET_TYPE_MULTICAST, {kGroup1}},
        {"all multicast", NDIS_PACKET_TYPE_ALL_MULTICAST, {}},
        {"promiscuous", NDIS_PACKET_TYPE_PROMISCUOUS, {}},
        {"nothing", 0, {kGroup1}},
    };
    // Held by pointer so that a protocol stays at its address while the vector grows; the wrapper
    // was given a reference to it when it was bound.
    std::vector<std::unique_ptr<fake::Protocol>> protocols;
    for (const Bound& b : bound) {
        protocols.push_back(std::make_unique<fake::Protocol>());
        Binding& binding = protocols.back()->bind(wrapper, adapter);
        ASSERT_EQ(binding.set_multicast_list(b.list), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(binding.set_packet_filter(b.filter), NDIS_STATUS_SUCCESS);
    }
    struct Delivery {
        const char* frame;
        MacAddress destination;
        std::vector<bool> reaches;  // in the order bound above
    };
    // Broadcast has the group bit set too, yet it does not reach the all multicast binding; only
    // the broadcast and promiscuous filters take it.
    const Delivery deliveries[] = {
        {"to the station", fake::kStation, {true, false, false, false, true, false}},
        {"to another station", kOther, {false, false, false, false, true, false}},
        {"broadcast", kBroadcast, {false, true, false, false, true, false}},
        {"listed group", kGroup1, {false, false, true, true, true, false}},
        {"unlisted group", kGroup2, {false, false, false, true, true, false}},
    };
    for (const Delivery& d : deliveries) {
        SCOPED_TRACE(d.frame);
        // The protocols live through all five deliveries, so each frame is judged by how much the
        // counts grow.
        std::vector<size_t> before;
        for (auto& p : protocols) {
            before.push_back(p->received.size());
        }
        indicate(frame_to(d.destination), 50);
        for (size_t i = 0; i < protocols.size(); i++) {
            EXPECT_EQ(protocols[i]->received.size() - before[i], d.reaches[i] ? 1u : 0u) << bound[i].name;
        }
    }
    // The end of an indication is told only to bindings that received something: the promiscuous
    // one took all five frames, the one with filter 0 took none.
    EXPECT_EQ(protocols[5]->receive_completes, 0);
    EXPECT_EQ(protocols[4]->receive_completes, 5);
}

TEST_F(Filter, IndicationCarriesHeaderLookaheadAndSize)
{
    fake::Protocol p;
    p.bind(wrapper, adapter).set_packet_filter(NDIS_PACKET_TYPE_DIRECTED);
    std::vector<uint8_t> frame = frame_to(fake::kStation, 100);

    indicate(frame, 40);

    ASSERT_EQ(p.received.size(), 1u);
    EXPECT_EQ(p.received[0].header, std::vector<uint8_t>(frame.begin(), frame.begin() + 14));
    EXPECT_EQ(p.received[0].lookahead, std::vector<uint8_t>(frame.begin() + 14, frame.begin() + 54));
    // The size covers everything after the 14-byte header, 100 - 14 = 86, and not just the 40
    // bytes of lookahead.
    EXPECT_EQ(p.received[0].packet_size, 86u);
    EXPECT_EQ(p.receive_completes, 1);
}

TEST_F(Filter, TransferReachesTheMiniportOnlyDuringAnIndication)
{
    fake::Protocol p;
    Binding& binding = p.bind(wrapper, adapter);
    binding.set_packet_filter(NDIS_PACKET_TYPE_DIRECTED);
    fake::PacketBuilder packets;
    std::vector<uint8_t> storage(64);
    // The lengths add up to the 64 bytes of storage, with an empty buffer in the middle of the
    // chain.
    PNDIS_PACKET target = packets.build(storage, {7, 0, 57});
    // Stands in for the copy: it moves no bytes, but checks that the packet and offset arrive
    // unchanged and reports the whole count as transferred.
    miniport.on_transfer = [&](PNDIS_PACKET packet, PUINT transferred, UINT offset, UINT count) {
        EXPECT_EQ(packet, target);
        EXPECT_EQ(offset, 3u);
        *transferred = count;
        return NDIS_STATUS_SUCCESS;
    };
    TransferResult during;
    // Runs while indicate() is still on the stack, so the result is filled in by the time that
    // call returns.
    p.on_receive = [&](Binding& b) { during = b.transfer_data(target, 3, 20); };

    indicate(frame_to(fake::kStation), 32);

    EXPECT_EQ(during.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(during.bytes, 20u);
    EXPECT_EQ(miniport.last_receive_context, &miniport);  // what the indication named
    EXPECT_EQ(wrapper.dispatcher().nested(Handler::HandleInterrupt, Handler::TransferData), 1u);

    // The indication is over, so there is no frame to copy from. The wrapper refuses by itself:
    // the handler's call count stays at 1 and the attempt is recorded as a fault.
    TransferResult after = binding.transfer_data(target, 0, 10);
    EXPECT_EQ(after.status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(wrapper.dispatcher().calls(Handler::TransferData), 1u);
    EXPECT_EQ(wrapper.faults().count(Finding::TransferOutsideIndication), 1u);
}

TEST_F(Filter, SendFromInsideAnIndicationRunsNested)
{
    fake::Protocol p;
    p.bind(wrapper, adapter).set_packet_filter(NDIS_PACKET_TYPE_BROADCAST);
    fake::PacketBuilder packets;
    std::vector<uint8_t> storage(60, 1);
    NDIS_STATUS sent = NDIS_STATUS_FAILURE;
    // The storage is declared outside the lambda because the packet's buffers refer to it and must
    // not outlive it.
    p.on_receive = [&](Binding& b) { sent = b.send(packets.build(storage, {60})); };

    indicate(frame_to(kBroadcast), 40);

    // The fake send handler completes the packet at once and still returns pending. The result
    // therefore says pending, although the completion has arrived by the time indicate() returns.
    EXPECT_EQ(sent, NDIS_STATUS_PENDING);
    EXPECT_EQ(p.completions.size(), 1u);
    EXPECT_EQ(wrapper.dispatcher().nested(Handler::HandleInterrupt, Handler::Send), 1u);
}

TEST_F(Filter, AdapterGetsTheUnionAndAllMulticastInPlaceOfALongList)
{
    fake::Protocol one;
    fake::Protocol two;
    Binding& a = one.bind(wrapper, adapter);
    Binding& b = two.bind(wrapper, adapter);
    const std::vector<MacAddress> list_a{kGroup1};
    const std::vector<MacAddress> list_b{kGroup1, kGroup2};
    const std::vector<MacAddress> list_b_long{kGroup2, kGroup3};
    const std::vector<MacAddress> list_b_short{kGroup3};
    using Set = std::pair<NDIS_OID, std::vector<uint8_t>>;
    const ULONG directed_multicast = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST;
    const ULONG both = directed_multicast | NDIS_PACKET_TYPE_BROADCAST;

    a.set_multicast_list(list_a);
    a.set_packet_filter(directed_multicast);
    b.set_multicast_list(list_b);  // union {G1, G2}: as long as the adapter takes
    b.set_packet_filter(NDIS_PACKET_TYPE_BROADCAST);
    // The whole log is compared, so starting the adapter and binding twice must not have set
    // anything. The last entry carries the bits of both bindings, not just the broadcast bit that
    // b asked for.
    EXPECT_EQ(miniport.sets, (std::vector<Set>{
                                 {OID_802_3_MULTICAST_LIST, bytes_of({kGroup1})},
                                 {OID_GEN_CURRENT_PACKET_FILTER, bytes_of(directed_multicast)},
                                 {OID_802_3_MULTICAST_LIST, bytes_of({kGroup1, kGroup2})},
                                 {OID_GEN_CURRENT_PACKET_FILTER, bytes_of(both)},
                             }));

    miniport.sets.clear();
    b.set_multicast_list(list_b_long);  // union of three: all multicast instead
    // Groups 1, 2 and 3 are one more than the adapter's list holds. No list is sent at all; the
    // all multicast bit is added to the filter, so the groups still get through.
    EXPECT_EQ(miniport.sets, (std::vector<Set>{
                                 {OID_GEN_CURRENT_PACKET_FILTER, bytes_of(both | NDIS_PACKET_TYPE_ALL_MULTICAST)},
                             }));
    // The adapter's list is still the last one that was pushed, not the union that did not fit.
    EXPECT_EQ(adapter.filter().adapter_multicast(), (std::vector<MacAddress>{kGroup1, kGroup2}));

    miniport.sets.clear();
    b.set_multicast_list(list_b_short);  // back to two: the new list first, then the filter
    // The order matters: were all multicast dropped first, the adapter would filter by its old
    // list of groups 1 and 2 for a moment and miss frames to group 3.
    EXPECT_EQ(miniport.sets, (std::vector<Set>{
                                 {OID_802_3_MULTICAST_LIST, bytes_of({kGroup1, kGroup3})},
                                 {OID_GEN_CURRENT_PACKET_FILTER, bytes_of(both)},
                             }));

    miniport.sets.clear();
    // Closing takes b's share out of the union, so what remains is exactly what a asked for. The
    // reference b must not be used after this.
    b.close();
    EXPECT_EQ(miniport.sets, (std::vector<Set>{
                                 {OID_802_3_MULTICAST_LIST, bytes_of({kGroup1})},
                                 {OID_GEN_CURRENT_PACKET_FILTER, bytes_of(directed_multicast)},
                             }));
    // unbound() also clears the protocol's pointer, which keeps its destructor from closing the
    // binding a second time.
    EXPECT_EQ(two.unbinds, 1);
}

TEST_F(Filter, BindingsOwnFilterAndListAreAnsweredWithoutTheMiniport)
{
    fake::Protocol p;
    Binding& b = p.bind(wrapper, adapter);
    const std::vector<MacAddress> list{kGroup1, kGroup2};
    b.set_multicast_list(list);
    b.set_packet_filter(NDIS_PACKET_TYPE_MULTICAST);
    // Earlier steps may have queried the miniport, so the count is noted here and must be the same
    // at the end.
    size_t asked = miniport.queries.size();

    std::vector<uint8_t> filter(4);
    RequestResult r = b.query(OID_GEN_CURRENT_PACKET_FILTER, filter);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(filter, bytes_of(ULONG{NDIS_PACKET_TYPE_MULTICAST}));
    // Room for one address where two are set. The query fails as a whole and names the size it
    // needs, 2 * 6 = 12 bytes.
    std::vector<uint8_t> small(6);
    r = b.query(OID_802_3_MULTICAST_LIST, small);
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(r.bytes_needed, 12u);
    std::vector<uint8_t> room(12);
    r = b.query(OID_802_3_MULTICAST_LIST, room);
    EXPECT_EQ(room, bytes_of({kGroup1, kGroup2}));
    EXPECT_EQ(miniport.queries.size(), asked);
}

TEST_F(Filter, OtherRequestsGoToTheMiniportAndTheirResultsComeBack)
{
    fake::Protocol p;
    Binding& b = p.bind(wrapper, adapter);
    // Answers with the OID itself, so the returned bytes prove that the right request reached the
    // miniport. A buffer under four bytes gets the needed size and no data.
    miniport.on_query = [](NDIS_OID oid, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
        if (length < 4) {
            *written = 0;
            *needed = 4;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        std::memcpy(buffer, &oid, 4);
        *written = 4;
        return NDIS_STATUS_SUCCESS;
    };
    std::vector<uint8_t> two(2);
    RequestResult short_answer = b.query(OID_GEN_VENDOR_ID, two);
    EXPECT_EQ(short_answer.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(short_answer.bytes_needed, 4u);
    std::vector<uint8_t> four(4);
    RequestResult full = b.query(OID_GEN_VENDOR_ID, four);
    EXPECT_EQ(full.bytes, 4u);
    EXPECT_EQ(four, bytes_of(ULONG{OID_GEN_VENDOR_ID}));

    // There is no hook for sets; the fake miniport logs them, which lets the test compare the
    // exact bytes that came through.
    const std::vector<uint8_t> lookahead = bytes_of(ULONG{100});
    RequestResult set = b.set(OID_GEN_CURRENT_LOOKAHEAD, lookahead);
    EXPECT_EQ(set.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set.bytes, 4u);
    EXPECT_EQ(miniport.sets.back(), (std::pair<NDIS_OID, std::vector<uint8_t>>{OID_GEN_CURRENT_LOOKAHEAD, lookahead}));

    using Request = std::pair<NDIS_OID, NDIS_STATUS>;
    // The protocol also hears of each request through request_complete, in the order made. The one
    // that failed for its short buffer is reported like the others.
    EXPECT_EQ(p.requests, (std::vector<Request>{{OID_GEN_VENDOR_ID, NDIS_STATUS_INVALID_LENGTH},
                                                {OID_GEN_VENDOR_ID, NDIS_STATUS_SUCCESS},
                                                {OID_GEN_CURRENT_LOOKAHEAD, NDIS_STATUS_SUCCESS}}));
}

} // namespace
