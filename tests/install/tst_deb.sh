#!/usr/bin/env bash
# tst_deb.sh CMAKE SOURCE_DIR: builds the three .deb packages as a package build does (a copy
# of the checkout, a build tree of its own, the distribution's hardening flags) and checks
#  - what each holds and depends on: the companion's and the simulator's dependencies, followed
#    all the way down, hold nothing graphical; the window recommends the other two;
#  - that one version, project()'s, is in the packages, the programs' --version, the man pages,
#    the changelog and the metainfo;
#  - lintian, the hardening, and that no build or source path is inside a program;
#  - each package unpacked alone into a scratch root, its programs run there as the user nobody
#    (for whom the installed tree is not writable) and, when the test is root, as root too;
#  - a second build in another folder, after the sources' file times changed, gives the same
#    packages byte for byte.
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

version=$(sed -nE 's/^project\(kv5826r VERSION ([0-9.]+)[ )].*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no version in project() of $src/CMakeLists.txt"
arch=$(dpkg --print-architecture)

# The checkout as a package build gets it: the files git knows (or all but build folders).
mkdir "$work/src"
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$src" --null -T - -cf - | tar -C "$work/src" -xf -
else
  tar -C "$src" --exclude='./build*' -cf - . | tar -C "$work/src" -xf -
fi

# build_packages NAME: configures and builds $work/NAME from $work/src, packages into
# $work/NAME-pkg.
build_packages() {
  local b="$work/$1"
  "$cmake" -S "$work/src" -B "$b" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV5826R_BUILD_TESTS=OFF \
    -DKV5826R_BUILD_BENCH=OFF -DKV5826R_DPKG_BUILDFLAGS=ON >"$work/$1.log" 2>&1 ||
    { cat "$work/$1.log"; fail "configure $1"; }
  "$cmake" --build "$b" -j2 >>"$work/$1.log" 2>&1 || { tail -50 "$work/$1.log"; fail "build $1"; }
  (cd "$b" && "$cpack" -G DEB -B "$work/$1-pkg") >"$work/$1-cpack.log" 2>&1 ||
    { cat "$work/$1-cpack.log"; fail "cpack -G DEB ($1)"; }
}
unset SOURCE_DATE_EPOCH # the builder sets nothing
build_packages first
build="$work/first"
pkg="$work/first-pkg"
for p in kv5826r kv5826r-cli kv5826r-sim; do
  [ -f "$pkg/${p}_${version}_${arch}.deb" ] || { ls "$pkg"; fail "no ${p}_${version}_${arch}.deb"; }
done
[ "$(ls "$pkg"/*.deb | wc -l)" -eq 3 ] || { ls "$pkg"; fail "not three packages"; }
deb() { echo "$pkg/${1}_${version}_${arch}.deb"; }

# --- What each package holds: its own programs, pages, docs; nothing of the others.
declare -A holds=(
  [kv5826r]="usr/bin/kv5826r usr/share/applications/kv5826r.desktop
    usr/share/icons/hicolor/scalable/apps/kv5826r.svg usr/share/metainfo/kv5826r.metainfo.xml
    usr/share/man/man1/kv5826r.1.gz usr/share/doc/kv5826r/examples/70-kv5826r.rules"
  [kv5826r-cli]="usr/bin/kv5826r-cli usr/share/man/man1/kv5826r-cli.1.gz
    usr/share/bash-completion/completions/kv5826r-cli usr/share/doc/kv5826r-cli/examples/70-kv5826r.rules"
  [kv5826r-sim]="usr/bin/kv5826r-sim usr/share/man/man1/kv5826r-sim.1.gz"
)
for p in kv5826r kv5826r-cli kv5826r-sim; do
  dpkg-deb -c "$(deb $p)" >"$work/contents-$p"
  echo "== $p"
  cat "$work/contents-$p"
  for f in ${holds[$p]} usr/share/doc/$p/copyright usr/share/doc/$p/changelog.gz usr/share/doc/$p/README.md.gz; do
    grep -q " \./$f\$" "$work/contents-$p" || fail "$f is not in $p"
  done
  for other in kv5826r kv5826r-cli kv5826r-sim; do
    [ "$other" = "$p" ] && continue
    ! grep -qE " \./usr/bin/$other\$" "$work/contents-$p" || fail "$p holds $other"
  done
  ! grep -E '/tst_|\.a$|/include/|kv5826r-build-tree' "$work/contents-$p" ||
    fail "test programs or build files in $p"
  [ "$(dpkg-deb -f "$(deb $p)" Version)" = "$version" ] || fail "$p: Version is not $version"
done
zcat_member() { dpkg-deb --fsys-tarfile "$(deb "$1")" | tar -xOf - "./$2" | { [[ $2 == *.gz ]] && zcat || cat; }; }
zcat_member kv5826r usr/share/doc/kv5826r/README.md.gz | grep -q 'kv5826r-cli assign' ||
  fail "the installed README lacks the ports part"
zcat_member kv5826r-cli usr/share/doc/kv5826r-cli/examples/70-kv5826r.rules |
  grep -qF 'ATTR{latency_timer}="1"' || fail "the udev example does not lower the latency timer"
zcat_member kv5826r-cli usr/share/doc/kv5826r-cli/copyright | grep -q 'Qt GUI' &&
  fail "the companion's copyright names Qt GUI, which it does not link"

# --- Dependencies.
depends() { dpkg-deb -f "$(deb "$1")" Depends; }
has_dep() { grep -qE "(^|, )$2( |,|$)" <<<"$(depends "$1")"; }
for d in libqt6widgets6 libqt6serialport6 qt6-qpa-plugins fonts-arphic-uming qt6-translations-l10n; do
  has_dep kv5826r "$d" || fail "kv5826r does not depend on $d"
done
recommends=$(dpkg-deb -f "$(deb kv5826r)" Recommends)
for d in kv5826r-cli kv5826r-sim; do
  grep -qE "(^|, )$d( |,|$)" <<<"$recommends" || fail "kv5826r does not recommend $d ($recommends)"
done
graphical='^(libqt6(gui|widgets|opengl|dbus)6|qt6-qpa-plugins|qt6-translations-l10n|qt6-gtk-platformtheme|fonts-.*|fontconfig.*|libfontconfig.*|libfreetype.*|libx11-.*|libxcb.*|libgl1|libegl.*|libwayland.*|libxkbcommon.*|xvfb)$'
for p in kv5826r kv5826r-cli kv5826r-sim; do
  echo "$p Depends: $(depends $p)"
  for d in mbpoll xvfb xauth libqt6test6 qt6-base-dev cmake kv5826r; do
    ! has_dep "$p" "$d" || fail "$p depends on $d, which only the tests, the build or the window need"
  done
done
has_dep kv5826r-cli libqt6serialport6 || fail "kv5826r-cli does not depend on libqt6serialport6"
# The records commands load libpq at run time, so no link of the program shows it.
has_dep kv5826r-cli libpq5 || fail "kv5826r-cli does not depend on libpq5, which its records commands load"
! has_dep kv5826r-sim libpq5 || fail "kv5826r-sim depends on libpq5, which it never loads"
for p in kv5826r-cli kv5826r-sim; do
  has_dep "$p" libqt6core6 || fail "$p does not depend on libqt6core6"
  # Followed all the way down, as apt would install them.
  direct=$(depends "$p" | sed -E 's/\([^)]*\)//g; s/\|[^,]*//g; s/,/ /g')
  if closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances $direct 2>/dev/null) && [ -n "$closure" ]; then
    all=$(grep -vE '^ |^<' <<<"$closure" | sort -u)
    bad=$(grep -E "$graphical" <<<"$all" || true)
    [ -z "$bad" ] || fail "$p pulls in graphical packages: $(echo $bad)"
    echo "ok: $p pulls in $(wc -l <<<"$all") packages, none graphical"
  else
    echo "SKIP: apt-cache cannot follow $p's dependencies (no package lists)"
  fi
