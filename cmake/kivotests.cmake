# kivo_discover_tests(<target> [LINUX_ONLY <gtest filter>...] [WINDOWS_ONLY <gtest filter>...]
#                     [WINE_LIMITATION <gtest filter>...])
#
# gtest_discover_tests() with platform labels: the tests matching a
# LINUX_ONLY filter (e.g. "TwoUsers.*") carry the CTest label linux_only,
# those matching a WINDOWS_ONLY filter carry windows_only, and those that
# Windows passes but Wine cannot (the caller names the limitation) carry
# wine_limitation. The Windows leg runs under Wine and leaves out linux_only
# and wine_limitation; nothing is skipped silently, a label says why a test
# is not in a leg. A test that cannot even be compiled for a platform
# lives in a file of its own that CMake leaves out there.
function(kivo_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINUX_ONLY;WINDOWS_ONLY;WINE_LIMITATION")
  set(labelled)
  foreach(label linux_only windows_only wine_limitation)
    string(TOUPPER ${label} key)
    if(arg_${key})
      list(JOIN arg_${key} ":" filter)
      gtest_discover_tests(${target} TEST_FILTER "${filter}" DISCOVERY_TIMEOUT 60
                           PROPERTIES LABELS ${label})
      list(APPEND labelled ${arg_${key}})
    endif()
  endforeach()
  if(labelled)
    list(JOIN labelled ":" filter)
    gtest_discover_tests(${target} TEST_FILTER "-${filter}" DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# On Windows, a test program that loads libcurl in its own process finds the
# DLL beside itself only: copy it there after every build.
function(kivo_copy_libcurl_beside target)
  if(WIN32)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_BINARY_DIR}/bin/${KIVO_LIBCURL_NAME}
              $<TARGET_FILE_DIR:${target}>)
  endif()
endfunction()
