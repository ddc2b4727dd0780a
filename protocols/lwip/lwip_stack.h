// lwIP's process-wide state. Debian builds one stack per process: lwip_init
// runs once, one host at a time owns the stack, and when a host goes the
// TCP connections left in the stack are aborted, so that the next host (the
// next test's machine) starts from an empty stack.
#pragma once

namespace vornix::lwip {

class Host;

// lwip_init, the first time only.
void ensure_stack();
// False when another host owns the stack.
bool claim_stack(Host* host);
void release_stack(Host* host);
Host* stack_owner();
// Aborts every TCP connection the stack still keeps (active, closing,
// TIME-WAIT); listeners belong to whoever opened them.
void abort_tcp_connections();
// Lets go of the datagrams lwIP's reassembly still holds fragments of
// (they hold pbufs until they age out, IP_REASS_MAXAGE seconds).
void drop_partial_datagrams();

} // namespace vornix::lwip
