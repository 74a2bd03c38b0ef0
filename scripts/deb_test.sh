#!/usr/bin/env bash
# Builds the Debian package, checks its contents and dependencies, installs it
# with dpkg, runs the tool as a user with a fresh home, removes the package and
# checks that nothing it installed is left. It changes the machine, so it runs
# only on CI (CI=true) or when asked with --force, and only as root.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${CI:-}" != "true" ] && [ "${1:-}" != "--force" ]; then
  echo "deb_test: skipped (it installs a package; run with --force, as root, to run it here)"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "deb_test: needs root"; exit 1; }
if dpkg-query -W -f='${Status}' kivolicensetool 2>/dev/null | grep -q "ok installed"; then
  echo "deb_test: kivolicensetool is installed already; remove it first"
  exit 1
fi

fail() { echo "FAIL: $*"; exit 1; }
build=build-deb
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DKIVO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/kivolicensetool_*.deb)
echo "== $deb"
dpkg-deb -f "$deb" Package Version Architecture Depends
dpkg-deb -c "$deb" | awk '{print $6}'

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/kivolicensetool ./usr/bin/kivolicd ./usr/share/man/man1/kivolicensetool.1.gz \
  ./usr/share/man/man1/kivolicd.1.gz ./usr/share/bash-completion/completions/kivolicensetool \
  ./usr/share/zsh/vendor-completions/_kivolicensetool \
  ./usr/share/fish/vendor_completions.d/kivolicensetool.fish \
  ./usr/lib/systemd/user/kivolicd.service ./etc/kivolicd/installations.ini \
  ./usr/share/doc/kivolicensetool/LICENSE ./usr/share/doc/kivolicensetool/copyright \
  ./usr/share/doc/kivolicensetool/changelog.gz; do
  grep -qx -- "$f" <<<"$contents" || fail "$f is not in the package"
done
! grep -qE '/include/|\.a$' <<<"$contents" || fail "headers or static libraries in the package"
# Debian's own checker, pedantic tags included; any error or warning fails.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
echo "== lintian --pedantic"
lintian --pedantic --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"
echo "lintian: no error, no warning"
depends=$(dpkg-deb -f "$deb" Depends)
# Both programs link the C++ runtime in, so libstdc++6 is not among them;
# libcurl and libcrypto are loaded on first use and named by hand.
for p in libc6 libcurl4 libssl3; do
  tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$p" || fail "Depends lacks $p: $depends"
done

user_home=$(mktemp -d)
cleanup() {
  local lock="$user_home/.config/Kivo/kivolicd/kivolicd.lock"
  [ -f "$lock" ] && kill "$(cat "$lock")" 2>/dev/null || true
  if dpkg-query -W -f='${Status}' kivolicensetool 2>/dev/null | grep -q "ok installed"; then
    dpkg --purge kivolicensetool >/dev/null || true
  fi
  rm -rf "$user_home"
}
trap cleanup EXIT

# Whatever the package would add that is not on the machine yet must be gone
# again after dpkg -r, but for its conffiles (and their folders), which only a
# purge removes.
new_paths=()
for f in $contents; do
  path=${f#.}
  path=${path%/}
  [ -n "$path" ] && [ ! -e "$path" ] && new_paths+=("$path")
done
dpkg -i "$deb"
# A user who never ran anything: not root, an empty home, no per-user registry.
chown 65534:65534 "$user_home"
out=$(env -i PATH=/usr/bin:/bin HOME="$user_home" \
  setpriv --reuid=65534 --regid=65534 --clear-groups kivolicensetool --daemonversion) ||
  fail "kivolicensetool --daemonversion failed: $out"
echo "kivolicensetool --daemonversion as a fresh user: $out"
[ "$out" = "3.4.0" ] || fail "expected 3.4.0"
lock="$user_home/.config/Kivo/kivolicd/kivolicd.lock"
[ -f "$lock" ] || fail "no service lock in the user's home"
pid=$(cat "$lock")
[ "$(readlink "/proc/$pid/exe")" = /usr/bin/kivolicd ] || fail "the running service is not /usr/bin/kivolicd"
kill "$pid"
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null || fail "the service did not stop"

dpkg -r kivolicensetool
conffiles=$(dpkg-deb -I "$deb" conffiles 2>/dev/null || true)
left=()
for path in "${new_paths[@]}"; do
  [ -e "$path" ] || continue
  kept=0
  for conffile in $conffiles; do
    case "$conffile/" in "$path"/*) kept=1 ;; esac
  done
  [ "$kept" -eq 1 ] || left+=("$path")
done
[ ${#left[@]} -eq 0 ] || fail "left after dpkg -r: ${left[*]}"
dpkg --purge kivolicensetool
for path in "${new_paths[@]}"; do
  [ -e "$path" ] && left+=("$path")
done
[ ${#left[@]} -eq 0 ] || fail "left after dpkg --purge: ${left[*]}"
echo "deb_test: PASS"
