#!/usr/bin/env bash
# The Windows start-up benchmark under Wine: kivolicensetool.exe --version
# against a static hello-world, and a warm --daemonversion against a static
# Winsock client doing the same single exchange (bench/floorclient_windows.c),
# both references built by the same compiler as the programs. Prints a table
# of medians and ratios.
#
# Usage: bench/run_windows.sh [BUILD_DIR]   (default: build-windows)
#
# Needs Wine, hyperfine and the MinGW-w64 C compiler. Runs in a Wine prefix
# made for the run and removed after it, with one `wineserver -p` serving it
# (as scripts/windows_test.sh does), headless. Not a test: it never fails on
# slow figures.
set -euo pipefail

build_dir=${1:-build-windows}
if [[ ! -x $build_dir/bin/kivolicensetool.exe || ! -x $build_dir/bin/kivolicd.exe ]]; then
  echo "run_windows.sh: no kivolicensetool.exe and kivolicd.exe in '$build_dir/bin'; build first" >&2
  exit 2
fi
build_dir=$(cd "$build_dir" && pwd)
TOOL=$build_dir/bin/kivolicensetool.exe
KIVOLICD=$build_dir/bin/kivolicd.exe
here=$(cd "$(dirname "$0")" && pwd)
cc=x86_64-w64-mingw32-gcc-posix

missing=()
for tool in wine wineserver wineboot hyperfine "$cc"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if ((${#missing[@]} > 0)); then
  echo "run_windows.sh: missing ${missing[*]} (scripts/setup.sh; apt-get install hyperfine)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kivobench-wine-XXXXXX")
if [[ "$work$TOOL" == *[[:space:]]* ]]; then
  echo "run_windows.sh: paths with blanks are not supported" >&2
  rm -rf "$work"
  exit 2
fi
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY KIVOLICD_CLIENT_LOG_TO_STDOUT KIVOLICD_CLIENT_LOG_TO_FILE \
  KIVOLICD_CLIENT_USERNAME KIVOLICD_CLIENT_REPLY_TIMEOUT
cleanup() {
  # Ends every process of the prefix, the service included.
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

load_now() { cut -d' ' -f1 /proc/loadavg; }
load_before=$(load_now)
echo "load before: $load_before"

printf '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n' >"$work/hello.c"
"$cc" -O2 -static -o "$work/hello.exe" "$work/hello.c"
"$cc" -O2 -static -o "$work/floorclient.exe" "$here/floorclient_windows.c" -lws2_32
mkdir -p "$WINEPREFIX"
{ wineserver -p && wineboot -i; } >"$work/prefix.log" 2>&1

wine "$KIVOLICD" --register --nostdout
# The first call starts the service; the floor client must then agree with it.
version=$(wine "$TOOL" --daemonversion | tr -d '\r')
floor_version=$(wine "$work/floorclient.exe" | tr -d '\r')
if [[ -z $version || $version != "$floor_version" ]]; then
  echo "run_windows.sh: the tool says '$version', the floor client '$floor_version'" >&2
  exit 1
fi

medians_ms() {
  awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "median") col = i; next }
           { printf "%.1f\n", $col * 1000 }' "$1"
}
hf() { hyperfine -N --style basic --warmup 3 --runs 40 "$@"; }

echo "== --version against a static hello-world"
hf --export-csv "$work/version.csv" \
  -n "kivolicensetool.exe --version" "wine $TOOL --version" \
  -n "hello.exe" "wine $work/hello.exe"
mapfile -t m < <(medians_ms "$work/version.csv")
version_ms=${m[0]} hello_ms=${m[1]}

echo "== warm --daemonversion against the Winsock floor client"
hf --export-csv "$work/warm.csv" \
  -n "kivolicensetool.exe --daemonversion (warm)" "wine $TOOL --daemonversion" \
  -n "floorclient.exe -> kivolicd.exe" "wine $work/floorclient.exe"
mapfile -t m < <(medians_ms "$work/warm.csv")
warm_ms=${m[0]} floor_ms=${m[1]}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f×", a / b; else print "n/a" }'; }
echo
echo "## kivolicensetool benchmark under Wine"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(wine --version), $build_dir, service $version"
echo "load (1 min) before: $load_before; after: $(load_now)"
echo
echo "| Measurement | Median | Reference | Reference median | Ratio | Target |"
echo "|---|---:|---|---:|---:|---|"
echo "| \`--version\` | $version_ms ms | static hello-world | $hello_ms ms | $(ratio "$version_ms" "$hello_ms") | ≤ 1.3× |"
echo "| warm \`--daemonversion\` | $warm_ms ms | Winsock floor client, same service | $floor_ms ms | $(ratio "$warm_ms" "$floor_ms") | ≤ 1.3× |"
