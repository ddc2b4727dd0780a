#include "tools/vornix/cpu_option.h"

namespace vornix::tool {

CLI::Option* add_cpu_option(CLI::App& cmd, std::string& name)
{
    std::vector<std::string> names;
    for (const cpu::Profile& p : cpu::profiles()) {
        names.push_back(p.name);
    }
    return cmd
        .add_option("--cpu", name,
                    "Processor of the simulated PC: " + cpu::profile_names() +
                        " (ideal: code costs nothing; default: $VORNIX_CPU, else " + cpu::default_profile().name +
                        ")")
        ->type_name("PROFILE")
        ->check(CLI::IsMember(names));
}

} // namespace vornix::tool
