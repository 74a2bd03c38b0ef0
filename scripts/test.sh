#!/usr/bin/env bash
# Builds and runs the whole test suite twice, a plain build and one with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz targets'
# smoke run and (on CI, or with --force there) the Debian package check,
# and last the Windows leg (scripts/windows_test.sh: the MinGW-w64
# cross-build and its tests under Wine), which fails, never skips, when its
# tools are missing.
#
# --windows-only runs the Windows leg alone; --linux-only leaves it out (for
# a quick local run, never on CI). --windows is the default and is kept for
# callers that still pass it.
set -euo pipefail
cd "$(dirname "$0")/.."
linux=1
windows=1
case "${1:-}" in
  --windows) shift ;;
  --windows-only) linux=0; shift ;;
  --linux-only) windows=0; shift ;;
esac
if [ "$windows" -eq 1 ] && [ "$linux" -eq 0 ]; then
  exec ./scripts/windows_test.sh "$@"
fi
jobs="$(nproc 2>/dev/null || echo 2)"
# The sanitizer, install and package builds compile the same sources again;
# ccache, when present, makes those repeats cheap. CMake reads these at every
# first configure, the nested ones of the install test included.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_NOHASHDIR=1
fi

run() {
  local dir="$1"; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 \
    ${ctest_exclude:+-E "$ctest_exclude"}
}

run build
# One test runs the tool at a limit of four open files. The sanitizers'
# runtime needs descriptors of its own there (UBSan's check of an object's
# type opens a pipe, and reports a false type error when it cannot), so it
# runs in the plain leg above only.
ctest_exclude='^ServiceStartupTest\.TooManyOpenFilesIsNamed$' \
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run build-sanitize -DKIVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
./scripts/fuzz.sh
./scripts/deb_test.sh
if [ "$windows" -eq 1 ]; then
  ./scripts/windows_test.sh
fi
