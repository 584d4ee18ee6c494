#!/usr/bin/env bash
# tst_deb.sh CMAKE SOURCE_DIR: builds the .deb as a package build does (a tree of its own, the
# distribution's hardening flags), checks what it holds, what it depends on and what lintian
# says, unpacks it into a scratch root and runs the installed programs there: the window
# headless, the companion's ports and assign, the simulator on COMn. Each runs as the user
# nobody (for whom the installed tree is not writable) and, when the test is root, as root
# too: whoever runs them, comm.set and the links go to the user's configuration folder only.
set -euo pipefail
cmake=$1
src=$2
cpack="$(dirname "$cmake")/cpack"
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/kv5826r-deb.XXXXXX)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

build="$work/build"
"$cmake" -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV5826R_BUILD_TESTS=OFF \
  -DKV5826R_BUILD_BENCH=OFF -DKV5826R_DPKG_BUILDFLAGS=ON >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "configure"; }
"$cmake" --build "$build" -j4 >>"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "build"; }
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/pkg/*.deb)
echo "package: $(basename "$deb")"

dpkg-deb -c "$deb" | tee "$work/contents"
for f in usr/bin/kv5826r usr/bin/kv5826r-sim usr/bin/kv5826r-cli usr/share/applications/kv5826r.desktop \
         usr/share/icons/hicolor/scalable/apps/kv5826r.svg \
         usr/share/man/man1/kv5826r.1.gz usr/share/man/man1/kv5826r-sim.1.gz \
         usr/share/man/man1/kv5826r-cli.1.gz usr/share/doc/kv5826r/copyright \
         usr/share/doc/kv5826r/changelog.gz \
         usr/share/bash-completion/completions/kv5826r-cli; do
  grep -q " \./$f\$" "$work/contents" || fail "$f is not in the package"
done
! grep -E '/tst_|\.a$|/include/|kv5826r-build-tree' "$work/contents" || fail "test programs or build files in the package"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for p in libqt6widgets6 libqt6serialport6 qt6-qpa-plugins fonts-arphic-uming qt6-translations-l10n; do
  grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "does not depend on $p"
done
for p in mbpoll xvfb xauth libqt6test6 qt6-base-dev cmake; do
  ! grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "depends on $p, which only the tests or the build need"
done
description=$(dpkg-deb -f "$deb" Description)
for p in kv5826r-cli kv5826r-sim; do
  grep -q "$p" <<<"$description" || fail "the description does not name $p"
done

root="$work/root"
dpkg -x "$deb" "$root"

# Hardening: BIND_NOW and RELRO and the stack protector in every program; FORTIFY where the
# program calls the C library's checked functions itself (the window leaves those to Qt).
grep -q 'D_FORTIFY_SOURCE=2.*-fstack-protector-strong' "$build/CMakeFiles/kv5826r.dir/flags.make" ||
  fail "the window was not compiled with dpkg-buildflags' CPPFLAGS and CXXFLAGS"
# (Whole outputs in variables: grep -q on a pipe ends readelf early, and pipefail says so.)
for p in kv5826r kv5826r-sim kv5826r-cli; do
  bin="$root/usr/bin/$p"
  dynamic=$(readelf -d "$bin") segments=$(readelf -lW "$bin") symbols=$(readelf --dyn-syms -W "$bin")
  grep -qE 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "$p is not linked with -z now"
  grep -q GNU_RELRO <<<"$segments" || fail "$p has no RELRO segment"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$p is built without the stack protector"
  if [ "$p" != kv5826r ]; then
    grep -qE '__[a-z_]+_chk' <<<"$symbols" || fail "$p is built without FORTIFY"
  fi
done

# lintian: no error but the maintainer address, which the project does not have yet.
if command -v lintian >/dev/null; then
  lintian -I --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
  cat "$work/lintian"
  ! grep '^E:' "$work/lintian" | grep -vE 'bogus-mail-host|mail-address|maintainer-address' ||
    fail "lintian reports errors"
  ! grep -E 'hardening-no-(bindnow|relro|pie)' "$work/lintian" || fail "lintian finds hardening missing"
else
  echo "SKIP lintian: not installed"
fi

chmod -R a-w "$root"
find "$root" -printf '%p %s %T@\n' | sort >"$work/before"

# The command prefix, in $user_cmd, that runs a program as user $1 (nobody or root) with home
# $home and configuration folder $config (none: the default).
set_user_cmd() {
  local run=() xdg=()
  [ "$1" = nobody ] && [ "$(id -u)" -eq 0 ] && run=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  [ -n "$config" ] && xdg=(XDG_CONFIG_HOME="$config")
  user_cmd=(env -i PATH=/usr/bin:/bin HOME="$home" "${xdg[@]}" XDG_RUNTIME_DIR="$home/run"
    QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 "${run[@]}")
}
as_user() {
  set_user_cmd "$1"; shift
  "${user_cmd[@]}" "$@"
}

users=(nobody)
[ "$(id -u)" -eq 0 ] && users+=(root)
for who in "${users[@]}"; do
  echo "=== as $who"
  home="$work/home-$who"
  mkdir -p "$home"
  mkdir -m 700 "$home/run"
  # For nobody a configuration folder given by XDG_CONFIG_HOME; root's is ~/.config, made
  # by the programs themselves.
  if [ "$who" = nobody ]; then
    config="$work/config-nobody"
    folder="$config/kv5826r"
  else
    config=""
    folder="$home/.config/kv5826r"
  fi
  [ "$who" = nobody ] && [ "$(id -u)" -eq 0 ] && chown -R nobody "$home"
  [ -n "$config" ] && mkdir -p "$config" && { [ "$(id -u)" -ne 0 ] || chown nobody "$config"; }

  # assign makes the folder and the link; ports shows it; --remove undoes it.
  as_user "$who" "$root/usr/bin/kv5826r-cli" assign COM3 "$work/no-such-device" >"$work/out" 2>&1 ||
    { cat "$work/out"; fail "$who: assign"; }
  [ "$(readlink "$folder/COM3")" = "$work/no-such-device" ] || fail "$who: assign did not link $folder/COM3"
  as_user "$who" "$root/usr/bin/kv5826r-cli" ports >"$work/out" 2>&1 || { cat "$work/out"; fail "$who: ports"; }
  cat "$work/out"
  grep -qF "program folder: $folder" "$work/out" || fail "$who: ports names another folder"
  grep -qF "COM3  $folder/COM3 -> $work/no-such-device  missing" "$work/out" || fail "$who: ports does not show COM3"
  as_user "$who" "$root/usr/bin/kv5826r-cli" --json ports >"$work/out" 2>&1 || fail "$who: ports --json"
  grep -qF '"port":"COM3"' "$work/out" || fail "$who: ports --json lists no COM3"

  # The window takes comm.set and COM3 from that folder, says why COM3 does not open, stays up.
  printf '3,19200\r\n' >"$folder/comm.set"
  [ "$who" = nobody ] && [ "$(id -u)" -eq 0 ] && chown -R nobody "$folder"
  set +e
  as_user "$who" timeout 5 "$root/usr/bin/kv5826r" >"$work/out" 2>&1
  rc=$?
  set -e
  cat "$work/out"
  [ $rc -eq 124 ] || fail "$who: the installed tool ended by itself (exit code $rc) instead of staying up"
  grep -q "COM3 ($folder/COM3) does not open: no such device" "$work/out" ||
    fail "$who: the tool did not take comm.set and COM3 from its configuration folder"

  # The simulator as COM4 in the same folder, the companion reaching it by that name.
  set_user_cmd "$who"
  "${user_cmd[@]}" "$root/usr/bin/kv5826r-sim" --pty COM4 --addr 7 >"$work/sim.out" 2>&1 &
  sim_pid=$! # env and setpriv exec: this is the simulator
  for _ in $(seq 50); do grep -q '^ready' "$work/sim.out" && break; sleep 0.1; done
  grep -qF "ready $folder/COM4 -> " "$work/sim.out" || { cat "$work/sim.out"; fail "$who: kv5826r-sim --pty COM4"; }
  as_user "$who" "$root/usr/bin/kv5826r-cli" --port COM4 --baud 19200 address >"$work/out" 2>&1 ||
    { cat "$work/out"; fail "$who: kv5826r-cli --port COM4 did not reach the simulator"; }
  [ "$(cat "$work/out")" = 7 ] || { cat "$work/out"; fail "$who: address"; }
  kill "$sim_pid"; wait "$sim_pid" || true; sim_pid=""
  [ ! -e "$folder/COM4" ] || fail "$who: the simulator left its link behind"

  as_user "$who" "$root/usr/bin/kv5826r-cli" assign COM3 --remove >/dev/null || fail "$who: assign --remove"
  [ ! -L "$folder/COM3" ] || fail "$who: assign --remove left the link"
done

# A configuration folder that cannot be made: assign says which and exits 1.
home="$work/home-nobody" config=/proc/kv5826r-nowhere
set +e
as_user nobody "$root/usr/bin/kv5826r-cli" assign COM3 /dev/null >"$work/out" 2>&1
rc=$?
set -e
cat "$work/out"
[ $rc -eq 1 ] || fail "assign into a folder that cannot be made: exit code $rc"
grep -qF "/proc/kv5826r-nowhere/kv5826r" "$work/out" || fail "assign did not name the folder"

find "$root" -printf '%p %s %T@\n' | sort >"$work/after"
diff "$work/before" "$work/after" || fail "a program wrote into the install tree"
chmod -R u+w "$root"
echo "ok: package built, checked, unpacked; its programs ran as ${users[*]}"
