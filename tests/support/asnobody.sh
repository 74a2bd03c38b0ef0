#!/usr/bin/env bash
# Runs a test program as the unprivileged user nobody (uid and gid 65534, no
# supplementary groups), with a home and temporary folder of its own, so that
# the checks for the own user meet a user id other than 0 (CI runs as root).
# Exits 77, which CTest shows as a skip, where this is not root or setpriv is
# missing; fails when nobody cannot reach the program.
#
# Usage: asnobody.sh PROGRAM [ARGUMENT...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: only root can run the tests as nobody"
  exit 77
fi
if ! command -v setpriv >/dev/null 2>&1; then
  echo "skipped: setpriv (util-linux) is not installed"
  exit 77
fi
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
if ! "${as_nobody[@]}" test -x "$1"; then
  echo "nobody cannot run $1: every folder above the build folder must be searchable by others"
  exit 1
fi
home=$(mktemp -d /tmp/kivo-nobody-XXXXXX)
trap 'rm -rf "$home"' EXIT
chown 65534:65534 "$home"
status=0
"${as_nobody[@]}" env HOME="$home" TMPDIR="$home" USER=nobody LOGNAME=nobody "$@" || status=$?
exit "$status"
