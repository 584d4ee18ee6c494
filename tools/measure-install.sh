#!/usr/bin/env bash
# Measures what installing the packages costs on a fresh Debian 12: the packages apt adds and
# the disk space they take, for a station (the companion and the simulator) and a desk (the
# window, which recommends the other two), with and without recommends. As root:
#   tools/measure-install.sh DEB_FOLDER [CHROOT]
# DEB_FOLDER holds the three .deb (cpack's output, build-deb/ in the README). CHROOT (default
# /tmp/kv5826r-bookworm) gets a minbase bookworm from debootstrap, made on the first run and
# reused; its apt uses this machine's Debian sources. Only apt's own figures are read: each
# case is resolved with --assume-no, so the chroot stays fresh. Needs debootstrap and network.
set -euo pipefail
debs=$(cd "${1:?usage: measure-install.sh DEB_FOLDER [CHROOT]}" && pwd)
root=${2:-/tmp/kv5826r-bookworm}
[ "$(id -u)" -eq 0 ] || { echo "measure-install.sh: debootstrap and chroot need root" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "measure-install.sh: install debootstrap" >&2; exit 1; }
mirror=$(sed -nE 's/^URIs: *(http[^ ]*\/debian)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
mirror=${mirror:-http://deb.debian.org/debian}

if [ ! -x "$root/usr/bin/apt-get" ]; then
  debootstrap --variant=minbase bookworm "$root" "$mirror"
fi
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
  : >"$root/etc/apt/sources.list"
fi
chroot "$root" apt-get -q update >/dev/null
mkdir -p "$root/tmp/kv5826r-debs"
cp "$debs"/kv5826r*.deb "$root/tmp/kv5826r-debs/"
base=$(chroot "$root" dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed')
echo "fresh minbase bookworm: $base packages"

# measure NAME APT_OPTIONS DEB...: the new packages (ours among them) and the space they take.
measure() {
  local name=$1 opts=$2
  shift 2
  local out
  out=$(chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get install --assume-no $opts "$@" 2>&1 || true)
  local new size
  new=$(sed -nE 's/.* ([0-9]+) newly installed.*/\1/p' <<<"$out")
  size=$(sed -nE 's/^After this operation, (.*) of additional disk space will be used\.$/\1/p' <<<"$out")
  [ -n "$new" ] || { echo "$out"; echo "measure-install.sh: apt said nothing for $name" >&2; exit 1; }
  printf '%-36s %4s packages  %s\n' "$name" "$new" "$size"
}
inside() { (cd "$root" && ls "tmp/kv5826r-debs/$1"_*.deb | sed 's,^,/,'); }
station=("$(inside kv5826r-cli)" "$(inside kv5826r-sim)")
desk=("$(inside kv5826r)" "${station[@]}")
measure "station (cli + sim)" "" "${station[@]}"
measure "station (cli + sim), no recommends" "--no-install-recommends" "${station[@]}"
# The window's recommends include the other two, which apt finds only as files given to it.
measure "desk (window, cli, sim)" "" "${desk[@]}"
measure "desk (window alone), no recommends" "--no-install-recommends" "${desk[0]}"
