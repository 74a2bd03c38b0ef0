#!/usr/bin/env bash
# Makes the Windows ZIP and installer with CPack and checks them under Wine:
# the ZIP holds exactly the programs, their DLLs, README and LICENSE, and
# works as unpacked, its service stopped again with "kivolicd --stop"; the
# installer, run silently, puts the same files into the Program Files known
# folder + "kivolicd\" and registers the installed service in the system
# registry below ProgramData, beside an installation that was registered there
# before; its uninstaller, run while the installed service runs, stops that
# service and removes the files, its registry keys and its own registration
# only, the registry file once nothing else is registered in it, and leaves
# the user's own files.
#
# Usage: windows_package_test.sh BUILD_DIR WINE
# Runs in the Wine prefix of the caller (WINEPREFIX); it changes machine-wide
# folders of that prefix, so it must not run beside other tests.
set -euo pipefail
build=$1
wine=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

unix_path() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
program_files=$(unix_path 'C:\Program Files')
program_data=$(unix_path 'C:\ProgramData')
[ -d "$program_files" ] && [ -d "$program_data" ] || fail "no Wine prefix at ${WINEPREFIX:-~/.wine}"
install_dir="$program_files/kivolicd"
registry="$program_data/Kivo/kivolicd/installations.ini"
[ ! -e "$install_dir" ] && [ ! -e "$registry" ] || fail "the prefix holds an installation already"

(cd "$build" && cpack -G "ZIP;NSIS" -B "$work/packages" >"$work/cpack.log" 2>&1) \
  || { cat "$work/cpack.log"; fail "cpack"; }
zip=$(ls "$work"/packages/kivolicensetool-*-win64.zip)
installer=$(ls "$work"/packages/kivolicensetool-*-win64.exe)

# The files a user gets: the programs, every DLL they load beside them
# (the DLLs of build/bin), README and LICENSE.
expected=$( (cd "$build/bin" && ls kivolicensetool.exe kivolicd.exe *.dll); echo README.md; echo LICENSE)
expected=$(sort <<<"$expected")
zipped=$(unzip -Z1 "$zip" | sed -n 's|^[^/]*/||p' | grep -v '^$' | sort)
[ "$zipped" = "$expected" ] || fail "ZIP content: $(echo $zipped), expected: $(echo $expected)"

run() { "$wine" "$@" 2>/dev/null | tr -d '\r'; }
# The service's files in the prefix's user folder.
service_files="$(unix_path "$(run cmd /c 'echo %APPDATA%')")/Kivo/kivolicd"
[ -n "$service_files" ] && [ ! -e "$service_files/kivolicd.port" ] || fail "no user folder: $service_files"

# Unpacked, with nothing registered, the tool uses the service beside it. It
# is unpacked on drive C: as a user would; the trust check refuses a program
# below a folder that everyone may write, as the Unix /tmp is seen from Wine.
unzipped="$(unix_path 'C:\')/Kivo Tool"
trap 'rm -rf "$work" "$unzipped"' EXIT
mkdir "$unzipped"
unzip -q "$zip" -d "$unzipped"
unpacked=$(ls -d "$unzipped"/kivolicensetool-*-win64)
out=$(run "$unpacked/kivolicensetool.exe" --daemonversion) || fail "unpacked --daemonversion: $out"
[ "$out" = "3.4.0" ] || fail "unpacked --daemonversion printed: $out"
run "$unpacked/kivolicensetool.exe" --status | grep -q '^Service installation: .*kivolicd.exe (version 3.4.0, beside the tool, no registry names one)$' \
  || fail "the status does not name the service beside the tool: $(run "$unpacked/kivolicensetool.exe" --status)"
