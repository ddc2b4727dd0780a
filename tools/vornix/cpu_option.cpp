/*
 * Builds the --cpu option in its two forms, which differ only in the default that the help text
 * names, and turns a checker's option value into a profile.
 */
#include "tools/vornix/cpu_option.h"

namespace vornix::tool {

namespace {

// default_text goes only into the help; nothing here writes it to name, so the fallback must be
// applied where the name is resolved.
CLI::Option* add_profile_option(CLI::App& cmd, std::string& name, const std::string& default_text)
{
    std::vector<std::string> names;
    for (const cpu::Profile& p : cpu::profiles()) {
        names.push_back(p.name);
    }
    return cmd
        .add_option("--cpu", name,
                    "Processor of the simulated PC: " + cpu::profile_names() + " (ideal: code costs nothing; default: " +
                        default_text + ")")
        ->type_name("PROFILE")
        ->check(CLI::IsMember(names));
}

} // namespace

CLI::Option* add_cpu_option(CLI::App& cmd, std::string& name)
{
    return add_profile_option(cmd, name, "$VORNIX_CPU, else " + cpu::default_profile().name);
}

CLI::Option* add_checker_cpu_option(CLI::App& cmd, std::string& name)
{
    return add_profile_option(cmd, name,
                              cpu::ideal_profile().name + ", whatever $VORNIX_CPU says, unlike the commands that "
                                                          "run traffic, which default to a period PC");
}

const cpu::Profile& checker_profile(const std::string& name)
{
    // A name that find_profile does not know gives the ideal profile, not an error.
    const cpu::Profile* p = cpu::find_profile(name);
    return p != nullptr ? *p : cpu::ideal_profile();
}

} // namespace vornix::tool
