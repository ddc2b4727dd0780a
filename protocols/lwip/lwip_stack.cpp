#include "protocols/lwip/lwip_stack.h"

#include "lwip/init.h"
#include "lwip/ip4_frag.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace vornix::lwip {

namespace {
bool initialized = false;
Host* owner = nullptr;
} // namespace

void ensure_stack()
{
    if (!initialized) {
        lwip_init();
        initialized = true;
    }
}

bool claim_stack(Host* host)
{
    if (owner != nullptr && owner != host) {
        return false;
    }
    // Reached by the present owner too: claiming twice succeeds, and one release still ends it.
    owner = host;
    return true;
}

void release_stack(Host* host)
{
    if (owner == host) {
        owner = nullptr;
    }
}

Host* stack_owner() { return owner; }

void abort_tcp_connections()
{
    // tcp_abort unlinks the pcb, so always take the list's head again.
    while (tcp_active_pcbs != nullptr) {
        tcp_abort(tcp_active_pcbs);
    }
    while (tcp_tw_pcbs != nullptr) {
        tcp_abort(tcp_tw_pcbs);
    }
}

void drop_partial_datagrams()
{
    // Each tick ages every datagram by one; past the limit it is freed.
    for (int tick = 0; tick <= IP_REASS_MAXAGE; tick++) {
        ip_reass_tmr();
    }
}

} // namespace vornix::lwip
