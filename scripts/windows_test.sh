#!/usr/bin/env bash
# The Windows leg: cross-builds both programs and the tests with MinGW-w64 into
# build-windows/, then runs the suite through CTest under Wine, in a Wine
# prefix made afresh for this run and removed after it. One persistent
# wineserver serves the whole run, so a process start costs a fraction of a
# second instead of a server start each time. Wine runs headless: no display,
# no Mono or Gecko download prompts.
#
# Usage: scripts/windows_test.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
cores="$(nproc 2>/dev/null || echo 2)"
build_jobs="$cores"
# Wine test processes mostly wait (process starts, the service's timers):
# three per core kept both cores of the CI machine busy without timeouts.
test_jobs=$((cores * 3))
dir=build-windows

missing=()
for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix wine wineserver wineboot; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "The Windows leg needs ${missing[*]}: run scripts/setup.sh" >&2
  exit 1
fi

if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_NOHASHDIR=1
fi

seconds() { date +%s; }
started=$(seconds)
# The HTTPS server of the login tests is a native program that the tests
# start under Wine (it runs Unix programs too): a native build of it alone.
host="$dir/host"
cmake -S . -B "$host" >/dev/null
cmake --build "$host" -j "$build_jobs" --target kivotest_httpsstandin
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DKIVO_HTTPS_STANDIN="$PWD/$host/tests/kivotest_httpsstandin" >/dev/null
cmake --build "$dir" -j "$build_jobs"
built=$(seconds)

WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/kivo-wine.XXXXXX")"
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
# Its output is kept: a prefix that cannot be made says why.
if ! { wineserver -p && wineboot -i; } >"$dir/wine-prefix.log" 2>&1; then
  echo "Making the Wine prefix failed:" >&2
  cat "$dir/wine-prefix.log" >&2
  exit 1
fi
prefixed=$(seconds)

status=0
ctest --test-dir "$dir" -LE "^(linux_only|wine_limitation)$" --output-on-failure -j "$test_jobs" --timeout 300 "$@" || status=$?
tested=$(seconds)
echo "Windows leg: build $((built - started)) s, Wine prefix $((prefixed - built)) s, tests $((tested - prefixed)) s"
exit "$status"
