// Writing application bytes into a TCP connection: lwIP copies them into
// segments of its own (TCP_WRITE_FLAG_COPY), once, when they are written.
// That copy is work the processor does; sending the segment, or sending it
// again after a loss, copies nothing more.
#pragma once

#include "host/cpu/processor.h"
#include "lwip/tcp.h"

namespace vornix::lwip {

inline err_t write_copied(struct tcp_pcb* pcb, const void* data, u16_t length, u8_t flags = 0)
{
    err_t e = tcp_write(pcb, data, length, static_cast<u8_t>(flags | TCP_WRITE_FLAG_COPY));
    if (e == ERR_OK) {
        cpu::charge_copy(length);
    }
    return e;
}

} // namespace vornix::lwip
