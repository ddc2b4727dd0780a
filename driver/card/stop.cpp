// The one-write stop command shared by bring-up, card stop, transmit-error
// recovery and overwrite recovery.
#include "card.h"

BOOLEAN SyncCardStop(PVOID Context)
{
    PADAPTER Adapter = (PADAPTER)Context;
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_STOP_ABORT);
    return FALSE;
}
