// What `vornix host` refuses: one clear line on standard error and exit
// status 2, before anything runs.
#include <gtest/gtest.h>

#include "tests/peers/host_fixture.h"

namespace vornix::peers_test {
namespace {

struct Refusal {
    std::vector<std::string> args;
    const char* says;
    bool opens_vde = false;  // reaches libvdeplug, which a sanitized program cannot load
};

TEST(HostRefuses, BadInputWithOneLineAndStatusTwo)
{
    const std::vector<Refusal> cases = {
        {{"--vde", "/nonexistent/switch", "--ip", "10.0.0.1/24"}, "cannot connect to the VDE switch", true},
        {{"--vde", "/nonexistent/switch", "--ip", "10.0.0.1"}, "--ip 10.0.0.1: expected ADDRESS/LENGTH"},
        {{"--vde", "/nonexistent/switch", "--ip", "10.0.0.0/24"}, "not a usable host address"},
        {{"--tap", "a-name-far-too-long-for-linux", "--ip", "10.0.0.1/24"}, "TAP device name"},
        {{"--ip", "10.0.0.1/24"}, "one of --tap NAME or --vde PATH is needed"},
        {{"--vde", "/nonexistent/switch", "--ip", "10.0.0.1/24", "--io-base", "0x310"},
         "the driver refused the adapter at 0x310"},
        {{"--vde", "/nonexistent/switch", "--ip", "10.0.0.1/24", "--io-base", "0x3zz"}, "not a port address"},
        {{"--vde", "/nonexistent/switch", "--ip", "10.0.0.1/24", "--ping", "10.0.0"}, "not an IPv4 address"},
    };
    for (const Refusal& c : cases) {
        if (c.opens_vde && kSanitized) {
            continue;
        }
        std::vector<std::string> args{"host"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramRun r = cli_test::run_vornix(args, bounded(20s));
        EXPECT_EQ(r.exit_status, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(HostRefuses, AConfigurationTheDriverRefusesNamesTheErrorLogEntry)
{
    // The option takes any port; the driver only its four bases.
    ProgramRun r = cli_test::run_vornix({"host", "--vde", "/nonexistent", "--ip", "10.0.0.1/24", "--io-base", "0x310"},
                                        bounded(20s));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION 0x00000310"), std::string::npos) << r.err;
}

} // namespace
} // namespace vornix::peers_test
