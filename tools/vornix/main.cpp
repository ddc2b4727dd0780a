// vornix: runs the Vornix miniport driver on a simulated PC with simulated
// boards and a simulated 10 Mbit/s segment. Each subcommand registers itself
// from its own file (command_registry.h).
#include <CLI/CLI.hpp>

#include "tools/vornix/command_registry.h"

int main(int argc, char** argv)
{
    CLI::App app{"Runs the Vornix NDIS 3.0 miniport driver on simulated DP8390 boards, a simulated "
                 "ISA bus and a simulated 10 Mbit/s Ethernet segment, all in virtual time."};
    app.set_version_flag("--version", "vornix 0.1");
    app.require_subcommand(1);

    std::vector<std::function<int()>> runners;
    for (const auto& command : vornix::tool::registered_commands()) {
        runners.push_back(command.setup(app));
    }

    CLI11_PARSE(app, argc, argv);
    for (const auto& run : runners) {
        int status = run();
        if (status >= 0) {
            return status;
        }
    }
    return 0;
}
