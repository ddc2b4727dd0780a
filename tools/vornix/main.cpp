// vornix: runs the Vornix miniport driver on a simulated PC with simulated
// boards and a simulated 10 Mbit/s segment. Each subcommand registers itself
// from its own file (command_registry.h).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <CLI/CLI.hpp>

#include "tools/vornix/command_registry.h"
#include "tools/vornix/help_format.h"
#include "tools/vornix/one_line.h"
#include "tools/vornix/stop_signal.h"
#include "tools/vornix/version.h"

namespace {

constexpr const char* kExitStatuses =
    "Exit status:\n"
    "  0        the run passed\n"
    "  1        a check failed (a corrupt or disordered frame, a rule the board\n"
    "           model enforces, a fault the wrapper saw, an adapter that did not\n"
    "           come up, a run that did not finish)\n"
    "  2        bad input (a usage error), or an output that could not be written;\n"
    "           a pipe whose reader has gone (| head, | tcpdump -c N) ends the\n"
    "           command quietly\n"
    "  128+N    a run stopped by signal N: 130 for Ctrl-C (SIGINT), 143 for\n"
    "           SIGTERM (vornix host serves until such a signal, then exits 0, 1\n"
    "           or 2 as above; it exits 1 at once when its TAP device or VDE\n"
    "           switch goes away)";

// Standard output is where the summaries go; a full disk or a closed file
// there is an error like any other. A reader that has gone (head, tcpdump
// -c) stopped reading on purpose: the status says the output is short, and
// no message adds to it.
bool stdout_written()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // (An earlier write may have failed, its errno long gone: a pipe
        // without a reader polls as an error.)
        pollfd out{STDOUT_FILENO, 0, 0};
        bool reader_gone = errno == EPIPE || (poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0);
        if (!reader_gone) {
            std::fprintf(stderr, "vornix: cannot write standard output: %s\n",
                         errno != 0 ? std::strerror(errno) : "write error");
        }
        return false;
    }
    return true;
}

// The command being parsed when CLI11 refused the line, null for none.
const CLI::App* parsed_command(const CLI::App& app)
{
    const CLI::App* command = nullptr;
    for (const CLI::App* c : app.get_subcommands()) {
        command = c;
    }
    return command;
}

// The word CLI11 did not take, from its message ("The following argument
// was not expected: bogus", "... arguments were not expected: 3 --frames"):
// an option among them when there is one, since a value follows it.
std::string first_extra(const std::string& message)
{
    size_t colon = message.find(": ");
    std::istringstream words(colon == std::string::npos ? message : message.substr(colon + 2));
    std::string first, word;
    while (words >> word) {
        if (word[0] == '-') {
            return word;
        }
        first = first.empty() ? word : first;
    }
    return first;
}

// CLI11's refusals as one line, like the program's own: "vornix CMD: ...",
// without CLI11's second line.
void refuse_usage(const CLI::App& app, const CLI::ParseError& e)
{
    const CLI::App* command = parsed_command(app);
    std::string prefix = command != nullptr ? "vornix " + command->get_name() : "vornix";
    std::string help = " (see " + prefix + " --help)";
    std::string message = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        std::string word = first_extra(message);
        bool option = !word.empty() && word[0] == '-';
        message = command == nullptr && !option ? "unknown command '" + word + "'"
                  : option                      ? "unknown option '" + word + "'"
                                                : "unexpected argument '" + word + "'";
        message += help;
    } else if (dynamic_cast<const CLI::ValidationError*>(&e) == nullptr) {
        // A bad value names its range already.
        message += help;
    }
    std::fprintf(stderr, "%s: %s\n", prefix.c_str(), vornix::tool::one_line(message).c_str());
}

bool watches_stop_signals(const CLI::App& app)
{
    const CLI::App* command = parsed_command(app);
    for (const auto& registered : vornix::tool::registered_commands()) {
        if (command != nullptr && command->get_name() == registered.name) {
            return registered.stops == vornix::tool::StopSignals::Watched;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // First of all: a stop signal that comes while the command is being set
    // up is kept for its run. An output whose reader has gone fails with
    // EPIPE like any other write, instead of killing the process unheard.
    vornix::tool::catch_stop_signals();
    signal(SIGPIPE, SIG_IGN);

    CLI::App app{"Runs the Vornix NDIS 3.0 miniport driver on simulated DP8390 boards, a simulated "
                 "ISA bus and a simulated 10 Mbit/s Ethernet segment, all in virtual time."};
    app.name("vornix");
    // Before the commands are made: they take the formatter they find.
    app.formatter(vornix::tool::make_help_formatter());
    app.set_version_flag("--version", std::string("vornix ") + vornix::tool::kVersion + " (commit " +
                                          vornix::tool::kCommit + ")");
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
        vornix::tool::release_stop_signals();
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        vornix::tool::release_stop_signals();
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        vornix::tool::release_stop_signals();
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        vornix::tool::release_stop_signals();
        refuse_usage(app, e);
        return 2;
    }
    if (!watches_stop_signals(app)) {
        vornix::tool::release_stop_signals();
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
