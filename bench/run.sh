#!/usr/bin/env bash
# Measures how quickly kivolicensetool and the bundled service start and
# answer, each against a floor, and prints a table of medians and ratios.
#
# Usage: bench/run.sh [BUILD_DIR]   (default: build)
#
# Needs hyperfine, /usr/bin/time (package "time") and cc. Everything runs in
# one fresh temporary home that is removed at the end, with every service the
# benchmark started stopped. Not a test: it never fails on slow figures.
set -euo pipefail

readonly CONCURRENT_CLIENTS=32
readonly HELD_CONNECTIONS=1000
readonly HELD_PROBE_SECONDS=30

# --- Helpers, also run by hyperfine through the internal commands below. ---

# Pids of the services of the benchmark's home: the bundled service itself,
# and, during the concurrent batch, the start-logging wrapper before it execs.
service_pids() {
  local dir pid args
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    if [[ $dir/exe -ef $KIVOLICD ]]; then
      # Only ours: a service of another home has another HOME.
      args=()
      mapfile -d "" args 2>/dev/null <"$dir/environ" || continue
      local entry
      for entry in "${args[@]}"; do
        if [[ $entry == "HOME=$HOME" ]]; then
          echo "$pid"
          break
        fi
      done
    elif [[ -n ${BENCH_WRAPPER:-} ]]; then
      args=()
      mapfile -d "" args 2>/dev/null <"$dir/cmdline" || continue
      if [[ ${args[1]:-} == "$BENCH_WRAPPER" ]]; then
        echo "$pid"
      fi
    fi
  done
}

# Stops the services (they exit on SIGTERM and remove their port file) and
# waits until they are gone, so that the next call starts one afresh.
stop_services() {
  local pids pid waited=0
  pids=$(service_pids)
  [[ -z $pids ]] && return 0
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  while [[ -n $(service_pids) ]]; do
    if ((waited >= 500)); then
      for pid in $(service_pids); do kill -KILL "$pid" 2>/dev/null || true; done
      sleep 0.1
      # A killed service leaves its files behind; a stale port file would
      # turn the next cold call into a different path.
      rm -f "$BENCH_DATA/kivolicd.port" "$BENCH_DATA/kivolicd.lock"
      break
    fi
    sleep 0.01
    waited=$((waited + 1))
  done
}

# Before each run of the concurrent batch: stop the services and record how
# many the previous batch started.
prepare_batch() {
  stop_services
  if [[ -f $BENCH_WORK/starts.log ]]; then
    wc -l <"$BENCH_WORK/starts.log" >>"$BENCH_WORK/starts-per-batch"
    rm -f "$BENCH_WORK/starts.log"
  fi
}

# The concurrent first calls: all started at once, all waited for.
run_batch() {
  local i pid failures=0 pids=()
  for ((i = 0; i < CONCURRENT_CLIENTS; i++)); do
    "$TOOL" --daemonversion >/dev/null 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || failures=$((failures + 1))
  done
  echo "$failures" >>"$BENCH_WORK/batch-failures"
}

# The floor of a batch: as many /bin/true started at once the same way.
run_true_batch() {
  local i pids=()
  for ((i = 0; i < CONCURRENT_CLIENTS; i++)); do
    /bin/true &
    pids+=($!)
  done
  wait "${pids[@]}"
}

case "${1:-}" in
  __stop) stop_services; exit 0 ;;
  __prepare-batch) prepare_batch; exit 0 ;;
  __batch) run_batch; exit 0 ;;
  __truebatch) run_true_batch; exit 0 ;;
esac

# --- Setup ---

build_dir=${1:-build}
if [[ ! -d $build_dir ]]; then
  echo "run.sh: no build directory '$build_dir'" >&2
  exit 2
fi
build_dir=$(cd "$build_dir" && pwd)

find_binary() {
  local candidate
  for candidate in "$@"; do
    if [[ -x $build_dir/$candidate ]]; then
      echo "$build_dir/$candidate"
      return 0
    fi
  done
  echo "run.sh: none of $* found in $build_dir; build first" >&2
  return 1
}
TOOL=$(find_binary bin/kivolicensetool src/tool/kivolicensetool)
KIVOLICD=$(find_binary bin/kivolicd src/kivolicd/kivolicd)

missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
[[ -x /usr/bin/time ]] || missing+=(time)
command -v cc >/dev/null || missing+=(gcc)
if ((${#missing[@]} > 0)); then
  echo "run.sh: missing tools; install them with: apt-get install ${missing[*]}" >&2
  exit 2
fi

SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
BENCH_WORK=$(mktemp -d "${TMPDIR:-/tmp}/kivobench-XXXXXX")
# hyperfine without a shell splits commands at blanks.
if [[ "$BENCH_WORK$SELF$TOOL$KIVOLICD" == *[[:space:]]* ]]; then
  echo "run.sh: paths with blanks are not supported" >&2
  rm -rf "$BENCH_WORK"
  exit 2
fi

# One fresh home, nothing inherited that could change the client's path.
unset KIVOLICD_CLIENT_LOG_TO_STDOUT KIVOLICD_CLIENT_LOG_TO_FILE KIVOLICD_CLIENT_USERNAME \
  KIVOLICD_CLIENT_REPLY_TIMEOUT https_proxy HTTPS_PROXY http_proxy HTTP_PROXY all_proxy ALL_PROXY \
  BENCH_WRAPPER
export HOME=$BENCH_WORK/home
export XDG_CONFIG_HOME=$HOME/.config
export BENCH_WORK BENCH_DATA=$XDG_CONFIG_HOME/Kivo/kivolicd TOOL KIVOLICD CONCURRENT_CLIENTS
mkdir -p "$HOME"

responder_pid=
holder_pid=
cleanup() {
  trap - EXIT INT TERM
  set +e
  export BENCH_WRAPPER=$BENCH_WORK/logstart.sh
  stop_services
  [[ -n $responder_pid ]] && kill "$responder_pid" 2>/dev/null && wait "$responder_pid" 2>/dev/null
  [[ -n $holder_pid ]] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null
  rm -rf "$BENCH_WORK"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The 1-minute load average.
load_now() { cut -d' ' -f1 /proc/loadavg; }
load_before=$(load_now)
echo "load before: $load_before"

cc -O2 -o "$BENCH_WORK/floorclient" "$(dirname "$SELF")/floorclient.c"
cc -O2 -o "$BENCH_WORK/zeroresponder" "$(dirname "$SELF")/zeroresponder.c"
cc -O2 -o "$BENCH_WORK/idleholder" "$(dirname "$SELF")/idleholder.c"
FLOOR=$BENCH_WORK/floorclient

"$KIVOLICD" --register --nostdout

"$BENCH_WORK/zeroresponder" "$BENCH_WORK/zero.port" &
responder_pid=$!
for ((i = 0; i < 500; i++)); do
  [[ -s $BENCH_WORK/zero.port ]] && break
  sleep 0.01
done

# The first call starts the service; the floor client must then agree with it.
version=$("$TOOL" --daemonversion)
floor_version=$("$FLOOR")
zero_version=$("$FLOOR" "$BENCH_WORK/zero.port")
if [[ -z $version || $version != "$floor_version" || $version != "$zero_version" ]]; then
  echo "run.sh: the tool says '$version', the floor client '$floor_version'," \
    "the zero-delay responder '$zero_version'" >&2
  exit 1
fi

# One column (median, min, max) in milliseconds of each command of a
# hyperfine CSV export, in order.
column_ms() {
  awk -F, -v name="$2" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) col = i; next }
                        { printf "%.2f\n", $col * 1000 }' "$1"
}
medians_ms() { column_ms "$1" median; }

hf() { hyperfine -N --style basic "$@"; }

echo "== --version against /bin/true"
hf --warmup 5 --runs 100 --export-csv "$BENCH_WORK/version.csv" \
  -n "kivolicensetool --version" "$TOOL --version" \
  -n "/bin/true" "/bin/true"
mapfile -t m < <(medians_ms "$BENCH_WORK/version.csv")
version_ms=${m[0]} true_ms=${m[1]}

echo "== warm --daemonversion, floor client against the service and the zero-delay responder"
hf --warmup 5 --runs 100 --export-csv "$BENCH_WORK/warm.csv" \
  -n "kivolicensetool --daemonversion (warm)" "$TOOL --daemonversion" \
  -n "floorclient -> kivolicd" "$FLOOR" \
  -n "floorclient -> zeroresponder" "$FLOOR $BENCH_WORK/zero.port"
mapfile -t m < <(medians_ms "$BENCH_WORK/warm.csv")
warm_ms=${m[0]} floor_ms=${m[1]} zero_ms=${m[2]}

echo "== warm --daemonversion with $HELD_CONNECTIONS idle connections of the same user held"
# A stuck client's connections, accepted or waiting in the listen backlog.
port=$(cat "$BENCH_DATA/kivolicd.port")
"$BENCH_WORK/idleholder" "$port" "$HELD_CONNECTIONS" "$BENCH_WORK/held.ready" &
holder_pid=$!
for ((i = 0; i < 1000; i++)); do
  [[ -s $BENCH_WORK/held.ready ]] && break
  sleep 0.01
done
# One call first, bounded: a service that does not answer beside them would
# keep hyperfine waiting for minutes.
if [[ -s $BENCH_WORK/held.ready ]] &&
  KIVOLICD_CLIENT_REPLY_TIMEOUT=$HELD_PROBE_SECONDS "$TOOL" --daemonversion >/dev/null 2>&1; then
  hf --warmup 3 --runs 50 --export-csv "$BENCH_WORK/held.csv" \
    -n "kivolicensetool --daemonversion ($HELD_CONNECTIONS idle held)" "$TOOL --daemonversion"
  mapfile -t m < <(medians_ms "$BENCH_WORK/held.csv")
  held_ms=${m[0]}
  held_text="$held_ms ms"
else
  held_ms=n/a
  held_text="no answer within $HELD_PROBE_SECONDS s"
fi
echo "$held_text"
kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null || true
holder_pid=

echo "== cold first --daemonversion (service stopped before each run)"
hf --runs 15 --prepare "$SELF __stop" --export-csv "$BENCH_WORK/cold.csv" \
  -n "kivolicensetool --daemonversion (cold)" "$TOOL --daemonversion"
mapfile -t m < <(medians_ms "$BENCH_WORK/cold.csv")
cold_ms=${m[0]}
cold_min_ms=$(column_ms "$BENCH_WORK/cold.csv" min)
cold_max_ms=$(column_ms "$BENCH_WORK/cold.csv" max)

echo "== $CONCURRENT_CLIENTS concurrent first calls (service stopped before each batch)"
# Each start of a service goes through a wrapper that logs it: a service that
# loses the race for its lock and exits at once is counted too.
export BENCH_WRAPPER=$BENCH_WORK/logstart.sh
printf '#!/bin/sh\necho "$$" >>"%s"\nexec "%s" "$@"\n' "$BENCH_WORK/starts.log" "$KIVOLICD" \
  >"$BENCH_WRAPPER"
chmod 755 "$BENCH_WRAPPER"
registry=$BENCH_DATA/installations.ini
cp "$registry" "$BENCH_WORK/installations.ini.saved"
sed -i "s|^path=.*|path=$BENCH_WRAPPER|" "$registry"
hf --runs 5 --prepare "$SELF __prepare-batch" --export-csv "$BENCH_WORK/batch.csv" \
  -n "$CONCURRENT_CLIENTS concurrent first calls" "$SELF __batch"
hf --runs 5 --export-csv "$BENCH_WORK/truebatch.csv" \
  -n "$CONCURRENT_CLIENTS concurrent /bin/true" "$SELF __truebatch"
prepare_batch
cp "$BENCH_WORK/installations.ini.saved" "$registry"
mapfile -t m < <(medians_ms "$BENCH_WORK/batch.csv")
batch_ms=${m[0]}
mapfile -t m < <(medians_ms "$BENCH_WORK/truebatch.csv")
true_batch_ms=${m[0]}
starts=$(paste -sd, "$BENCH_WORK/starts-per-batch")
batch_failures=$(paste -sd, "$BENCH_WORK/batch-failures")

echo "== a service that publishes its port 1 s after its start"
# Far past the starter's first quick looks: how soon after the port file's
# writing the first call has its answer, against a whole warm call.
late_wrapper=$BENCH_WORK/latestart.sh
printf '#!/bin/sh\nsleep 1\nexec "%s" "$@"\n' "$KIVOLICD" >"$late_wrapper"
chmod 755 "$late_wrapper"
sed -i "s|^path=.*|path=$late_wrapper|" "$registry"
for ((i = 0; i < 9; i++)); do
  stop_services
  "$TOOL" --daemonversion >/dev/null
  answered=$EPOCHREALTIME
  written=$(stat -c %.9Y "$BENCH_DATA/kivolicd.port")
  awk -v a="$answered" -v w="$written" 'BEGIN { printf "%.2f\n", (a - w) * 1000 }'
done >"$BENCH_WORK/late.txt"
cp "$BENCH_WORK/installations.ini.saved" "$registry"
late_ms=$(sort -n "$BENCH_WORK/late.txt" | sed -n 5p)
echo "port file written -> answered, ms: $(paste -sd' ' "$BENCH_WORK/late.txt")"

echo "== peak RSS (warm --daemonversion, floor client)"
peak_rss_kib() {
  local i
  for ((i = 0; i < 11; i++)); do
    /usr/bin/time -v -o "$BENCH_WORK/time.txt" "$@" >/dev/null
    awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$BENCH_WORK/time.txt"
  done | sort -n | sed -n 6p
}
"$TOOL" --daemonversion >/dev/null  # the service runs again
rss_tool=$(peak_rss_kib "$TOOL" --daemonversion)
rss_floor=$(peak_rss_kib "$FLOOR")

echo "== idle service's private memory"
# The service is idle between the calls above; RssAnon is its private,
# anonymous memory (heap, stacks), what one more user's service costs.
service_pid=$(service_pids | head -n 1)
rss_anon=$(awk '/^RssAnon:/ { print $2 }' "/proc/$service_pid/status" 2>/dev/null || true)
rss_anon=${rss_anon:-n/a}
echo "RssAnon of service $service_pid: $rss_anon KiB"

load_after=$(load_now)
comparable=$(awk -v l="$load_before" 'BEGIN { print (l > 0.5) ? "no" : "yes" }')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a ~ /^[0-9.]+$/) printf "%.2f×", a / b; else print "n/a" }'; }

