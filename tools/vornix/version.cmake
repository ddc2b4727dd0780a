# Writes OUTPUT, the program's version with the commit it is built from
# (git describe), rewriting it only when that changed; run at every build.
# Outside a git tree (a source archive) the commit is "unknown".
execute_process(COMMAND git -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR commit STREQUAL "")
  set(commit "unknown, not built from a git tree")
endif()
set(text "// Written by tools/vornix/version.cmake at build time.\n#include \"tools/vornix/version.h\"\n\nnamespace vornix::tool {\nconst char* const kVersion = \"${VERSION}\";\nconst char* const kCommit = \"${commit}\";\n}\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
