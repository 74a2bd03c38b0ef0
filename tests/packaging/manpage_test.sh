#!/usr/bin/env bash
# The manual pages render without a groff warning, and the tool's page names
# every action of the usage text.
#
# Usage: manpage_test.sh MAN_DIR KIVOLICENSETOOL
set -euo pipefail
dir=$1
tool=$2
failures=0
for page in kivolicensetool.1 kivolicd.1; do
  warnings=$(groff -man -ww -z "$dir/$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "FAIL $page: $warnings"
    failures=$((failures + 1))
  else
    echo "ok   $page renders without warnings"
  fi
done
text=$(groff -man -Tutf8 -P-cbou "$dir/kivolicensetool.1" 2>/dev/null)
for action in $("$tool" --help | grep -oE -- '(^| )-{1,2}[a-zA-Z-]+' | tr -d ' ' | sort -u); do
  if ! grep -qE -- "(^|[ ,])$action([ ,]|$)" <<<"$text"; then
    echo "FAIL kivolicensetool.1 does not name $action"
    failures=$((failures + 1))
  fi
done
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || { echo "FAIL no $section section"; failures=$((failures + 1)); }
done
exit $((failures > 0))