done

# --- Hardening, and no folder of the build in the programs. BIND_NOW, RELRO and the stack
# protector in every program; FORTIFY where the program calls the C library's checked
# functions itself (the window leaves those to Qt).
grep -q 'D_FORTIFY_SOURCE=2.*-fstack-protector-strong' "$build/CMakeFiles/kv5826r.dir/flags.make" ||
  fail "the window was not compiled with dpkg-buildflags' CPPFLAGS and CXXFLAGS"
declare -A roots
for p in kv5826r kv5826r-cli kv5826r-sim; do
  roots[$p]="$work/root-$p"
  dpkg -x "$(deb $p)" "${roots[$p]}"
done
for p in kv5826r kv5826r-sim kv5826r-cli; do
  bin="${roots[$p]}/usr/bin/$p"
  # (Whole outputs in variables: grep -q on a pipe ends readelf early, and pipefail says so.)
  dynamic=$(readelf -d "$bin") segments=$(readelf -lW "$bin") symbols=$(readelf --dyn-syms -W "$bin")
  grep -qE 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "$p is not linked with -z now"
  grep -q GNU_RELRO <<<"$segments" || fail "$p has no RELRO segment"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$p is built without the stack protector"
  # Loaded only by what needs it: as a link it would cost every start of the companion.
  ! grep -qE 'NEEDED.*libpq' <<<"$dynamic" || fail "$p links libpq"
  if [ "$p" != kv5826r ]; then
    grep -qE '__[a-z_]+_chk' <<<"$symbols" || fail "$p is built without FORTIFY"
  fi
  # The build tree's copy still has its debug information.
  for f in "$build/$p" "$bin"; do
    ! grep -qaF -e "$work/src" -e "$build" "$f" || fail "$f holds the source or the build folder"
  done
