#!/usr/bin/env bash
# Checks the manual pages: each page in docs/man is written with scdoc and read by
# man, which must have nothing to warn about, and every long option that the
# programs' --help prints (the server's subcommands included) is described in its
# page, so that a new option cannot go out undocumented.
#   BUILD_DIR  the build folder with rovak and rovak-server (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

fail() { echo "check-manpages: $*" >&2; exit 1; }

command -v scdoc >/dev/null || fail "scdoc is not installed (scripts/install-deps.sh installs it)"
command -v man >/dev/null || fail "man is not installed"
for program in rovak rovak-server; do
  [ -x "$build_dir/$program" ] || fail "$build_dir/$program is not built"
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for source in docs/man/*.scd; do
  page="$out/$(basename "$source" .scd)"
  scdoc <"$source" >"$page" || fail "scdoc could not write $source"
  # man prints groff's warnings (line too long, bad escape, unknown request) on standard error.
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
    fail "man could not read the page of $source"
  [ -z "$warnings" ] || fail "man warns about $source:
$warnings"
done

# long_options PROGRAM ARGUMENT...: the long options that PROGRAM ARGUMENT... --help lists,
# one a line (only those in the options column, not the ones its descriptions mention).
long_options() {
  "$@" --help | sed -n 's/^  \(-[A-Za-z0-9],\)\?\(--[A-Za-z0-9_-]*\).*/\2/p'
}

# The terms that a page describes: each line that opens an indented description
# (*--option* _VALUE_ followed by tab-indented text), with scdoc's escapes removed.
terms() {
  awk 'previous != "" && /^\t/ { print previous } { previous = /^\*/ ? $0 : "" }' "docs/man/$1.scd" |
    sed 's/\\_/_/g'
}

# documented TERMS OPTION: OPTION, in bold, opens one of the TERMS.
documented() {
  [[ $1 == *"*$2*"* ]]
}

missing=()
client_terms=$(terms rovak.1)
for option in $(long_options "$build_dir/rovak"); do
  documented "$client_terms" "$option" || missing+=("rovak $option")
done
server_terms=$(terms rovak-server.1)
server="$build_dir/rovak-server"
for command in "" serve account backup restored "account add" "account remove" "account list" "account passwd" \
  "account disable" "account enable" "account throttle-reset" "account quota"; do
  # shellcheck disable=SC2086 # the subcommand's words are split on purpose
  for option in $(long_options "$server" $command); do
    documented "$server_terms" "$option" || missing+=("rovak-server${command:+ $command} $option")
  done
done
[ "${#missing[@]}" -eq 0 ] || fail "options missing from their manual pages: ${missing[*]}"

pages=(docs/man/*.scd)
echo "check-manpages: ${#pages[@]} pages render without warnings and describe every option"
