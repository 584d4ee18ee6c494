#!/usr/bin/env bash
# Installs the missing Debian packages of the named lists, as root, or with sudo when it is there:
#   tools/install-deps.sh run build test    tools/debian-packages-{run,build,test}.txt
# With no name, all three.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lists=("$@")
[ ${#lists[@]} -eq 0 ] && lists=(run build test)
wanted=()
for l in "${lists[@]}"; do
  f="$here/debian-packages-$l.txt"
  [ -f "$f" ] || { echo "install-deps.sh: no package list '$l' ($f)" >&2; exit 2; }
  mapfile -t -O "${#wanted[@]}" wanted < <(grep -v -E '^\s*(#|$)' "$f")
done
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  # A minimal Debian has no sudo: then only root can install.
  command -v sudo >/dev/null ||
    { echo "install-deps.sh: missing ${missing[*]}; installing needs root: run this as root (there is no sudo)" >&2; exit 1; }
  sudo="sudo"
fi
echo "installing: ${missing[*]}"
$sudo apt-get -o DPkg::Lock::Timeout=600 update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q "${missing[@]}"
