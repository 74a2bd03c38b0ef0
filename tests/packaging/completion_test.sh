#!/usr/bin/env bash
# Runs the generated completions the way each shell does and checks what they
# offer. bash always; zsh and fish when they are installed.
#
# Usage: completion_test.sh COMPLETIONS_DIR KIVOLICENSETOOL
set -euo pipefail
dir=$1
tool=$2
failures=0

expect() {
  local what=$1 expected=$2 actual=$3
  if [ "$actual" = "$expected" ]; then
    echo "ok   $what: $actual"
  else
    echo "FAIL $what: expected [$expected], got [$actual]"
    failures=$((failures + 1))
  fi
}

# Every action of the usage text is offered as the first word.
actions=$("$tool" --help | grep -oE -- '(^| )-{1,2}[a-zA-Z-]+' | tr -d ' ' | sort -u | tr '\n' ' ')

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
touch "$files/old.ini" "$files/other.txt"

bash_complete() {
  bash --norc --noprofile -c '
    source "$1"; shift
    complete -p kivolicensetool >/dev/null || exit 1
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _kivolicensetool kivolicensetool "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$dir/kivolicensetool.bash" kivolicensetool "$@" |
    sort | tr '\n' ' ' | sed 's/ $//'
}

expect "bash registers" "complete -F _kivolicensetool kivolicensetool" \
  "$(bash --norc --noprofile -c 'source "$1"; complete -p kivolicensetool' _ "$dir/kivolicensetool.bash")"
expect "bash --set" "--set-server-address --settings" "$(bash_complete --set)"
expect "bash actions" "${actions% }" "$(bash_complete "")"
expect "bash --settings" "get set" "$(bash_complete --settings "")"
expect "bash --settings get req" "request_timeout" "$(bash_complete --settings get req)"
expect "bash --settings set on_" "on_demand_shutdown_timeout" "$(bash_complete --settings set on_)"
expect "bash --settings GET" "" "$(bash_complete --settings GET req)"
expect "bash persistence" "n no y yes" "$(bash_complete --settings set request_timeout 60 "")"
expect "bash no persistence for get" "" "$(bash_complete --settings get request_timeout "")"
expect "bash --migrate-settings" "$files/old.ini" "$(bash_complete --migrate-settings "$files/ol")"

if command -v fish >/dev/null; then
  fish_complete() {
    fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$dir/kivolicensetool.fish" "$1" |
      cut -f1 | sort | tr '\n' ' ' | sed 's/ $//'
  }
  expect "fish --set" "--set-server-address --settings" "$(fish_complete "kivolicensetool --set")"
  expect "fish --settings get req" "request_timeout" \
    "$(fish_complete "kivolicensetool --settings get req")"
  expect "fish persistence" "n no y yes" "$(fish_complete "kivolicensetool --settings set a 1 ")"
  expect "fish --migrate-settings" "$files/old.ini" \
    "$(fish_complete "kivolicensetool --migrate-settings $files/ol")"
else
  echo "skip fish: not installed"
fi

if command -v zsh >/dev/null; then
  # compadd and _describe stand in for the completion system; they print
  # what the function offers.
  zsh_complete() {
    zsh -f -c '
      compadd() { [[ $1 == -a ]] && print -l -- ${(P)2} || print -l -- "$@"; }
      _describe() { print -l -- ${${(P)4}%%:*}; }
      _files() { print _files; }
      source $1; shift
      words=(kivolicensetool "$@"); CURRENT=${#words}
      _kivolicensetool' _ "$dir/_kivolicensetool" "$@" |
      grep -x -- "${@: -1}.*" | sort | tr '\n' ' ' | sed 's/ $//'
  }
  expect "zsh --set" "--set-server-address --settings" "$(zsh_complete --set)"
  expect "zsh --settings get req" "request_timeout" "$(zsh_complete --settings get req)"
  expect "zsh persistence" "n no y yes" "$(zsh_complete --settings set a 1 "")"
  expect "zsh --migrate-settings" "_files" "$(zsh_complete --migrate-settings "")"
else
  echo "skip zsh: not installed"
fi

exit $((failures > 0))
