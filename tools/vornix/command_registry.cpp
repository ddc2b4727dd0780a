/*
 * Keeps the subcommands in one list, sorted by name again after each registration. The list is a
 * function's static, so it exists before the first static Registration adds to it, whatever the
 * initialisation order.
 */
#include "tools/vornix/command_registry.h"

#include <algorithm>
#include <cstring>

namespace vornix::tool {

std::vector<RegisteredCommand>& registered_commands()
{
    static std::vector<RegisteredCommand> commands;
    return commands;
}

Registration::Registration(const char* name, CommandSetup setup, StopSignals stops)
{
    auto& commands = registered_commands();
    commands.push_back({name, std::move(setup), stops});
    std::sort(commands.begin(), commands.end(),
              [](const RegisteredCommand& a, const RegisteredCommand& b) { return std::strcmp(a.name, b.name) < 0; });
}

} // namespace vornix::tool
