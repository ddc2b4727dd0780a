// The wrapper's calls as the driver sees them (driver/platform/ndis.h),
// each charged to the processor (the driver's code before it, and the
// call's own cost) and handed to the bound wrapper. The buffer and packet
// queries need no wrapper: they only read the descriptors.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "driver/platform/ndis.h"
#include "host/cpu/processor.h"
#include "host/ndis/wrapper.h"

namespace {

using vornix::ndis::MiniportAdapter;
using vornix::ndis::Wrapper;

// Looks up the bound wrapper on each call and keeps nothing between calls, so an entry point acts
// on whichever wrapper is bound at that moment. Most callers have no status through which to
// report that none is bound, so that case prints a message and aborts; code after current() can
// rely on a live reference.
Wrapper& current()
{
    Wrapper* w = vornix::ndis::bound_wrapper();
    if (w == nullptr) {
        std::fprintf(stderr, "NDIS: wrapper call with no machine bound\n");
        std::abort();
    }
    return *w;
}

} // namespace

extern "C" {

// ---- registration ---------------------------------------------------------------

VOID NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1, PVOID SystemSpecific2, PVOID)
{
    // The charge stands ahead of the wrapper lookup here and in the entry points below, so a call
    // that is then refused for a bad handle has still cost its processor time.
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    current().initialize_wrapper(NdisWrapperHandle, SystemSpecific1, SystemSpecific2);
}

VOID NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    current().terminate_wrapper(NdisWrapperHandle);
}

NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle, PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                  UINT CharacteristicsLength)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    // A refusal need not mean a malformed table: WrapperFaultPlan::register_miniport can make the
    // wrapper turn down a well-formed one, so the driver has to act on the returned status.
    return current().register_miniport(NdisWrapperHandle, MiniportCharacteristics, CharacteristicsLength);
}

VOID NdisMSetAttributes(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext, BOOLEAN BusMaster,
                        NDIS_INTERFACE_TYPE AdapterType)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    // With no adapter for the handle the attributes are dropped, and the driver gets no sign of it
    // because the call returns nothing. The name passed along tells the lookup which call is
    // asking.
    if (MiniportAdapter* a = current().adapter_for(MiniportAdapterHandle, "NdisMSetAttributes")) {
        // BusMaster is compared with FALSE because a BOOLEAN is a whole byte: 2 counts as true
        // just as 1 does.
        a->set_attributes({true, MiniportAdapterContext, BusMaster != FALSE, AdapterType});
    }
}

NDIS_STATUS NdisMRegisterIoPortRange(PVOID* PortOffset, NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort,
                                     UINT NumberOfPorts)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    MiniportAdapter* a = current().adapter_for(MiniportAdapterHandle, "NdisMRegisterIoPortRange");
    // Leaves before the port table is touched, so nothing is claimed and this function has not
    // written PortOffset. The driver may use the offset only after a success status.
    if (a == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    // The claim is booked under the adapter's owner(), and NdisMDeregisterIoPortRange releases
    // under the same owner. The start, count and offset given there have to match this claim, or
    // the release counts as a BadPortRelease finding.
    return current().ports().claim(a->owner(), InitialPort, NumberOfPorts, PortOffset);
}

VOID NdisMDeregisterIoPortRange(NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort, UINT NumberOfPorts,
                                PVOID PortOffset)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    if (MiniportAdapter* a = current().adapter_for(MiniportAdapterHandle, "NdisMDeregisterIoPortRange")) {
        current().ports().release(a->owner(), InitialPort, NumberOfPorts, PortOffset);
    }
}

NDIS_STATUS NdisMRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt, NDIS_HANDLE MiniportAdapterHandle, UINT,
                                   UINT InterruptLevel, BOOLEAN, BOOLEAN SharedInterrupt,
                                   NDIS_INTERRUPT_MODE InterruptMode)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    MiniportAdapter* a = current().adapter_for(MiniportAdapterHandle, "NdisMRegisterInterrupt");
    // The handle is looked up before Interrupt is tested, so a bad handle goes through the lookup
    // even when the interrupt block is null as well. The two unnamed parameters play no part: the
    // connection is made from level, sharing and mode.
    if (a == nullptr || Interrupt == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    return current().interrupts().connect(*a, Interrupt, InterruptLevel, SharedInterrupt, InterruptMode);
}

VOID NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    // No adapter handle comes with this call, so the interrupt block alone has to identify the
    // connection. The driver must pass the same block it registered.
    current().interrupts().disconnect(Interrupt);
}

