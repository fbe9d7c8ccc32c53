# Writes OUTPUT with the version, the short commit hash and the build time.
# The file is rewritten only when the version or commit differ from what it holds;
# the build time is then the time of the first build of that commit.
execute_process(
  COMMAND git -C ${SOURCE_DIR} rev-parse --short HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
set(marker "// identity: ${VERSION} ${commit}")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} first LIMIT_COUNT 1)
  if(first STREQUAL marker)
    return()
  endif()
endif()
# string(TIMESTAMP) honours SOURCE_DATE_EPOCH for reproducible builds.
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUTPUT} "${marker}
#include \"version/version.h\"

namespace harbinet::version {
const char* const Version = \"${VERSION}\";
const char* const GitCommit = \"${commit}\";
const char* const BuildTime = \"${built}\";
}  // namespace harbinet::version
")
