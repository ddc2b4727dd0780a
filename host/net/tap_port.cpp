#include "host/net/tap_port.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vornix::net {

namespace {

constexpr const char* kTunDevice = "/dev/net/tun";

std::string privilege_hint(int error)
{
    return (error == EPERM || error == EACCES) ? " (a TAP device needs root or CAP_NET_ADMIN)" : "";
}

// Sets IFF_UP on the device so that the kernel sends and takes frames.
bool bring_up(const std::string& device, std::string& error)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        error = std::string("cannot bring TAP device ") + device + " up: socket: " + std::strerror(errno);
        return false;
    }
    ifreq request{};
    // At most IFNAMSIZ - 1 characters go into a zeroed request, so the name stays terminated.
    std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    // The flags are read first and written back with IFF_UP added, so the others keep their
    // values; a device already up needs no write.
    if (ok && (request.ifr_flags & IFF_UP) == 0) {
        request.ifr_flags |= IFF_UP;
        ok = ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok) {
        // Saved first, since building the message may change errno.
        int e = errno;
        error = "cannot bring TAP device " + device + " up: " + std::strerror(e) + privilege_hint(e);
    }
    close(s);
    return ok;
}

// What the kernel refuses in an interface name, as ip link does; empty
// when the name will do. (A "%d" in it is the kernel's to fill in.)
std::string name_problem(const std::string& name)
{
    if (name.empty()) {
        return "empty";
    }
    if (name.size() >= IFNAMSIZ) {
        return std::to_string(name.size()) + " characters, at most " + std::to_string(IFNAMSIZ - 1);
    }
    if (name == "." || name == "..") {
        return "'.' and '..' cannot name an interface";
    }
    for (char c : name) {
        if (c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c))) {
            return "no '/', ':' or white space in an interface name";
        }
    }
    return "";
}

} // namespace

std::unique_ptr<TapPort> TapPort::open(Segment& segment, const std::string& device, std::string& error,
                                       PortLimits limits)
{
    if (std::string why = name_problem(device); !why.empty()) {
        error = "bad TAP device name '" + device + "': " + why;
        return nullptr;
    }
    int fd = ::open(kTunDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        error = std::string("cannot open ") + kTunDevice + " for TAP device " + device + ": " + std::strerror(e) +
                (e == ENOENT || e == ENODEV ? " (no TUN/TAP support here)" : privilege_hint(e));
        return nullptr;
    }
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        int e = errno;
        error = "cannot attach to TAP device " + device + ": " + std::strerror(e) +
                (e == EBUSY ? " (another process has it open)"
                 : e == EINVAL ? " (a device of that name exists and is not a TAP device)"
                               : privilege_hint(e));
        close(fd);
        return nullptr;
    }
    std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
    if (!bring_up(name, error)) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<TapPort>(new TapPort(segment, fd, name, limits));
}

TapPort::TapPort(Segment& segment, int fd, std::string device, PortLimits limits)
    : PortStation(segment, "tap:" + device, limits), fd_(fd), device_(std::move(device))
{
}

TapPort::~TapPort() { close(fd_); }

ssize_t TapPort::read_frame(std::span<uint8_t> buffer) { return ::read(fd_, buffer.data(), buffer.size()); }

ssize_t TapPort::write_frame(std::span<const uint8_t> frame) { return ::write(fd_, frame.data(), frame.size()); }

} // namespace vornix::net
