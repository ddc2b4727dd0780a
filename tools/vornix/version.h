// The program's version and the commit it was built from (the build
// writes them, tools/vornix/version.cmake).
#pragma once

namespace vornix::tool {

extern const char* const kVersion;  // "0.1"
extern const char* const kCommit;   // git describe, e.g. "521ba1d0c3f2-dirty"

} // namespace vornix::tool
