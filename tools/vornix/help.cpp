// vornix help [COMMAND]: the program's help, or a command's.
#include <cstdio>

#include <CLI/CLI.hpp>

#include "tools/vornix/command_registry.h"

namespace vornix::tool {

namespace {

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
            std::fputs(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal).c_str(),
                       stdout);
            return 0;
        }
        for (CLI::App* command : app.get_subcommands({})) {
            if (command->get_name() == *topic) {
                std::fputs(command->help(app.get_name()).c_str(), stdout);
                return 0;
            }
        }
        std::fprintf(stderr, "vornix help: there is no command \"%s\"; `vornix help` lists them\n", topic->c_str());
        return 2;
    };
});

} // namespace

} // namespace vornix::tool
