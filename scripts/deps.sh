#!/usr/bin/env bash
# Installs the Debian packages a job needs, or says exactly which are missing.
#   scripts/deps.sh run    what scripts/run.sh needs: the add-on, the stand-in and the tool
#                          (with http:// downloads)
#   scripts/deps.sh test   what every job of scripts/test.sh needs
#   scripts/deps.sh fixtures  what the scripts that make tests/fixtures need
set -euo pipefail
case "${1:-test}" in
  run) pkgs="cmake ninja-build g++ googletest libsndfile1-dev libcli11-dev libcurl4-openssl-dev libflac-dev libnettle8" ;;
  test) pkgs="cmake ninja-build g++ g++-multilib googletest libbenchmark-dev clang libclang-rt-14-dev
              libcurl4-openssl-dev sox python3 pkg-config libsndfile1-dev libcli11-dev flac binutils
              clang-format git valgrind ffmpeg libflac-dev python3-mutagen libnettle8 atomicparsley
              gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-libav" ;;
  fixtures) pkgs="sox python3 ffmpeg flac atomicparsley kid3-cli python3-mutagen gstreamer1.0-tools
              gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav" ;;
  *) echo "usage: $0 run|test|fixtures" >&2; exit 2 ;;
esac
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages:$missing" >&2
  echo "install them with: sudo apt-get install -y$missing" >&2
  exit 1
fi
echo "installing:$missing" >&2
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
