#!/usr/bin/env bash
# CI on a fresh machine must install every Debian package the jobs need, so that
# it never lacks one (and never skips the tests that need it): .ci/run installs
# scripts/deps.sh's "test" list before it runs the tests, and that list holds
# every package of the "run" list.
#   check_packages.sh SOURCE_DIR
set -euo pipefail
root=${1:?usage: check_packages.sh SOURCE_DIR}
# list_words NAME: the words of deps.sh's "NAME)" list.
list_words() {
  awk -v name="$1" '
    $0 ~ "^ *" name "\\) pkgs=\"" { on = 1; sub("^ *" name "\\) pkgs=\"", "") }
    on { end = sub(/" ;;.*/, ""); print; if (end) on = 0 }' "$root/scripts/deps.sh" |
    tr -s ' \n' '\n' | grep . | sort -u || true
}
run=$(list_words run)
test=$(list_words test)
[ -n "$run" ] && [ -n "$test" ] || { echo "no run and test lists found in scripts/deps.sh" >&2; exit 1; }
missing=$(comm -23 <(echo "$run") <(echo "$test"))
if [ -n "$missing" ]; then
  echo "the test list of scripts/deps.sh lacks run packages:" $missing >&2
  exit 1
fi
# The commands .ci/run runs, comments and blank lines aside, in order: the
# install must come before the tests.
commands=$(grep -v -e '^ *#' -e '^ *$' "$root/.ci/run")
deps_line=$(echo "$commands" | grep -n -m1 -E '^(exec +)?scripts/deps\.sh +test *$' | cut -d: -f1 || true)
tests_line=$(echo "$commands" | grep -n -m1 -E '^(exec +)?scripts/test\.sh( |$)' | cut -d: -f1 || true)
if [ -z "$deps_line" ] || [ -z "$tests_line" ] || [ "$deps_line" -gt "$tests_line" ]; then
  echo ".ci/run does not run scripts/deps.sh test before scripts/test.sh" >&2
  exit 1
fi
# As root, deps.sh refreshes the package index and installs what is missing.
install=$(sed -n '/^apt-get update/,$p' "$root/scripts/deps.sh")
if ! echo "$install" | grep -q 'apt-get install .*\$missing'; then
  echo "scripts/deps.sh does not update the package index and install the missing packages" >&2
  exit 1
fi
echo "$(echo "$test" | wc -l) packages of scripts/deps.sh's test list (which holds its run list), installed by .ci/run"
