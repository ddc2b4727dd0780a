// Where the program finds what is installed beside it: the scenarios and
// their key reference (share/vornix/scenarios), found next to the binary
// (a moved or DESTDIR install), under the install prefix, or, run from a
// build tree, in the source tree.
#pragma once

#include <string>

namespace vornix::tool {

// The key reference of scenario files (.../scenarios/README.md); the
// relative name when no copy is found.
std::string scenario_reference();

} // namespace vornix::tool
