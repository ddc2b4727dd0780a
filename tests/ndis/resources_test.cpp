// Memory, port ranges, interrupt lines and attribute-memory mappings as the
// wrapper hands them out and takes them back, and the error log.
#include <algorithm>
#include <array>

#include "fake_miniport.h"

namespace {

using namespace vornix::ndis;

// Passed as the highest acceptable address. A low part of 0xFFFFFFFF and a high part of -1 set all
// 64 bits, so the request carries no limit.
const NDIS_PHYSICAL_ADDRESS kAnywhere = {{0xFFFFFFFFu, -1}};

// Two adapters, so that what one owns can be tried against the other. They are added but not
// initialized: most tests call the Ndis functions directly with their handles, and the halt test
// loads a driver for itself.
class Resources : public fake::Fixture {
protected:
    Resources() : a(wrapper.add_adapter(fake::setup("a"))), b(wrapper.add_adapter(fake::setup("b"))) {}

    // Callers that only want the status leave offset out; the returned value then lands in a local
    // and is dropped.
    NDIS_STATUS claim(MiniportAdapter& owner, UINT first, UINT count, PVOID* offset = nullptr)
    {
        PVOID ignored = nullptr;
        return NdisMRegisterIoPortRange(offset ? offset : &ignored, owner.handle(), first, count);
    }

