#include "host/net/vde_port.h"

#include <fcntl.h>
// libvdeplug's header declares C functions without saying so.
extern "C" {
#include <libvdeplug.h>
}
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>

namespace vornix::net {

namespace {

constexpr const char* kPortDescription = "vornix";

// One descriptor that is readable when any of the given ones is: -1, with
// errno set, when it cannot be made. Negative descriptors are left out (not
// every VDE transport has a control connection).
int watch_set(std::initializer_list<int> fds)
{
    int set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) {
        return -1;
    }
    for (int fd : fds) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.fd = fd;
        if (fd >= 0 && epoll_ctl(set, EPOLL_CTL_ADD, fd, &e) != 0) {
            int error = errno;
            close(set);
            errno = error;
            return -1;
        }
    }
    return set;
}

// A plain path (not a URL such as vxvde://) must be a switch's directory,
// the one vde_switch -s makes with its control socket "ctl" in it; empty
// when it is, else why not, said for what the path is.
std::string not_a_switch(const std::string& path)
{
    if (path.find("://") != std::string::npos) {
        return "";
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        int e = errno;
        return "no VDE switch at " + path + ": " + std::strerror(e) +
               (e == ENOENT ? " (start one with vde_switch -s " + path + ")" : "");
    }
    if (S_ISSOCK(st.st_mode)) {
        std::string parent = std::filesystem::path(path).parent_path().string();
        return path + " is a socket, not a VDE switch; the switch is the directory it is in" +
               (parent.empty() ? "" : " (" + parent + ")");
    }
    if (!S_ISDIR(st.st_mode)) {
        return path + " is not a VDE switch but a file; a switch is the directory vde_switch -s makes";
    }
    struct stat control {};
    if (stat((path + "/ctl").c_str(), &control) != 0 || !S_ISSOCK(control.st_mode)) {
        return path + " is a directory but not a VDE switch: no control socket ctl in it (is vde_switch running there?)";
    }
    return "";
}

} // namespace

std::unique_ptr<VdePort> VdePort::open(Segment& segment, const std::string& path, std::string& error,
                                       PortLimits limits)
{
    if (path.empty()) {
        error = "no VDE switch given";
        return nullptr;
    }
    if (std::string why = not_a_switch(path); !why.empty()) {
        error = why;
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
    int watch = watch_set({fd, vde_ctlfd(connection)});
    if (watch < 0) {
        error = "cannot watch the VDE switch at " + path + ": " + std::strerror(errno);
        vde_close(connection);
        return nullptr;
    }
    return std::unique_ptr<VdePort>(new VdePort(segment, connection, watch, path, limits));
}

VdePort::VdePort(Segment& segment, vdeconn* connection, int watch_fd, std::string path, PortLimits limits)
    : PortStation(segment, "vde:" + path, limits), connection_(connection), watch_fd_(watch_fd),
      path_(std::move(path))
{
    set_read_capacity(VDE_ETHBUFSIZE);
}

VdePort::~VdePort()
{
    close(watch_fd_);
    vde_close(connection_);
}

int VdePort::fd() const { return watch_fd_; }

// The switch sends nothing on the control connection once the port is
// plugged in; it ends it when it goes. Anything else read there is dropped.
bool VdePort::switch_gone()
{
    int control = vde_ctlfd(connection_);
    if (control < 0) {
        return false;
    }
    pollfd p{control, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) {
        return false;
    }
    uint8_t ignored[256];
    ssize_t n = recv(control, ignored, sizeof ignored, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

ssize_t VdePort::read_frame(std::span<uint8_t> buffer)
{
    ssize_t n = vde_recv(connection_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && switch_gone()) {
        errno = ECONNRESET;  // the outside has gone for good
    }
    return n;
}

ssize_t VdePort::write_frame(std::span<const uint8_t> frame)
{
    return vde_send(connection_, frame.data(), frame.size(), MSG_DONTWAIT);
}

} // namespace vornix::net
