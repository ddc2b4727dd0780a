#include "host/net/vde_port.h"

#include <fcntl.h>
// libvdeplug's header declares C functions without saying so.
extern "C" {
#include <libvdeplug.h>
}
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vornix::net {

namespace {

constexpr const char* kPortDescription = "vornix";

} // namespace

std::unique_ptr<VdePort> VdePort::open(Segment& segment, const std::string& path, std::string& error,
                                       PortLimits limits)
{
    if (path.empty()) {
        error = "no VDE switch given";
        return nullptr;
    }
    vde_open_args args{};
    std::string url = path;
    std::string description = kPortDescription;
    errno = 0;
    VDECONN* connection = vde_open(url.data(), description.data(), &args);
    if (connection == nullptr) {
        int e = errno;
        error = "cannot connect to the VDE switch at " + path + ": " +
                (e != 0 ? std::strerror(e) : "refused") +
                (e == ENOENT || e == ECONNREFUSED ? " (is vde_switch running there?)" : "");
        return nullptr;
    }
    // Sends must never wait for the switch: a frame it cannot take now is
    // dropped and counted.
    int fd = vde_datafd(connection);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = "cannot use the VDE switch at " + path + ": " + std::strerror(errno);
        vde_close(connection);
        return nullptr;
    }
    return std::unique_ptr<VdePort>(new VdePort(segment, connection, path, limits));
}

VdePort::VdePort(Segment& segment, vdeconn* connection, std::string path, PortLimits limits)
    : PortStation(segment, "vde:" + path, limits), connection_(connection), path_(std::move(path))
{
    set_read_capacity(VDE_ETHBUFSIZE);
}

VdePort::~VdePort() { vde_close(connection_); }

int VdePort::fd() const { return vde_datafd(connection_); }

ssize_t VdePort::read_frame(std::span<uint8_t> buffer)
{
    return vde_recv(connection_, buffer.data(), buffer.size(), MSG_DONTWAIT);
}

ssize_t VdePort::write_frame(std::span<const uint8_t> frame)
{
    return vde_send(connection_, frame.data(), frame.size(), MSG_DONTWAIT);
}

} // namespace vornix::net