echo
echo "## kivolicensetool benchmark"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, commit" \
  "$(git -C "$(dirname "$SELF")" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
  "service $version"
echo "load (1 min) before: $load_before; after: $load_after"
if [[ $comparable == no ]]; then
  echo
  echo "**NOT COMPARABLE: the load before the run was above 0.5; the figures below are" \
    "not fit for a comparison with another run.**"
fi
echo
echo "| Measurement | Median | Reference | Reference median | Ratio | Target |"
echo "|---|---:|---|---:|---:|---|"
echo "| \`--version\` | $version_ms ms | \`/bin/true\` | $true_ms ms | $(ratio "$version_ms" "$true_ms") | ≤ 1.2× |"
echo "| warm \`--daemonversion\` | $warm_ms ms | floor client, same service | $floor_ms ms | $(ratio "$warm_ms" "$floor_ms") | ≤ 1.2× |"
echo "| floor client → bundled service | $floor_ms ms | floor client → zero-delay responder | $zero_ms ms | $(ratio "$floor_ms" "$zero_ms") | ≤ 1.15× |"
echo "| warm \`--daemonversion\` with $HELD_CONNECTIONS idle connections held | $held_text | warm \`--daemonversion\` | $warm_ms ms | $(ratio "$held_ms" "$warm_ms") | ≤ 2× |"
echo "| cold first \`--daemonversion\` | $cold_ms ms (min $cold_min_ms, max $cold_max_ms) | warm \`--daemonversion\` | $warm_ms ms | $(ratio "$cold_ms" "$warm_ms") | ≤ 2× |"
echo "| late port file (written 1 s after the start) → answer | $late_ms ms | warm \`--daemonversion\` | $warm_ms ms | $(ratio "$late_ms" "$warm_ms") | ≤ 2× |"
echo "| $CONCURRENT_CLIENTS concurrent first calls, wall | $batch_ms ms | 100 ms | 100.00 ms | $(ratio "$batch_ms" 100) | ≤ 1× |"
echo "| $CONCURRENT_CLIENTS concurrent first calls, wall | $batch_ms ms | $CONCURRENT_CLIENTS concurrent \`/bin/true\` (floor of the machine) | $true_batch_ms ms | $(ratio "$batch_ms" "$true_batch_ms") | |"
echo "| services started per batch | $starts | | | | 1 each |"
echo "| failed calls per batch | $batch_failures | | | | 0 each |"
echo "| peak RSS, warm \`--daemonversion\` | $rss_tool KiB | 3 MiB | 3072 KiB | $(ratio "$rss_tool" 3072) | ≤ 1× |"
echo "| peak RSS, floor client (for scale) | $rss_floor KiB | | | | |"
echo "| idle service RssAnon | $rss_anon KiB | 512 KiB | 512 KiB | $(ratio "$rss_anon" 512) | ≤ 1× |"
