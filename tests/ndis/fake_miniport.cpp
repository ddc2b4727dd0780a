/*
 * Implements the fake miniport's handlers and the fixture that drives them through the wrapper.
 * DriverEntry registers the handler table, and the handlers then share the one Miniport behind
 * g_miniport, so a Fixture must be alive while they run. Initialize claims the ports, then the
 * interrupt if wanted, and unmasks the device last; Halt masks it before giving them back. A test
 * frame travels from a raised status bit through Isr and HandleInterrupt to the deferred hook,
 * which hands it to the Ethernet filter.
 */
#include "fake_miniport.h"

#include <cstring>

namespace fake {

// Set by the Fixture constructor and cleared by its destructor, so only one fixture can be in use
// at a time.
Miniport* g_miniport = nullptr;

namespace {

Miniport& m() { return *g_miniport; }

} // namespace

// Needs the port mapping that Initialize stores, so it cannot be used before the range is
// registered.
void write_port(uint32_t offset, uint8_t value) { WRITE_PORT_UCHAR(m().ports + offset, value); }
uint8_t read_port(uint32_t offset) { return READ_PORT_UCHAR(m().ports + offset); }

namespace {

void release_resources()
{
    // Releases in the reverse order of claiming: the ISR writes to the ports, so the interrupt
    // goes first.
    if (m().connect_interrupt) {
        NdisMDeregisterInterrupt(&m().interrupt);
    }
    NdisMDeregisterIoPortRange(m().handle, kPortBase, kPortCount, m().ports);
}

NDIS_STATUS Initialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM media, UINT count, NDIS_HANDLE handle,
                       NDIS_HANDLE configuration)
{
    m().handle = handle;
    m().log.push_back("initialize");
    // Picks the first 802.3 entry. If there is none, the selected index is left unwritten and
    // initialization goes on.
    for (UINT i = 0; i < count; i++) {
        if (media[i] == NdisMedium802_3) {
            *selected = i;
            break;
        }
    }
    // The hook runs before any port or interrupt is claimed.
    if (m().on_initialize) {
        m().on_initialize(configuration);
    }
    NdisMSetAttributes(handle, &m(), FALSE, NdisInterfaceIsa);
    PVOID ports = nullptr;
    NDIS_STATUS s = NdisMRegisterIoPortRange(&ports, handle, kPortBase, kPortCount);
    if (s != NDIS_STATUS_SUCCESS) {
        return s;
    }
    m().ports = static_cast<PUCHAR>(ports);
    if (m().connect_interrupt) {
        // When this fails only the ports are held, so they are released directly;
        // release_resources would also deregister an interrupt that was never registered.
        s = NdisMRegisterInterrupt(&m().interrupt, handle, kLine, kLine, FALSE, FALSE, NdisInterruptLatched);
        if (s != NDIS_STATUS_SUCCESS) {
            NdisMDeregisterIoPortRange(handle, kPortBase, kPortCount, m().ports);
            return s;
        }
    }
    // The requested failure comes after both resources are claimed, so with releases false they
    // are still held on return.
    if (m().initialize_result != NDIS_STATUS_SUCCESS) {
        if (m().releases) {
            release_resources();
        }
        return m().initialize_result;
    }
    // Unmasking comes last, so the device cannot raise its line before initialization has
    // succeeded.
    write_port(kMask, kEvent);
    return NDIS_STATUS_SUCCESS;
}

VOID Halt(NDIS_HANDLE)
{
    m().log.push_back("halt");
    // The hook still finds the device unmasked and the ports registered.
    if (m().on_halt) {
        m().on_halt();
    }
    write_port(kMask, 0);
    if (m().releases) {
        release_resources();
    }
}

VOID Isr(PBOOLEAN recognized, PBOOLEAN queue, NDIS_HANDLE)
{
    m().log.push_back("isr");
    // Without this the line stays up until the deferred handler clears the status.
    if (m().isr_masks) {
        write_port(kMask, 0);
    }
    *recognized = TRUE;
    *queue = TRUE;
}

VOID HandleInterrupt(NDIS_HANDLE)
{
    m().log.push_back("dpc");
    // Writing back the bits just read clears exactly those: status 0x01 becomes 0x01 & ~0x01 = 0.
    // This precedes the hook, so an event raised inside the hook stays pending.
    write_port(kStatus, read_port(kStatus));
    if (m().on_deferred) {
        m().on_deferred();
    }
}

VOID Enable(NDIS_HANDLE)
{
    m().log.push_back("enable");
    write_port(kMask, kEvent);
}

VOID Disable(NDIS_HANDLE)
{
    m().log.push_back("disable");
    write_port(kMask, 0);
}

NDIS_STATUS Send(NDIS_HANDLE, PNDIS_PACKET packet, UINT)
{
    m().log.push_back("send");
    if (m().on_send) {
        return m().on_send(packet);
    }
    // The packet is completed inside the call, so the handler returns PENDING; SUCCESS would
    // report the same packet as finished a second time. A hook's status is passed on without any
    // completion made for it.
    NdisMSendComplete(m().handle, packet, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_PENDING;
}

NDIS_STATUS Query(NDIS_HANDLE, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // Recorded before the hook, so queries answered by a hook are counted too.
    m().queries.push_back(oid);
    if (m().on_query) {
        return m().on_query(oid, buffer, length, written, needed);
    }
    // A buffer that is too short falls through to the invalid OID answer, with 0 bytes needed.
    if (oid == OID_802_3_CURRENT_ADDRESS && length >= 6) {
        std::memcpy(buffer, kStation.data(), 6);
        *written = 6;
        return NDIS_STATUS_SUCCESS;
    }
    if (oid == OID_802_3_MAXIMUM_LIST_SIZE && length >= sizeof(ULONG)) {
        std::memcpy(buffer, &kMaxList, sizeof kMaxList);
        *written = sizeof kMaxList;
        return NDIS_STATUS_SUCCESS;
    }
    *written = 0;
    *needed = 0;
    return NDIS_STATUS_INVALID_OID;
}

NDIS_STATUS Set(NDIS_HANDLE, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // The bytes are copied, so tests can compare them after the caller's buffer is gone.
    m().sets.push_back({oid, std::vector<uint8_t>(bytes, bytes + length)});
    *read = length;
    *needed = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Transfer(PNDIS_PACKET packet, PUINT transferred, NDIS_HANDLE, NDIS_HANDLE receive_context, UINT offset,
                     UINT count)
{
    m().log.push_back("transfer");
    m().last_receive_context = receive_context;
    if (m().on_transfer) {
        return m().on_transfer(packet, transferred, offset, count);
    }
    *transferred = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Reset(PBOOLEAN, NDIS_HANDLE)
{
    m().log.push_back("reset");
    if (m().on_reset) {
        m().on_reset();
    }
    return NDIS_STATUS_SUCCESS;
}

} // namespace

NDIS_MINIPORT_CHARACTERISTICS characteristics()
{
    // Value initialization leaves the handlers not named below null.
    NDIS_MINIPORT_CHARACTERISTICS t{};
    t.MajorNdisVersion = 3;
    t.MinorNdisVersion = 0;
    t.DisableInterruptHandler = Disable;
    t.EnableInterruptHandler = Enable;
    t.HaltHandler = Halt;
    t.HandleInterruptHandler = HandleInterrupt;
    t.InitializeHandler = Initialize;
    t.ISRHandler = Isr;
    t.QueryInformationHandler = Query;
    t.ResetHandler = Reset;
    t.SendHandler = Send;
    t.SetInformationHandler = Set;
    t.TransferDataHandler = Transfer;
    return t;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    NDIS_HANDLE wrapper = nullptr;
    NdisInitializeWrapper(&wrapper, driver, path, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS t = characteristics();
    return NdisMRegisterMiniport(wrapper, &t, sizeof t) == NDIS_STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                : STATUS_UNSUCCESSFUL;
}

// ---- fixture ----------------------------------------------------------------------

Fixture::Fixture()
{
    vornix::hal::bind_bus(&bus);
    vornix::ndis::bind_wrapper(&wrapper);
    bus.map(kPortBase, kPortCount, device);
    // The level is computed from mask and status when asked for, so port writes move the line
    // without further calls.
    lines.connect(kLine, [this] { return device.level(); });
    g_miniport = &miniport;
}

Fixture::~Fixture()
{
    g_miniport = nullptr;
    vornix::ndis::bind_wrapper(nullptr);
    vornix::hal::bind_bus(nullptr);
}

vornix::ndis::MiniportAdapter& Fixture::start()
{
    EXPECT_EQ(wrapper.load_driver(DriverEntry), STATUS_SUCCESS);
    vornix::ndis::MiniportAdapter& a = wrapper.add_adapter(setup("fake0"));
    EXPECT_EQ(wrapper.initialize(a), NDIS_STATUS_SUCCESS);
    return a;
}

void Fixture::indicate(const std::vector<uint8_t>& frame, UINT lookahead)
{
    // The hook owns a copy of the frame. The first 14 bytes are the header and the rest is the
    // packet: 100 bytes give a size of 86. A frame under 14 bytes would make that subtraction
    // wrap.
    miniport.on_deferred = [this, frame, lookahead] {
        auto* block = static_cast<PNDIS_MINIPORT_BLOCK>(miniport.handle);
        std::vector<uint8_t> copy = frame;
        EthFilterDprIndicateReceive(block->EthDB, &miniport, reinterpret_cast<PCHAR>(copy.data()), copy.data(), 14,
                                    copy.data() + 14, lookahead, static_cast<UINT>(copy.size() - 14));
        EthFilterDprIndicateReceiveComplete(block->EthDB);
    };
    // The bit raises the line only while the mask is open, so start() must have run first.
    device.status |= kEvent;
    wrapper.deliver();
    // Cleared so that a later interrupt does not indicate this frame again.
    miniport.on_deferred = nullptr;
}

std::vector<std::string> Fixture::log_since(size_t mark) const
{
    // The mark is an earlier log size and must not exceed the present one.
    return {miniport.log.begin() + static_cast<long>(mark), miniport.log.end()};
}

// Lays the buffers end to end over the storage: lengths 7, 0 and 57 start at offsets 0, 7 and 7.
// The storage must hold their sum and must not move while the packet is in use.
PNDIS_PACKET PacketBuilder::build(std::vector<uint8_t>& storage, const std::vector<UINT>& lengths)
{
    PNDIS_PACKET p = packets_.allocate();
    size_t offset = 0;
    for (UINT length : lengths) {
        vornix::ndis::chain_at_back(*p, *buffers_.allocate(storage.data() + offset, length));
        offset += length;
    }
    return p;
}

} // namespace fake