[ ! -e "$service_files/installations.ini" ] || fail "the unpacked tool registered something"
[ -f "$service_files/kivolicd.port" ] || fail "no service running from the unpacked folder"
out=$(run "$unpacked/kivolicd.exe" --stop) || fail "kivolicd --stop: $out"
[[ "$out" == "Stopped the kivolicd service (process "*")." ]] || fail "kivolicd --stop printed: $out"
[ ! -e "$service_files/kivolicd.port" ] || fail "the port file outlived kivolicd --stop"
out=$(run "$unpacked/kivolicd.exe" --stop) || fail "second kivolicd --stop: $out"
[ "$out" = "No kivolicd service is running for this user." ] || fail "second --stop printed: $out"

# Another installation, registered before: it must survive the uninstall.
mkdir -p "$(dirname "$registry")"
printf '[other]\r\nversion=3.3.0\r\npath=C:\\Other\\kivolicd.exe\r\n' >"$registry"

"$wine" "$installer" /S || fail "installer exit status $?"
installed=$( (cd "$install_dir" && ls) | grep -vx 'Uninstall.exe' | sort)
[ "$installed" = "$expected" ] || fail "installed: $(echo $installed), expected: $(echo $expected)"
tr -d '\r' <"$registry" >"$work/registry"
grep -qx '\[kivolicd-system\]' "$work/registry" || fail "no section of the installation: $(cat "$work/registry")"
grep -qx 'version=3.4.0' "$work/registry" || fail "no version: $(cat "$work/registry")"
grep -qx 'path=C:\\Program Files\\kivolicd\\kivolicd.exe' "$work/registry" \
  || fail "wrong path: $(cat "$work/registry")"
grep -qx '\[other\]' "$work/registry" || fail "the other installation was lost"

# The installed tool runs from its folder, DLLs included.
version=$("$wine" "$install_dir/kivolicensetool.exe" --version | tr -d '\r' | head -1)
[[ "$version" == "kivolicensetool v3.4.0 "* ]] || fail "installed tool: $version"
"$wine" reg query 'HKLM\Software\Kivo\kivolicensetool' >/dev/null 2>&1 || fail "no registry key of the installation"

uninstall() {
  # The uninstaller copies itself to a temporary folder and returns at once;
  # the copy removes the files.
  "$wine" "$install_dir/Uninstall.exe" /S || fail "uninstaller exit status $?"
  for _ in $(seq 600); do
    [ -e "$install_dir" ] || return 0
    sleep 0.1
  done
  fail "still installed after 60 s: $(ls "$install_dir")"
}
# The installed service runs while it is uninstalled: it is stopped, and
# nothing of the installation stays behind; the user's own files do.
out=$(run "$install_dir/kivolicensetool.exe" --daemonversion) || fail "installed --daemonversion: $out"
[ "$out" = "3.4.0" ] || fail "installed --daemonversion printed: $out"
[ -f "$service_files/kivolicd.port" ] || fail "the installed service does not run"
uninstall
[ ! -e "$service_files/kivolicd.port" ] && [ ! -e "$service_files/kivolicd.lock" ] \
  || fail "the service was not stopped cleanly: $(ls "$service_files")"
[ -f "$service_files/kivolicd.ini" ] || fail "the user's settings went with the uninstall"
! "$wine" reg query 'HKLM\Software\Kivo' >/dev/null 2>&1 || fail "registry key left: HKLM\Software\Kivo"
tr -d '\r' <"$registry" >"$work/registry" || fail "the registry file of the other installation was removed"
! grep -q 'kivolicd-system' "$work/registry" || fail "registration left: $(cat "$work/registry")"
grep -qx 'path=C:\\Other\\kivolicd.exe' "$work/registry" || fail "the other installation was lost"

# Alone in the registry, the installation takes the file and folders with it.
rm -f "$registry"
"$wine" "$installer" /S || fail "installer exit status $?"
[ -f "$registry" ] || fail "no registry file after the second install"
uninstall
[ ! -e "$program_data/Kivo" ] || fail "left behind: $(find "$program_data/Kivo")"
echo "PASS"
