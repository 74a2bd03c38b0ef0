#!/usr/bin/env bash
# The Windows start-up benchmark under Wine: kivolicensetool.exe --version
# against a static hello-world, a warm --daemonversion against a static
# Winsock client doing the same single exchange (bench/floorclient_windows.c),
# both references built by the same compiler as the programs, and a warm
# --daemonversion while one process holds 1,000 idle connections to the
# service, against the warm call. Prints a table of medians and ratios.
#
# Usage: bench/run_windows.sh [BUILD_DIR]   (default: build-windows)
#
# Needs Wine, the MinGW-w64 C compiler and a native C compiler (cc). Runs in
# a Wine prefix made for the run and removed after it, with one
# `wineserver -p` serving it (as scripts/windows_test.sh does), headless.
# Not a test: it never fails on slow figures.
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
for tool in wine wineserver wineboot "$cc" cc; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if ((${#missing[@]} > 0)); then
  echo "run_windows.sh: missing ${missing[*]} (scripts/setup.sh)" >&2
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

# Each pair is measured in alternation, one run of each in turn, so that a
# change in the machine's load falls on both alike: the ratio, not the
# absolute figure, is what this measures.
runs=40
warmup=3
# The status tells a refusal of the program's own (1, with its message above)
# from a crash, which WINEDEBUG=-all leaves unreported.
failed() {
  echo "run_windows.sh: '$1' failed with exit status $2 in run $(($3 + 1))" >&2
  exit 1
}
# Median wall time in ms of the command run in alternation with another:
# interleaved A B names the arrays to fill.
interleave() {
  local -n times_a=$1 times_b=$2
  local -a cmd_a cmd_b
  IFS=' ' read -r -a cmd_a <<<"$3"
  IFS=' ' read -r -a cmd_b <<<"$4"
  local i start
  for ((i = 0; i < warmup + runs; i++)); do
    start=$EPOCHREALTIME
    "${cmd_a[@]}" >/dev/null || failed "$3" $? "$i"
    ((i < warmup)) || times_a+=("$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", (b - a) * 1000 }')")
    start=$EPOCHREALTIME
    "${cmd_b[@]}" >/dev/null || failed "$4" $? "$i"
    ((i < warmup)) || times_b+=("$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", (b - a) * 1000 }')")
  done
}
median() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "== --version against a static hello-world ($runs runs each, alternating)"
version_times=() hello_times=()
interleave version_times hello_times "wine $TOOL --version" "wine $work/hello.exe"
version_ms=$(median "${version_times[@]}") hello_ms=$(median "${hello_times[@]}")

echo "== warm --daemonversion against the Winsock floor client ($runs runs each, alternating)"
warm_times=() floor_times=()
interleave warm_times floor_times "wine $TOOL --daemonversion" "wine $work/floorclient.exe"
warm_ms=$(median "${warm_times[@]}") floor_ms=$(median "${floor_times[@]}")

# Wine's sockets are the host's, so the native holder of bench/run.sh holds
# connections to the service under Wine as well.
held=1000
echo "== warm --daemonversion while one process holds $held idle connections ($runs runs)"
cc -O2 -o "$work/idleholder" "$here/idleholder.c"
port_file=$(find "$WINEPREFIX/drive_c/users" -name kivolicd.port -path '*Kivo*' | head -n 1)
port=$(tr -d '\r\n' <"$port_file")
"$work/idleholder" "$port" "$held" "$work/held.ready" &
holder=$!
for ((i = 0; i < 300; i++)); do
  [[ -s $work/held.ready ]] && break
  sleep 0.1
done
[[ -s $work/held.ready ]] || { echo "run_windows.sh: the idle connections were not all made" >&2; exit 1; }
held_times=()
held_failed=0
for ((i = 0; i < warmup + runs; i++)); do
  start=$EPOCHREALTIME
  # A service that cannot keep up would keep each call for the default two
  # minutes.
  if ! KIVOLICD_CLIENT_REPLY_TIMEOUT=30 wine "$TOOL" --daemonversion >/dev/null; then
    held_failed=1
    break
  fi
  ((i < warmup)) || held_times+=("$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", (b - a) * 1000 }')")
done
kill "$holder"
wait "$holder" 2>/dev/null || true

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
if ((held_failed)); then
  echo "| warm \`--daemonversion\`, $held idle connections held | no answer within 30 s | warm \`--daemonversion\` | $warm_ms ms | failed | ≤ 2× |"
else
  held_ms=$(median "${held_times[@]}")
  echo "| warm \`--daemonversion\`, $held idle connections held | $held_ms ms | warm \`--daemonversion\` | $warm_ms ms | $(ratio "$held_ms" "$warm_ms") | ≤ 2× |"
fi
