#!/bin/sh
# Installs the Debian packages that the build, the tests and `make run` need,
# but only those that are missing, so that a prepared machine starts at once.
set -e
packages="cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev
  libvterm-dev tmux uucp lrzsz python3 libclang-rt-14-dev procps tio picocom minicom
  exim4-daemon-light man-db groff-base libtelnet-dev pkg-config ser2net python3-serial"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "torvane: missing Debian packages:$missing" >&2
  echo "torvane: run as root: apt-get update && apt-get install -y --no-install-recommends$missing" >&2
  exit 1
fi
echo "torvane: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
