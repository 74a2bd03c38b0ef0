#!/usr/bin/env bash
# Installs the project into a temporary prefix, with the system registry
# compiled to point into it, and runs the installed tool as a user with a
# fresh home and no per-user registry.
#
# Usage: install_test.sh SOURCE_DIR WORK_DIR [extra cmake arguments...]
# WORK_DIR keeps the build between runs; its prefix/ is recreated each time.
set -euo pipefail
source_dir=$1
work=$2
shift 2
build="$work/build"
prefix="$work/prefix"
registry="$prefix/etc/kivolicd/installations.ini"
homes=()

fail() { echo "FAIL: $*"; exit 1; }

stop_service() {
  local lock="$1/.config/Kivo/kivolicd/kivolicd.lock" pid
  [ -f "$lock" ] || return 0
  pid=$(cat "$lock")
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
  for h in "${homes[@]}"; do stop_service "$h"; rm -rf "$h"; done
  rm -rf "$prefix"
}
trap cleanup EXIT

fresh_home() {
  local h
  h=$(mktemp -d)
  homes+=("$h")
  echo "$h"
}
# The installed tool (or another installed program) with only HOME pointing
# at the given home.
run_tool() {
  run_program kivolicensetool "$@"
}
run_program() {
  local program=$1 h=$2
  shift 2
  env -u XDG_CONFIG_HOME -u KIVOLICD_CLIENT_LOG_TO_STDOUT -u KIVOLICD_CLIENT_LOG_TO_FILE \
    -u KIVOLICD_CLIENT_USERNAME HOME="$h" "$prefix/bin/$program" "$@"
}

rm -rf "$prefix"
cmake -S "$source_dir" -B "$build" -DKIVO_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DKIVO_SYSTEM_REGISTRY_FILE="$registry" "$@" >/dev/null
cmake --build "$build" -j2 >/dev/null
cmake --install "$build" >/dev/null

echo "Installed files:"
(cd "$prefix" && find . -type f | sort)
expected=(
  bin/kivolicensetool
  bin/kivolicd
  share/man/man1/kivolicensetool.1.gz
  share/man/man1/kivolicd.1.gz
  share/bash-completion/completions/kivolicensetool
  share/zsh/site-functions/_kivolicensetool
  share/fish/vendor_completions.d/kivolicensetool.fish
  lib/systemd/user/kivolicd.service
  share/doc/kivolicensetool/README.md
  share/doc/kivolicensetool/LICENSE
  share/doc/kivolicensetool/copyright
  share/doc/kivolicensetool/changelog.gz
  etc/kivolicd/installations.ini
)
for f in "${expected[@]}"; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ "$(cd "$prefix" && find . -type f | wc -l)" -eq "${#expected[@]}" ] ||
  fail "files installed beyond the expected ones"
grep -qx "path=$prefix/bin/kivolicd" "$registry" || fail "the registry does not name the installed kivolicd"
grep -qx "ExecStart=$prefix/bin/kivolicd --mode foreground" "$prefix/lib/systemd/user/kivolicd.service" ||
  fail "the unit does not start the installed kivolicd"

# Found through the system registry, without registering.
home=$(fresh_home)
out=$(run_tool "$home" --daemonversion) || fail "--daemonversion failed: $out"
echo "--daemonversion printed: $out"
[ "$out" = "3.4.0" ] || fail "expected 3.4.0"
grep -qx "version=$out" "$registry" || fail "the registry's version differs from the service's"
[ ! -e "$home/.config/Kivo/kivolicd/installations.ini" ] || fail "a per-user registry was written"
stop_service "$home"

# Without the system registry the service beside the tool counts as installed;
# "kivolicd --stop" ends it and waits for its end.
rm "$registry"
home=$(fresh_home)
out=$(run_tool "$home" --daemonversion) || fail "--daemonversion beside the tool failed: $out"
[ "$out" = "3.4.0" ] || fail "beside the tool: expected 3.4.0, got $out"
out=$(run_program kivolicd "$home" --stop) || fail "kivolicd --stop failed: $out"
[[ "$out" == "Stopped the kivolicd service (process "*")." ]] || fail "kivolicd --stop printed: $out"
[ ! -e "$home/.config/Kivo/kivolicd/kivolicd.port" ] || fail "the port file outlived --stop"
out=$(run_program kivolicd "$home" --stop) || fail "a second kivolicd --stop failed: $out"
[ "$out" = "No kivolicd service is running for this user." ] || fail "second --stop printed: $out"

# Without that service too: the failure text, then the hint.
rm "$prefix/bin/kivolicd"
home=$(fresh_home)
status=0
out=$(run_tool "$home" --daemonversion) || status=$?
echo "without the system registry ($status):"
echo "$out"
expected_out="Could not find license service installation matching the criteria for version \"3.4.0\". \
The service version may be too old, or there is no installation registered in \
\"$home/.config/Kivo/kivolicd/installations.ini\".
Run \"kivolicd --register\" to register a service for this user, or install the kivolicensetool \
package, which registers its service in \"$registry\"."
[ "$status" -eq 1 ] || fail "expected status 1"
[ "$out" = "$expected_out" ] || fail "unexpected output"
echo "PASS"
