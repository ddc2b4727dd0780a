// A port whose outside is the other end of a datagram socket pair: the test
// plays the outside through peer().
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <vector>

#include "host/net/port_station.h"

namespace vornix::ports_test {

class FakePort : public net::PortStation {
public:
    FakePort(net::Segment& segment, net::PortLimits limits = {}) : FakePort(segment, limits, make_pair()) {}
    ~FakePort() override
    {
        close(ends_[0]);
        close(ends_[1]);
    }
    int fd() const override { return ends_[0]; }
    int peer() const { return ends_[1]; }

    // The outside sends one frame.
    bool inject(std::span<const uint8_t> frame) const
    {
        return send(ends_[1], frame.data(), frame.size(), MSG_DONTWAIT) == ssize_t(frame.size());
    }
    // What the port handed to the outside, frame by frame.
    std::vector<std::vector<uint8_t>> taken() const
    {
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint8_t> buffer(4096);
        ssize_t n;
        while ((n = recv(ends_[1], buffer.data(), buffer.size(), MSG_DONTWAIT)) >= 0) {
            frames.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        return frames;
    }

protected:
    ssize_t read_frame(std::span<uint8_t> buffer) override
    {
        return recv(ends_[0], buffer.data(), buffer.size(), MSG_DONTWAIT);
    }
    ssize_t write_frame(std::span<const uint8_t> frame) override
    {
        return send(ends_[0], frame.data(), frame.size(), MSG_DONTWAIT);
    }

private:
    struct Ends {
        int fds[2] = {-1, -1};
    };
    static Ends make_pair()
    {
        Ends e;
        socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, e.fds);
        return e;
    }
    FakePort(net::Segment& segment, net::PortLimits limits, Ends e)
        : PortStation(segment, "fake", limits), ends_{e.fds[0], e.fds[1]}
    {
    }
    int ends_[2];
};

// A frame of `size` bytes: broadcast destination, experimental EtherType
// 0x88B5, then a pattern tagged with `tag`.
inline std::vector<uint8_t> test_frame(size_t size, uint8_t tag)
{
    std::vector<uint8_t> f(size);
    for (size_t i = 0; i < size; i++) {
        f[i] = uint8_t(tag + i * 7);
    }
    for (size_t i = 0; i < 6 && i < size; i++) {
        f[i] = 0xFF;
    }
    for (size_t i = 6; i < 12 && i < size; i++) {
        f[i] = uint8_t(0x02 + (i == 6 ? 0 : tag));
    }
    if (size >= 14) {
        f[12] = 0x88;
        f[13] = 0xB5;
    }
    return f;
}

} // namespace vornix::ports_test
