#!/usr/bin/env bash
# The manual pages render without a groff warning, the tool's page names
# every action of the usage text, both pages name every setting key of the
# settings template, and the installed pages are the rendered ones compressed.
#
# Usage: manpage_test.sh MAN_DIR KIVOLICENSETOOL KIVOSETTINGSKEYS
set -euo pipefail
dir=$1
tool=$2
keys_program=$3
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
for page in kivolicensetool.1 kivolicd.1; do
  if ! gzip -dc "$dir/$page.gz" | cmp -s - "$dir/$page"; then
    echo "FAIL $page.gz is not $page compressed"
    failures=$((failures + 1))
  fi
  page_text=$(groff -man -Tutf8 -P-cbou "$dir/$page" 2>/dev/null)
  for key in $("$keys_program"); do
    # Each key starts its own entry: the key, then its type and default.
    if ! grep -qE -- "^ *$key \\(.*default: " <<<"$page_text"; then
      echo "FAIL $page does not describe the setting $key"
      failures=$((failures + 1))
    fi
  done
done
for member in tool_version installation registry_file program_exists running port_file \
  owned_by_user server_addr terms_and_conditions_accepted logged_in email problems ok; do
  grep -qw -- "$member" <<<"$text" || { echo "FAIL kivolicensetool.1 lacks --json member $member"; failures=$((failures + 1)); }
done
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || { echo "FAIL no $section section"; failures=$((failures + 1)); }
done
exit $((failures > 0))