    MiniportAdapter& a;
    MiniportAdapter& b;
};

TEST_F(Resources, MemoryIsTrackedWithItsLength)
{
    PVOID p = nullptr;
    ASSERT_EQ(NdisAllocateMemory(&p, 708, 0, kAnywhere), NDIS_STATUS_SUCCESS);
    // Never handed out zeroed: a record must be cleared by its owner.
    const auto* bytes = static_cast<const uint8_t*>(p);
    EXPECT_TRUE(std::all_of(bytes, bytes + 708, [](uint8_t v) { return v == kFreshMemoryPattern; }));
    NdisFreeMemory(p, 708, 0);
    EXPECT_TRUE(wrapper.faults().empty());

    PVOID q = nullptr;
    NdisAllocateMemory(&q, 16, 0, kAnywhere);
    // A free with the wrong length is a fault, yet it still ends the tracking of the block. The
    // free with the right length that follows is therefore a second fault, and the address of a
    // local variable is the third.
    NdisFreeMemory(q, 15, 0);
    NdisFreeMemory(q, 16, 0);
    int local = 0;
    NdisFreeMemory(&local, 4, 0);
    EXPECT_EQ(wrapper.faults().count(Finding::BadFree), 3u) << wrapper.faults().format();

    PVOID leaked = nullptr;
    NdisAllocateMemory(&leaked, 32, 0, kAnywhere);
    // Only the 32-byte block is still live here. A count of 1 also shows that q, freed with the
    // wrong length, is not reported again as a leak.
    wrapper.audit();
    EXPECT_EQ(wrapper.faults().count(Finding::Leak), 1u);
}

TEST_F(Resources, PlannedAllocationFailureHitsTheNthRequest)
{
    // The plan counts requests and strikes once: the second fails, and the third succeeds again.
    wrapper.fault_plan().fail_allocation(2);
    PVOID first = nullptr;
    // Starts out non-null, so the null check below proves that the failing call clears the
    // caller's pointer.
    PVOID second = &first;
    PVOID third = nullptr;
    EXPECT_EQ(NdisAllocateMemory(&first, 8, 0, kAnywhere), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(NdisAllocateMemory(&second, 8, 0, kAnywhere), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(NdisAllocateMemory(&third, 8, 0, kAnywhere), NDIS_STATUS_SUCCESS);
    NdisFreeMemory(first, 8, 0);
    NdisFreeMemory(third, 8, 0);
    EXPECT_TRUE(wrapper.memory().live().empty());
}

TEST_F(Resources, PortClaimsHaveOneOwnerAndComeBackAsPortNumbers)
{
    PVOID offset = nullptr;
    ASSERT_EQ(claim(a, 0x300, 32, &offset), NDIS_STATUS_SUCCESS);
    // The offset is the port number itself, 0x300 held in a pointer, and not an address to read
    // through.
    EXPECT_EQ(offset, reinterpret_cast<PVOID>(uintptr_t{0x300}));

    struct Case {
        UINT first;
        UINT count;
        NDIS_STATUS status;
    };
    // Adapter a holds 0x300 to 0x31F. Seventeen ports from 0x2F0 end at 0x300 and collide by one
    // port, while 32 ports from 0x2E0 end at 0x2FF and fit.
    const Case cases[] = {
        {0x300, 32, NDIS_STATUS_RESOURCE_CONFLICT},  // the same range
        {0x310, 4, NDIS_STATUS_RESOURCE_CONFLICT},   // inside
        {0x2F0, 17, NDIS_STATUS_RESOURCE_CONFLICT},  // reaches its first port
        {0x31F, 8, NDIS_STATUS_RESOURCE_CONFLICT},   // starts on its last port
        {0x2E0, 32, NDIS_STATUS_SUCCESS},            // ends right below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(claim(b, c.first, c.count), c.status);
    }
    // Ports 0x340 to 0x35F are free, so only the plan can refuse this claim. Refused claims are
    // ordinary answers to a driver and leave no fault.
    wrapper.fault_plan().port_claims = NDIS_STATUS_RESOURCES;
    EXPECT_EQ(claim(b, 0x340, 32), NDIS_STATUS_RESOURCES);
    EXPECT_TRUE(wrapper.faults().empty());
}

// A release must name the same adapter, first port and length as the claim. One that does not is a
// fault and changes nothing: port 0x300 stays claimed after three bad attempts, and the matching
// release then works without a fourth fault.
TEST_F(Resources, PortReleasesMustMatchTheClaim)
{
    PVOID offset = nullptr;
    claim(a, 0x300, 32, &offset);
    NdisMDeregisterIoPortRange(a.handle(), 0x300, 16, offset);                    // other length
    NdisMDeregisterIoPortRange(b.handle(), 0x300, 32, offset);                    // other adapter
    NdisMDeregisterIoPortRange(a.handle(), 0x340, 32, reinterpret_cast<PVOID>(uintptr_t{0x340}));  // never claimed
    EXPECT_EQ(wrapper.faults().count(Finding::BadPortRelease), 3u) << wrapper.faults().format();
    EXPECT_TRUE(wrapper.ports().claimed(0x300));

    NdisMDeregisterIoPortRange(a.handle(), 0x300, 32, offset);
    EXPECT_FALSE(wrapper.ports().claimed(0x300));
    EXPECT_EQ(wrapper.faults().count(Finding::BadPortRelease), 3u);
}

TEST_F(Resources, HaltMustGiveBackPortsAndInterrupt)
{
    wrapper.load_driver(fake::DriverEntry);
    ASSERT_EQ(wrapper.initialize(a), NDIS_STATUS_SUCCESS);
    // Switched off only after a normal start, so the halt handler is what leaves the ports and the
    // interrupt claimed.
    miniport.releases = false;
    wrapper.halt(a);
    EXPECT_EQ(wrapper.faults().count(Finding::UnreleasedPorts), 1u);
    EXPECT_EQ(wrapper.faults().count(Finding::UnreleasedInterrupt), 1u);
}

TEST_F(Resources, AnInterruptLineHasOneOwner)
{
    NDIS_MINIPORT_INTERRUPT first{};
    NDIS_MINIPORT_INTERRUPT second{};
    EXPECT_EQ(NdisMRegisterInterrupt(&first, a.handle(), 9, 9, FALSE, FALSE, NdisInterruptLatched),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(NdisMRegisterInterrupt(&second, b.handle(), 9, 9, FALSE, TRUE, NdisInterruptLatched),
              NDIS_STATUS_RESOURCE_CONFLICT);
    // This object never got the line, so releasing it is a fault. The line stays with its owner,
    // whose own release just below adds none.
    NdisMDeregisterInterrupt(&second);
    EXPECT_EQ(wrapper.faults().count(Finding::BadInterruptRelease), 1u);

    NdisMDeregisterInterrupt(&first);
    EXPECT_EQ(NdisMRegisterInterrupt(&second, b.handle(), 9, 9, FALSE, FALSE, NdisInterruptLatched),
              NDIS_STATUS_SUCCESS);
    NdisMDeregisterInterrupt(&first);
    EXPECT_EQ(wrapper.faults().count(Finding::BadInterruptRelease), 2u);

    wrapper.fault_plan().interrupt_connect = NDIS_STATUS_RESOURCES;
    EXPECT_EQ(NdisMRegisterInterrupt(&first, a.handle(), 10, 10, FALSE, FALSE, NdisInterruptLatched),
              NDIS_STATUS_RESOURCES);
}

// The window covers 0xD4000 to 0xD4FFF. A mapping is a pointer straight into the window's bytes,
// not a copy: the write at 0x3F8 shows in the array, and physical 0xD4800 maps to offset 0x800.
TEST_F(Resources, MappingsLieInsideAnAttributeWindow)
{
    std::array<uint8_t, 0x1000> window{};
    wrapper.mappings().add_window(0xD4000, window);
    auto map = [&](uint64_t physical, UINT length, PVOID* out) {
        NDIS_PHYSICAL_ADDRESS p;
        p.QuadPart = static_cast<LONGLONG>(physical);
        return NdisMMapIoSpace(out, a.handle(), p, length);
    };

    PVOID v = nullptr;
    ASSERT_EQ(map(0xD4000, 0x1000, &v), NDIS_STATUS_SUCCESS);
    static_cast<uint8_t*>(v)[0x3F8] = 0x21;
    EXPECT_EQ(window[0x3F8], 0x21);
    PVOID inner = nullptr;
    ASSERT_EQ(map(0xD4800, 0x10, &inner), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(inner, window.data() + 0x800);

    PVOID refused = nullptr;
    // From 0xD4800 only 0x800 bytes are left, so 0x801 is one too many.
    EXPECT_NE(map(0xD4800, 0x801, &refused), NDIS_STATUS_SUCCESS);  // runs past the end
    EXPECT_NE(map(0xD3FFF, 2, &refused), NDIS_STATUS_SUCCESS);      // starts below
    EXPECT_NE(map(0xC8000, 16, &refused), NDIS_STATUS_SUCCESS);     // no window there
    EXPECT_EQ(refused, nullptr);

    // The first unmap is good, the second repeats it, and the third gives 0x20 for a mapping of
    // 0x10. That makes two faults, yet nothing is held afterwards: unlike a port release, an unmap
    // with the wrong length still drops the mapping.
    NdisMUnmapIoSpace(a.handle(), v, 0x1000);
    NdisMUnmapIoSpace(a.handle(), v, 0x1000);
    NdisMUnmapIoSpace(a.handle(), inner, 0x20);
    EXPECT_EQ(wrapper.faults().count(Finding::BadUnmap), 2u) << wrapper.faults().format();
    EXPECT_TRUE(wrapper.mappings().held_by(&a).empty());
}

TEST_F(Resources, ErrorLogKeepsCodesAndValues)
{
    NdisWriteErrorLogEntry(a.handle(), NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 0);
    // The third argument counts the values after it. They are written as ULONG because variable
    // arguments are not converted to the type the callee reads.
    NdisWriteErrorLogEntry(a.handle(), NDIS_ERROR_CODE_HARDWARE_FAILURE, 2, ULONG{1}, ULONG{0x4000});
    NdisWriteErrorLogEntry(a.handle(), 0x12345678, 1, ULONG{0xC0001391});

    ASSERT_EQ(a.error_log().size(), 3u);
    EXPECT_EQ(a.error_log().entries()[1].values, (std::vector<ULONG>{1, 0x4000}));
    // A known code prints as its name and any other as eight hex digits, followed by its values,
    // one entry to a line.
    EXPECT_EQ(a.error_log().format(),
              "NDIS_ERROR_CODE_ADAPTER_NOT_FOUND\n"
              "NDIS_ERROR_CODE_HARDWARE_FAILURE 0x00000001 0x00004000\n"
              "0x12345678 0xC0001391\n");
    EXPECT_TRUE(b.error_log().empty());

    // A handle that belongs to no adapter has no log to write to, so the call becomes a fault.
    int stranger = 0;
    NdisWriteErrorLogEntry(&stranger, NDIS_ERROR_CODE_DRIVER_FAILURE, 0);
    EXPECT_EQ(wrapper.faults().count(Finding::UnknownHandle), 1u);
}

} // namespace
