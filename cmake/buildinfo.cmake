# Writes OUTPUT with the source revision and the build date.
# SOURCE_DATE_EPOCH, when set, fixes the date so that builds can be reproduced.
set(revision "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE git_revision OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_result ERROR_QUIET)
  if(git_result EQUAL 0 AND git_revision MATCHES "^[0-9a-f]+$")
    set(revision "${git_revision}")
  endif()
endif()
string(TIMESTAMP build_date "%Y-%m-%d" UTC)

set(content "// Generated at build time; do not edit.
#include \"buildinfo.h\"

namespace KivoLicenseTool {
const char kBuildRevision[] = \"${revision}\";
const char kBuildDate[] = \"${build_date}\";
}  // namespace KivoLicenseTool
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old_content)
endif()
if(NOT "${old_content}" STREQUAL "${content}")
  file(WRITE "${OUTPUT}" "${content}")
endif()
