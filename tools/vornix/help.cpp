// vornix help [COMMAND]: the program's help, or a command's.
#include <stdio_ext.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/vornix/command_registry.h"

namespace vornix::tool {

namespace {

// The help is longer than a block of stdio's buffer: a write that fails
// part way is reported here with its reason (the buffer's later flush no
// longer knows it), and what is left unwritten is let go.
int print(const std::string& text)
{
    if (std::fputs(text.c_str(), stdout) != EOF && std::fflush(stdout) == 0) {
        return 0;
    }
    std::fprintf(stderr, "vornix: cannot write standard output: %s\n", std::strerror(errno));
    __fpurge(stdout);
    std::clearerr(stdout);
    return 2;
}

const Registration help_command("help", [](CLI::App& app) -> std::function<int()> {
    auto topic = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand("help", "Show this help, or the help of one command");
    cmd->add_option("command", *topic, "The command to explain");
    return [&app, cmd, topic]() {
        if (!cmd->parsed()) {
            return -1;
        }
        if (topic->empty()) {
            // app.help() would show the help of the command being run: this one.
            return print(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
        }
        for (CLI::App* command : app.get_subcommands({})) {
            if (command->get_name() == *topic) {
                return print(command->help(app.get_name()));
            }
        }
        std::fprintf(stderr, "vornix help: there is no command \"%s\"; `vornix help` lists them\n", topic->c_str());
        return 2;
    };
});

} // namespace

} // namespace vornix::tool
