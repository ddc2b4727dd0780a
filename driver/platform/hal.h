// The hardware abstraction layer's port routines and busy wait. Every call
// is one bus access (or one string of them) made in program order; nothing
// merges, reorders or drops them.
#pragma once

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

UCHAR READ_PORT_UCHAR(PUCHAR Port);
VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
USHORT READ_PORT_USHORT(PUSHORT Port);
VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
// Count reads of the same port into consecutive bytes / 16-bit cells; the
// 16-bit form may be given a buffer at an odd address.
VOID READ_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count);
VOID READ_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count);

// Busy-waits at least that many microseconds; usable at any level.
VOID KeStallExecutionProcessor(ULONG MicroSeconds);

#ifdef __cplusplus
}
#endif
