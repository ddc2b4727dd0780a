// The DP8390's multicast hash: the top six bits of the Ethernet CRC of an
// address pick one of the 64 bits of MAR0-MAR7.
#include "info.h"

#define CRC_INITIAL 0xFFFFFFFFu
#define CRC_POLYNOMIAL_LOW 0x04C11DB6u // 0x04C11DB7 without bit 0, which the OR sets
#define CRC_TOP_BIT 0x80000000u
#define CRC_HASH_SHIFT 26              // top six bits: register and bit
#define HASH_BITS_PER_REGISTER 8

// Kept most significant bit first and fed each byte from its least
// significant bit, as the controller does; no final complement.
ULONG CardComputeCrc(const UCHAR* Buffer, UINT Length)
{
    ULONG Crc = CRC_INITIAL;
    for (UINT i = 0; i < Length; i++) {
        UCHAR Byte = Buffer[i];
        for (UINT Bit = 0; Bit < 8; Bit++) {
            BOOLEAN Carry = ((Crc & CRC_TOP_BIT) != 0) != ((Byte & 1) != 0);
            Byte >>= 1;
            Crc <<= 1;
            if (Carry) {
                Crc = (Crc ^ CRC_POLYNOMIAL_LOW) | 1;
            }
        }
    }
    return Crc;
}

VOID CardGetMulticastBit(const UCHAR Address[VORNIX_ADDRESS_LENGTH], PUCHAR RegisterIndex, PUCHAR Mask)
{
    UINT Top = CardComputeCrc(Address, VORNIX_ADDRESS_LENGTH) >> CRC_HASH_SHIFT;
    *RegisterIndex = (UCHAR)(Top / HASH_BITS_PER_REGISTER);
    *Mask = (UCHAR)(1u << (Top % HASH_BITS_PER_REGISTER));
}

// Every stored entry takes part, also those past the last list set: a
// shorter list leaves the older entries in place.
VOID CardFillMulticastRegs(PADAPTER Adapter)
{
    VornixZeroMemory(Adapter->MulticastHash, sizeof(Adapter->MulticastHash));
    for (UINT Entry = VORNIX_MAX_MULTICAST; Entry-- > 0;) {
        UCHAR Index;
        UCHAR Mask;
        CardGetMulticastBit(Adapter->MulticastList[Entry], &Index, &Mask);
        Adapter->MulticastHash[Index] |= Mask;
    }
}