done

# --- One version everywhere.
for p in kv5826r-cli kv5826r-sim; do
  [ "$("${roots[$p]}/usr/bin/$p" --version)" = "$p $version" ] || fail "$p --version is not $version"
done
# The window answers --version without a display.
[ "$(env -i PATH=/usr/bin:/bin HOME="$work" timeout 10 "${roots[kv5826r]}/usr/bin/kv5826r" --version)" = \
  "kv5826r $version" ] || fail "kv5826r --version is not $version"
for p in kv5826r kv5826r-cli kv5826r-sim; do
  th=$(zcat_member "$p" "usr/share/man/man1/$p.1.gz" | head -1)
  grep -qE "^\.TH [A-Z0-9-]+ 1 \"[0-9]{4}-[0-9]{2}-[0-9]{2}\" \"kv5826r $version\"" <<<"$th" ||
    fail "$p.1: $th"
  [ "$(zcat_member "$p" "usr/share/doc/$p/changelog.gz" | head -1)" = \
    "kv5826r ($version) unstable; urgency=medium" ] || fail "$p's changelog does not start at $version"
done
zcat_member kv5826r usr/share/metainfo/kv5826r.metainfo.xml | grep -qF "<release version=\"$version\"" ||
  fail "the metainfo's release is not $version"
echo "ok: version $version in the packages, the programs, the man pages, the changelog and the metainfo"

# --- lintian: no error but the maintainer address, which the project does not have yet.
if command -v lintian >/dev/null; then
  for p in kv5826r kv5826r-cli kv5826r-sim; do
    lintian -I --tag-display-limit 0 "$(deb $p)" >"$work/lintian" 2>&1 || true
    cat "$work/lintian"
    ! grep '^E:' "$work/lintian" | grep -vE 'bogus-mail-host|mail-address|maintainer-address' ||
      fail "lintian reports errors in $p"
    ! grep -E 'hardening-no-(bindnow|relro|pie)' "$work/lintian" || fail "lintian finds hardening missing in $p"
  done
else
  echo "SKIP lintian: not installed"
fi

for p in kv5826r kv5826r-cli kv5826r-sim; do chmod -R a-w "${roots[$p]}"; done
find "$work"/root-* -printf '%p %s %T@\n' | sort >"$work/before"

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
mode_of() { stat -c %a "$1"; }

