#!/usr/bin/env bash
# Fails when a ctest name cannot be typed back: every name must be printable ASCII, at most 120
# characters, and a parameterised case must carry its table's name, not a bare index ("…/3") that
# moves whenever a row is added.
#
#   check-test-names.sh <ctest> <build dir>
set -euo pipefail
ctest=$1 build=$2

# Listed from a folder of its own that takes in the build's tests: ctest writes its log where it runs,
# and the build's Testing/ keeps the record of the run this check is part of.
list=$(mktemp -d)
trap 'rm -rf "$list"' EXIT
printf 'subdirs("%s")\n' "$(realpath "$build")" >"$list/CTestTestfile.cmake"
names=$("$ctest" --test-dir "$list" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[[ -n $names ]] || { echo "no tests listed in $build" >&2; exit 1; }

bad=$(LC_ALL=C grep -nP '[^\x21-\x7e]|^.{121,}$|/[0-9]+$' <<<"$names" || true)
if [[ -n $bad ]]; then
  echo "test names that are not short, printable and named by their case:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "$(wc -l <<<"$names") test names checked"
