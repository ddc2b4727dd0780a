// Byte-wise fill and copy. The driver links against no runtime library, so
// it carries these two loops itself.
#include "adapter.h"

VOID VornixZeroMemory(PVOID Destination, UINT Length)
{
    volatile UCHAR* d = (volatile UCHAR*)Destination;
    for (UINT i = 0; i < Length; i++) {
        d[i] = 0;
    }
}

VOID VornixMoveMemory(PVOID Destination, const VOID* Source, UINT Length)
{
    volatile UCHAR* d = (volatile UCHAR*)Destination;
    const UCHAR* s = (const UCHAR*)Source;
    for (UINT i = 0; i < Length; i++) {
        d[i] = s[i];
    }
}