cli="${roots[kv5826r-cli]}/usr/bin/kv5826r-cli"
sim="${roots[kv5826r-sim]}/usr/bin/kv5826r-sim"
window="${roots[kv5826r]}/usr/bin/kv5826r"
users=(nobody)
[ "$(id -u)" -eq 0 ] && users+=(root)
for who in "${users[@]}"; do
  echo "=== as $who"
  home="$work/home-$who"
  mkdir -p "$home"
  mkdir -m 700 "$home/run"
  # For nobody a configuration folder given by XDG_CONFIG_HOME, not there yet; root's is
  # ~/.config. Either is made by the programs themselves.
  if [ "$who" = nobody ]; then
    mkdir -m 777 "$work/nobody-xdg"
    config="$work/nobody-xdg/config"
    base="$config"
  else
    config=""
    base="$home/.config"
  fi
  folder="$base/kv5826r"
  [ "$who" = nobody ] && [ "$(id -u)" -eq 0 ] && chown -R nobody "$home"

  # ports only looks; assign makes the folder (and the configuration folder) private, and the link.
  as_user "$who" "$cli" ports >"$work/out" 2>&1 || { cat "$work/out"; fail "$who: ports"; }
  [ ! -e "$base" ] || fail "$who: ports created $base"
  as_user "$who" "$cli" assign COM3 "$work/no-such-device" >"$work/out" 2>&1 ||
    { cat "$work/out"; fail "$who: assign"; }
  [ "$(readlink "$folder/COM3")" = "$work/no-such-device" ] || fail "$who: assign did not link $folder/COM3"
  [ "$(mode_of "$folder")" = 700 ] && [ "$(mode_of "$base")" = 700 ] ||
    fail "$who: folders made with modes $(mode_of "$base") and $(mode_of "$folder"), not 700"
  as_user "$who" "$cli" assign COM17 /dev/null >"$work/out" 2>&1 && fail "$who: assign COM17 accepted"
  as_user "$who" "$cli" ports >"$work/out" 2>&1 || { cat "$work/out"; fail "$who: ports"; }
  cat "$work/out"
  grep -qF "program folder: $folder" "$work/out" || fail "$who: ports names another folder"
  grep -qF "COM3  $folder/COM3 -> $work/no-such-device  missing" "$work/out" || fail "$who: ports does not show COM3"
  as_user "$who" "$cli" --json ports >"$work/out" 2>&1 || fail "$who: ports --json"
  grep -qF '"port":"COM3"' "$work/out" || fail "$who: ports --json lists no COM3"

  # The window, from its package alone, takes comm.set and COM3 from that folder, says why
  # COM3 does not open, stays up.
  printf '3,19200\r\n' >"$folder/comm.set"
  [ "$who" = nobody ] && [ "$(id -u)" -eq 0 ] && chown -R nobody "$folder"
  set +e
  as_user "$who" timeout 5 "$window" >"$work/out" 2>&1
  rc=$?
  set -e
  cat "$work/out"
  [ $rc -eq 124 ] || fail "$who: the installed tool ended by itself (exit code $rc) instead of staying up"
  grep -q "COM3 ($folder/COM3) does not open: no such device" "$work/out" ||
    fail "$who: the tool did not take comm.set and COM3 from its configuration folder"

  # The simulator as COM4 in the same folder, the companion reaching it by that name.
  set_user_cmd "$who"
  "${user_cmd[@]}" "$sim" --pty COM4 --addr 7 >"$work/sim.out" 2>&1 &
  sim_pid=$! # env and setpriv exec: this is the simulator
  for _ in $(seq 50); do grep -q '^ready' "$work/sim.out" && break; sleep 0.1; done
  grep -qF "ready $folder/COM4 -> " "$work/sim.out" || { cat "$work/sim.out"; fail "$who: kv5826r-sim --pty COM4"; }
  as_user "$who" "$cli" --port COM4 --baud 19200 address >"$work/out" 2>&1 ||
    { cat "$work/out"; fail "$who: kv5826r-cli --port COM4 did not reach the simulator"; }
  [ "$(cat "$work/out")" = 7 ] || { cat "$work/out"; fail "$who: address"; }
  kill "$sim_pid"; wait "$sim_pid" || true; sim_pid=""
  [ ! -e "$folder/COM4" ] || fail "$who: the simulator left its link behind"

  as_user "$who" "$cli" assign COM3 --remove >/dev/null || fail "$who: assign --remove"
  [ ! -L "$folder/COM3" ] || fail "$who: assign --remove left the link"
done

# A configuration folder that cannot be made: assign says which and exits 1.
home="$work/home-nobody" config=/proc/kv5826r-nowhere
set +e
as_user nobody "$cli" assign COM3 /dev/null >"$work/out" 2>&1
rc=$?
set -e
cat "$work/out"
[ $rc -eq 1 ] || fail "assign into a folder that cannot be made: exit code $rc"
grep -qF "/proc/kv5826r-nowhere/kv5826r" "$work/out" || fail "assign did not name the folder"

find "$work"/root-* -printf '%p %s %T@\n' | sort >"$work/after"
diff "$work/before" "$work/after" || fail "a program wrote into the install tree"
for p in kv5826r kv5826r-cli kv5826r-sim; do chmod -R u+w "${roots[$p]}"; done
echo "ok: three packages built, checked, each unpacked alone; their programs ran as ${users[*]}"

# --- The same packages from a second build elsewhere, the sources' times changed meanwhile.
# (Same umask: cpack gives the package's own members, debian-binary and control.tar, the
# modes the umask leaves them.)
find "$work/src" -exec touch -h -d '2001-02-03 04:05:06' {} +
build_packages second
for p in kv5826r kv5826r-cli kv5826r-sim; do
  a=$(deb $p) b="$work/second-pkg/$(basename "$(deb $p)")"
  if ! cmp "$a" "$b"; then
    for d in first second; do
      mkdir -p "$work/cmp-$d" && (cd "$work/cmp-$d" && ar x "$work/$d-pkg/$(basename "$a")" &&
        tar -tvf data.tar.* >data.list && mkdir -p data && tar -C data -xf data.tar.*)
    done
    diff "$work/cmp-first/data.list" "$work/cmp-second/data.list" || true
    diff -r "$work/cmp-first/data" "$work/cmp-second/data" || true
    fail "$p differs between two builds of the same sources"
  fi
done
echo "ok: a second build in another folder gives the same three packages, byte for byte"
