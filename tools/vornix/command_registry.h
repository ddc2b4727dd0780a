// Each subcommand of the vornix program lives in a file of its own and adds
// itself to the program through a static Registration, so that a new
// subcommand touches no shared file.
#pragma once

#include <functional>
#include <vector>

namespace CLI {
class App;
}

namespace vornix::tool {

// Adds the subcommand's options to `parent` and returns what runs it once
// the command line has been parsed (its result is the program's exit status).
using CommandSetup = std::function<std::function<int()>(CLI::App& parent)>;

// Whether the command's run looks at stop_requested() (stop_signal.h) and
// so keeps the program's stop handlers; the others get the default action.
enum class StopSignals { Default, Watched };

struct Registration {
    Registration(const char* name, CommandSetup setup, StopSignals stops = StopSignals::Default);
};

struct RegisteredCommand {
    const char* name;
    CommandSetup setup;
    StopSignals stops;
};
// In order of name.
std::vector<RegisteredCommand>& registered_commands();

} // namespace vornix::tool
