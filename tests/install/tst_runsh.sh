#!/usr/bin/env bash
# tst_runsh.sh RUN_SH: run.sh refuses before it installs or builds anything: with no display,
# and for a device that is missing or that the user may not open (as the user nobody when
# root, since root opens anything). A copy of run.sh in a scratch folder runs, so that
# nothing can be built in the source tree even if a refusal failed.
set -uo pipefail
src=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/kv5826r-runsh.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$src" "$work/run.sh"
chmod 755 "$work/run.sh"
mkdir "$work/tools"
# Reached only if a refusal did not happen.
printf '#!/bin/sh\necho "INSTALLING"; exit 0\n' >"$work/tools/install-deps.sh"
chmod 755 "$work/tools/install-deps.sh"

expect_refusal() { # name, expected text, command...
  local name=$1 text=$2; shift 2
  local out rc
  out=$(timeout 60 "$@" 2>&1); rc=$?
  echo "--- $name (exit $rc)"; echo "$out"
  [ $rc -ne 0 ] || fail "$name: run.sh did not refuse"
  [ $rc -ne 124 ] || fail "$name: run.sh hung"
  ! grep -q INSTALLING <<<"$out" || fail "$name: run.sh went on to install and build"
  grep -qF -- "$text" <<<"$out" || fail "$name: no \"$text\" in its message"
}

# --help and a bad argument: the usage, before anything else.
out=$(env -u DISPLAY "$work/run.sh" --help 2>&1); rc=$?
echo "--- --help (exit $rc)"; echo "$out"
[ $rc -eq 0 ] || fail "--help: exit code $rc"
grep -qF "Usage: ./run.sh [DEVICE]" <<<"$out" || fail "--help: no usage"
! grep -q INSTALLING <<<"$out" || fail "--help went on to install"
expect_refusal "bad option" "Usage: ./run.sh [DEVICE]" env DISPLAY=:99 "$work/run.sh" --frobnicate

expect_refusal "no display" "xvfb-run ./run.sh" \
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$work/run.sh"
expect_refusal "missing device" "$work/ttyUSB9: missing" \
  env DISPLAY=:99 "$work/run.sh" "$work/ttyUSB9"

# A character device the user may not open: one only root may use, made here (or, where the
# machine allows no mknod, one of the system's own).
pick_node() {
  local n
  for n in "$@"; do
    [ -c "$n" ] && ! "${as[@]}" test -w "$n" && { echo "$n"; return 0; }
  done
  return 1
}
as=()
[ "$(id -u)" -eq 0 ] && as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
node="$work/ttyFAKE"
if [ "$(id -u)" -ne 0 ] || ! mknod -m 600 "$node" c 1 3 2>/dev/null; then
  node=$(pick_node /dev/mem /dev/port /dev/kmsg) || { echo "SKIP permission case: no device to refuse"; exit 0; }
fi
expect_refusal "permission denied" "permission denied" \
  env DISPLAY=:99 "${as[@]}" "$work/run.sh" "$node"
echo "ok: run.sh refuses with its reasons"