NDIS_STATUS NdisMMapIoSpace(PVOID* VirtualAddress, NDIS_HANDLE MiniportAdapterHandle,
                            NDIS_PHYSICAL_ADDRESS PhysicalAddress, UINT Length)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    MiniportAdapter* a = current().adapter_for(MiniportAdapterHandle, "NdisMMapIoSpace");
    if (a == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    // QuadPart holds the full 64-bit address; passing on only its low half would cut an address
    // above 4 GB, turning 0x1_0000_1000 into 0x1000.
    return current().mappings().map(a->owner(), static_cast<uint64_t>(PhysicalAddress.QuadPart), Length,
                                    VirtualAddress);
}

VOID NdisMUnmapIoSpace(NDIS_HANDLE MiniportAdapterHandle, PVOID VirtualAddress, UINT Length)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    if (MiniportAdapter* a = current().adapter_for(MiniportAdapterHandle, "NdisMUnmapIoSpace")) {
        current().mappings().unmap(a->owner(), VirtualAddress, Length);
    }
}

// ---- configuration -----------------------------------------------------------------

VOID NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                           NDIS_HANDLE WrapperConfigurationContext)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    // The context here is the one handed to the initialize handler, not the miniport adapter
    // handle, hence a separate lookup. Failure is reported through Status, and this function then
    // leaves ConfigurationHandle unwritten.
    MiniportAdapter* a = current().adapter_for_configuration(WrapperConfigurationContext, "NdisOpenConfiguration");
    if (a == nullptr) {
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    *Status = current().configuration().open(a->config(), a->name(), ConfigurationHandle);
}

VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword, NDIS_PARAMETER_TYPE ParameterType)
{
    // From here on the configuration handle replaces the adapter: reading and closing go by that
    // handle alone, so it has to come from a successful open and must not be used after
    // NdisCloseConfiguration.
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    *Status = current().configuration().read(ConfigurationHandle, Keyword, ParameterType, ParameterValue);
}

VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    *Status = current().configuration().read_network_address(ConfigurationHandle, NetworkAddress,
                                                             NetworkAddressLength);
}

VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    current().configuration().close(ConfigurationHandle);
}

VOID NdisReadMcaPosInformation(PNDIS_STATUS Status, NDIS_HANDLE WrapperConfigurationContext, PUINT ChannelNumber,
                               PNDIS_MCA_POS_DATA McaData)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    MiniportAdapter* a =
        current().adapter_for_configuration(WrapperConfigurationContext, "NdisReadMcaPosInformation");
    // An adapter without a POS identity, that is one not described as a Micro Channel card, fails
    // in the same way as an unknown context. Status is then the only output written; ChannelNumber
    // and McaData keep what the caller had in them.
    if (a == nullptr || !a->pos()) {
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    const vornix::ndis::PosIdentity& pos = *a->pos();
    *ChannelNumber = pos.channel;
    McaData->AdapterId = pos.adapter_id;
    // The fields count from 1 and the array from 0, so PosData1 takes data[0] and PosData4 takes
    // data[3].
    McaData->PosData1 = pos.data[0];
    McaData->PosData2 = pos.data[1];
    McaData->PosData3 = pos.data[2];
    McaData->PosData4 = pos.data[3];
    *Status = NDIS_STATUS_SUCCESS;
}

CCHAR NdisSystemProcessorCount(VOID)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    return current().processor_count();
}

// ---- memory ---------------------------------------------------------------------------

NDIS_STATUS NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags, NDIS_PHYSICAL_ADDRESS)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    // The unnamed physical address parameter, the highest address the caller would accept, is not
    // passed on and so does not influence the allocation.
    return current().memory().allocate(VirtualAddress, Length, MemoryFlags);
}

VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    // Length and flags must be those given at allocation: a wrong length or flag is a BadFree
    // finding, just like an unknown pointer.
    current().memory().free(VirtualAddress, Length, MemoryFlags);
}

// ---- data path --------------------------------------------------------------------------

VOID NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::SendComplete);
    if (MiniportAdapter* a = current().adapter_for(MiniportAdapterHandle, "NdisMSendComplete")) {
        // Packet and status pass through unchecked; telling a first completion from a repeated or
        // unknown one is left to the send tracking, which needs the adapter to know whose packet
        // it is.
        current().sends().complete(*a, Packet, Status);
    }
}

VOID NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::BufferQuery);
    // Either output may be null when the caller does not want it, but Buffer itself is
    // dereferenced without a test and must be valid.
    if (VirtualAddress != nullptr) {
        *VirtualAddress = Buffer->VirtualAddress;
    }
    if (Length != nullptr) {
        *Length = Buffer->Length;
    }
}

