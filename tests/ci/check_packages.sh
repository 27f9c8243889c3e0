#!/usr/bin/env bash
# .ci/run must install every Debian package scripts/deps.sh lists for the test
# and run jobs, so that CI on a fresh machine never lacks one (and never skips
# the tests that need it).
#   check_packages.sh SOURCE_DIR
set -euo pipefail
root=${1:?usage: check_packages.sh SOURCE_DIR}
# The words of deps.sh's "run)" and "test)" lists, and of .ci/run's install line.
listed=$(sed -n '/^ *\(run\|test\)) pkgs="/,/" ;;/p' "$root/scripts/deps.sh" |
  sed -e 's/^ *\(run\|test\)) pkgs="//' -e 's/" ;;.*//' | tr -s ' \n' '\n' | sort -u)
installed=$(sed -n '/apt-get install/,/>\/dev\/null/p' "$root/.ci/run" |
  sed -e 's/.*apt-get install -y -qq//' -e 's/>\/dev\/null//' -e 's/\\//' | tr -s ' \n' '\n' | sort -u)
[ -n "$listed" ] || { echo "no package lists found in scripts/deps.sh" >&2; exit 1; }
missing=$(comm -23 <(echo "$listed" | grep .) <(echo "$installed" | grep .))
if [ -n "$missing" ]; then
  echo ".ci/run does not install:" $missing >&2
  exit 1
fi
echo "$(echo "$listed" | grep -c .) packages of scripts/deps.sh, all installed by .ci/run"
