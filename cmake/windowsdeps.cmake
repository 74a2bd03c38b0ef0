# What the Windows cross-build uses in place of the Linux packages that
# find_package finds: Debian ships libcurl, nlohmann-json and GoogleTest for
# the build machine only.

include(${CMAKE_CURRENT_LIST_DIR}/windowsdelayload.cmake)

# libcurl with Schannel, built from Debian's curl source package.
include(${CMAKE_CURRENT_LIST_DIR}/windowscurl.cmake)

# nlohmann-json is headers only, but /usr/include must not reach the MinGW
# compiler (glibc's headers would shadow the Windows ones): only its own
# folder is copied into the build folder.
find_path(KIVO_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT KIVO_NLOHMANN_JSON_INCLUDE)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev")
endif()
file(COPY ${KIVO_NLOHMANN_JSON_INCLUDE}/nlohmann DESTINATION ${PROJECT_BINARY_DIR}/hostheaders)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/hostheaders)

# No C++ runtime DLLs to ship or to find: libstdc++, libgcc and winpthread
# are linked into every program. libcurl is the only DLL beside them.
add_link_options(-static)

# The test binaries are listed when CTest runs them, inside the test run's
# Wine prefix, not at build time in whatever prefix the builder has.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

if(KIVO_BUILD_TESTS)
  # GoogleTest from the source Debian's libgtest-dev ships, for MinGW.
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(kivo_gtest gtest gtest_main)
    if(NOT TARGET GTest::${kivo_gtest})
      add_library(GTest::${kivo_gtest} ALIAS ${kivo_gtest})
    endif()
  endforeach()
endif()