ULONG NDIS_BUFFER_TO_SPAN_PAGES(PNDIS_BUFFER Buffer)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::BufferQuery);
    // Pages touched depend on where the buffer starts as well as on its length: with 4096-byte
    // pages, 2 bytes starting at offset 4095 span two pages.
    return vornix::ndis::buffer_span_pages(*Buffer);
}

VOID NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount, PNDIS_BUFFER* FirstBuffer,
                     PUINT TotalPacketLength)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::BufferQuery);
    // Has to run before the reads below, which take the counts and total length straight from the
    // packet's private fields as they stand.
    vornix::ndis::validate_counts(*Packet);
    if (PhysicalBufferCount != nullptr) {
        *PhysicalBufferCount = Packet->Private.PhysicalCount;
    }
    if (BufferCount != nullptr) {
        *BufferCount = Packet->Private.Count;
    }
    // Head is where a walk over the packet's buffers starts; NdisGetNextBuffer supplies the rest.
    if (FirstBuffer != nullptr) {
        *FirstBuffer = Packet->Private.Head;
    }
    if (TotalPacketLength != nullptr) {
        *TotalPacketLength = Packet->Private.TotalLength;
    }
}

VOID NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER* NextBuffer)
{
    // Each step of a walk is charged. A packet of three buffers walked until the null at its end
    // costs one NdisQueryPacket and three of these calls, four BufferQuery charges in all.
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::BufferQuery);
    *NextBuffer = CurrentBuffer->Next;
}

VOID EthFilterDprIndicateReceive(PETH_FILTER Filter, NDIS_HANDLE MacReceiveContext, PCHAR Address,
                                 PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                                 UINT LookaheadBufferSize, UINT PacketSize)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::IndicateReceive);
    // The driver passes the EthDB pointer of its miniport block here instead of its adapter
    // handle, so the adapter is found from the filter.
    MiniportAdapter* a = current().adapter_for_filter(Filter, "EthFilterDprIndicateReceive");
    if (a == nullptr) {
        return;
    }
    const auto* header = static_cast<const uint8_t*>(HeaderBuffer);
    // An Ethernet header begins with the destination address, so the header serves when no
    // separate Address is given. The filter compares six bytes, so whichever pointer is used must
    // have at least that many behind it.
    const auto* destination = Address != nullptr ? reinterpret_cast<const uint8_t*>(Address) : header;
    // Both spans are views of the driver's own memory, not copies, so they hold only for the
    // duration of this call. PacketSize travels separately because the lookahead may be just the
    // front of the packet: 256 bytes of 1500, say, with the remainder fetched by a transfer using
    // MacReceiveContext.
    a->filter().indicate(MacReceiveContext, destination, {header, HeaderBufferSize},
                         {static_cast<const uint8_t*>(LookaheadBuffer), LookaheadBufferSize}, PacketSize);
}

VOID EthFilterDprIndicateReceiveComplete(PETH_FILTER Filter)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::IndicateComplete);
    if (MiniportAdapter* a = current().adapter_for_filter(Filter, "EthFilterDprIndicateReceiveComplete")) {
        a->filter().indicate_complete();
    }
}

// ---- synchronisation and logging ---------------------------------------------------------

BOOLEAN NdisMSynchronizeWithInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt, PVOID SynchronizeFunction,
                                      PVOID SynchronizeContext)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Synchronize);
    // The interface carries the routine as a plain data pointer, so its type is restored by a cast
    // that cannot be checked. The driver must pass a function with exactly the
    // W_SYNCHRONIZE_FUNCTION signature and calling convention.
    auto routine = reinterpret_cast<W_SYNCHRONIZE_FUNCTION>(SynchronizeFunction);
    return current().interrupts().synchronize(Interrupt, routine, SynchronizeContext);
}

VOID NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode, ULONG NumberOfErrorValues, ...)
{
    vornix::cpu::charge_ndis(vornix::cpu::NdisCall::Other);
    std::vector<ULONG> values;
    va_list args;
    va_start(args, NumberOfErrorValues);
    // The count is the only guide to how many arguments follow, so it must not exceed what the
    // caller passed, and each value must have been passed as a ULONG. A count of 0 logs the code
    // with an empty list.
    for (ULONG i = 0; i < NumberOfErrorValues; i++) {
        values.push_back(va_arg(args, ULONG));
    }
    va_end(args);
    // The arguments are already collected and va_end has run, so an unknown handle merely discards
    // the values. Otherwise they are moved into the entry without a copy.
    if (MiniportAdapter* a = current().adapter_for(NdisAdapterHandle, "NdisWriteErrorLogEntry")) {
        a->error_log().write(ErrorCode, std::move(values));
    }
}

} // extern "C"
