/*
 * Looks for the scenario reference in up to three places and returns the first that is a regular
 * file. The lookups take an error code, so a missing path leads on to the next candidate instead
 * of throwing.
 */
#include "tools/vornix/install_paths.h"

#include <filesystem>
#include <system_error>

namespace vornix::tool {

namespace {

namespace fs = std::filesystem;

constexpr const char* kReference = "scenarios/README.md";

fs::path program_directory()
{
    // An empty path means the link could not be read; scenario_reference then skips the candidates
    // that depend on it.
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self.parent_path();
}

} // namespace

std::string scenario_reference()
{
    std::error_code error;
    fs::path here = program_directory();
    // The build tree's program reads the source tree's copy, whatever is installed.
    bool built_here = !here.empty() && fs::equivalent(here, VORNIX_BUILD_PROGRAM_DIR, error);
    fs::path candidates[] = {
        here.empty() ? fs::path() : here / VORNIX_DATADIR_FROM_BINDIR / kReference,
        built_here ? fs::path(VORNIX_SOURCE_DIR) / kReference : fs::path(),
        fs::path(VORNIX_INSTALL_DATADIR) / kReference,
    };
    for (const fs::path& candidate : candidates) {
        if (!candidate.empty() && fs::is_regular_file(candidate, error)) {
            return fs::weakly_canonical(candidate, error).string();
        }
    }
    return kReference;
}

} // namespace vornix::tool
