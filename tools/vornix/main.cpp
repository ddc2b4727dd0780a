// vornix: runs the Vornix miniport driver on a simulated PC with simulated
// boards and a simulated 10 Mbit/s segment. Each subcommand registers itself
// from its own file (command_registry.h).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <CLI/CLI.hpp>

#include "tools/vornix/command_registry.h"

namespace {

constexpr const char* kExitStatuses =
    "Exit status:\n"
    "  0        the run passed\n"
    "  1        a check failed (a corrupt or disordered frame, a rule the board model enforces,\n"
    "           a fault the wrapper saw, an adapter that did not come up, a run that did not finish)\n"
    "  2        bad input (a usage error), or an output that could not be written\n"
    "  128+N    a run stopped by signal N: 130 for Ctrl-C (SIGINT), 143 for SIGTERM\n"
    "           (vornix host serves until such a signal, then exits 0, 1 or 2 as above;\n"
    "           it exits 1 at once when its TAP device or VDE switch goes away)";

// Standard output is where the summaries go; a full disk or a closed file
// there is an error like any other.
bool stdout_written()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "vornix: cannot write standard output: %s\n",
                     errno != 0 ? std::strerror(errno) : "write error");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Runs the Vornix NDIS 3.0 miniport driver on simulated DP8390 boards, a simulated "
                 "ISA bus and a simulated 10 Mbit/s Ethernet segment, all in virtual time."};
    app.name("vornix");
    app.set_version_flag("--version", "vornix 0.1");
    app.require_subcommand(0, 1);

    std::vector<std::function<int()>> runners;
    for (const auto& command : vornix::tool::registered_commands()) {
        runners.push_back(command.setup(app));
    }
    // Set once the commands exist: a command made later takes its parent's
    // footer as its own, and would show the statuses twice.
    app.footer(kExitStatuses);
    // After a command's own footer, if it has one.
    for (CLI::App* command : app.get_subcommands({})) {
        std::string own = command->get_footer();
        command->footer(own.empty() ? std::string(kExitStatuses) : own + "\n\n" + kExitStatuses);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    if (app.get_subcommands().empty()) {
        std::fputs(app.help().c_str(), stdout);
        return stdout_written() ? 0 : 2;
    }
    int status = 0;
    for (const auto& run : runners) {
        status = run();
        if (status >= 0) {
            break;
        }
    }
    if (status < 0) {
        status = 0;
    }
    return stdout_written() ? status : 2;
}
