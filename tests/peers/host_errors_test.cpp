// What `vornix host` refuses: one clear line on standard error and exit
// status 2, before anything runs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/peers/host_fixture.h"

namespace vornix::peers_test {
namespace {

// One command line to be refused: the arguments that follow the host subcommand, and a piece of
// text the error line must contain.
struct Refusal {
    std::vector<std::string> args;
    const char* says;
    bool opens_vde = false;  // reaches libvdeplug, which a sanitized program cannot load
};

TEST(HostRefuses, BadInputWithOneLineAndStatusTwo)
{
    // Many cases name a switch that does not exist but expect a complaint about another option. As
    // exactly one line is allowed, they also pin the order of the checks: a bad address, or a port
    // base the driver refuses, is reported ahead of the missing switch. A new case should
    // therefore have one fault, or rely on that order knowingly.
    const std::vector<Refusal> cases = {
        {{"--vde", "/nonexistent/switch", "--ip", "10.0.0.1/24"},
         "no VDE switch at /nonexistent/switch: No such file or directory (start one with vde_switch -s "},
        {{"--vde", "/etc/passwd", "--ip", "10.0.0.1/24"}, "/etc/passwd is not a VDE switch but a file"},
        {{"--vde", "/", "--ip", "10.0.0.1/24"}, "/ is a directory but not a VDE switch: no control socket ctl in it"},
        {{"--vde", "vde:///nonexistent/switch", "--ip", "10.0.0.1/24"}, "cannot connect to the VDE switch", true},
        {{"--vde", "/nonexistent/switch", "--ip", "10.0.0.1"}, "--ip 10.0.0.1: expected ADDRESS/LENGTH"},
        {{"--vde", "/nonexistent/switch", "--ip", "10.0.0.0/24"}, "not a usable host address"},
        {{"--tap", "a-name-far-too-long-for-linux", "--ip", "10.0.0.1/24"},
         "bad TAP device name 'a-name-far-too-long-for-linux': 29 characters, at most 15"},
        // As ip link refuses them: each for what it is.
        {{"--tap", ".", "--ip", "10.0.0.1/24"}, "bad TAP device name '.': '.' and '..' cannot name an interface"},
        {{"--tap", "..", "--ip", "10.0.0.1/24"}, "'..' cannot name an interface"},
        {{"--tap", "vnx 0", "--ip", "10.0.0.1/24"}, "bad TAP device name 'vnx 0': no '/', ':' or white space"},
        {{"--tap", "vnx\n0", "--ip", "10.0.0.1/24"}, "bad TAP device name 'vnx\\n0': no '/', ':' or white space"},
        {{"--tap", "a/b", "--ip", "10.0.0.1/24"}, "no '/', ':' or white space"},
        {{"--tap", "vnx:1", "--ip", "10.0.0.1/24"}, "no '/', ':' or white space"},
        {{"--tap", "", "--ip", "10.0.0.1/24"}, "--tap: an empty name"},
        {{"--ip", "10.0.0.1/24"}, "one of --tap NAME or --vde PATH is needed"},
        {{"--vde", "/nonexistent/switch", "--ip", "10.0.0.1/24", "--io-base", "0x310"},
         "the driver refused the adapter at 0x310"},
        {{"--vde", "/nonexistent/switch", "--ip", "10.0.0.1/24", "--io-base", "0x3zz"}, "not a port address"},
        {{"--vde", "/nonexistent/switch", "--ip", "10.0.0.1/24", "--ping", "10.0.0"}, "not an IPv4 address"},
        {{"--vde", "/nonexistent/switch", "--ip", "10.0.0.1/24", "--json", "-", "--perfetto", "-"},
         "--json - and --perfetto - both claim standard output"},
    };
    for (const Refusal& c : cases) {
        // The rest of the table still runs in a sanitized build, since those refusals come before
        // the library is needed.
        if (c.opens_vde && kSanitized) {
            continue;
        }
        std::vector<std::string> args{"host"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The time limit matters because a command line accepted by mistake would start a host
        // that keeps running.
        ProgramRun r = cli_test::run_vornix(args, bounded(20s));
        EXPECT_EQ(r.exit_status, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // A name with a line break in it must be printed escaped, as the vnx\n0 case expects;
        // printed raw it would make a second line here.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Standard output may be claimed by --json or --perfetto, so a refusal must leave it
        // empty.
        EXPECT_EQ(r.out, "");
    }
}

TEST(HostRefuses, AConfigurationTheDriverRefusesNamesTheErrorLogEntry)
{
    // The option takes any port; the driver only its four bases.
    ProgramRun r = cli_test::run_vornix({"host", "--vde", "/nonexistent", "--ip", "10.0.0.1/24", "--io-base", "0x310"},
                                        bounded(20s));
    EXPECT_EQ(r.exit_status, 2);
    // The entry carries the refused port as its value, in eight hex digits: 0x310 becomes
    // 0x00000310.
    EXPECT_NE(r.err.find("NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION 0x00000310"), std::string::npos) << r.err;
}

} // namespace
} // namespace vornix::peers_test

namespace vornix::peers_test {
namespace {

// The control socket itself is not the switch: the directory it is in is.
TEST(HostRefuses, TheSwitchsSocketNamesItsDirectory)
{
    ScratchDir dir;
    std::string socket_path = dir.path("ctl");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit in sun_path. A longer one would be cut short here, and the socket would
    // then be bound under a different name from the one given to the program.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    // Binding creates the socket file. Nothing listens on it, so the refusal has to come from the
    // kind of file found, not from an attempt to talk to it.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ProgramRun r = cli_test::run_vornix({"host", "--vde", socket_path, "--ip", "10.0.0.1/24"}, bounded(20s));
    close(fd);
    EXPECT_EQ(r.exit_status, 2);
    // The whole of standard error is compared, not just a part. Dropping the last 4 characters
    // removes "/ctl", which leaves the directory the user should have named.
    EXPECT_EQ(r.err, "vornix host: " + socket_path + " is a socket, not a VDE switch; the switch is the directory it "
                     "is in (" + socket_path.substr(0, socket_path.size() - 4) + ")\n");
}

} // namespace
} // namespace vornix::peers_test
