#!/usr/bin/env bash
# tst_deb.sh CMAKE SOURCE_DIR VERSION APP_ID: builds the three .deb packages (and their -dbgsym
# packages) as a package build does (a copy of the checkout, a build tree of its own, the
# distribution's hardening flags) and checks
#  - what each holds and depends on: the companion's and the simulator's dependencies, followed
#    all the way down, hold nothing graphical; the window recommends the other two and the
#    Wayland plugin, the companion libpq; the CJK fonts are those the window asks for;
#  - the licence, and that each copyright file names what its program links;
#  - that the build's one version is in the packages, the programs' --version, the man pages,
#    the changelog and the metainfo; the metainfo passes appstreamcli;
#  - lintian, the hardening, the debug symbols, and that no build or source path is inside a
#    program;
#  - each package unpacked alone into a scratch root, its programs run there as the user nobody
#    (for whom the installed tree is not writable) and, when the test is root, as root too; the
#    companion without libpq; the window without Qt's Wayland plugin;
#  - a second build, at the same time, of another copy of the sources with other file times, in
#    a build folder of another name outside the source tree, configured from / under umask 002,
#    gives the same packages byte for byte as the first (inside the tree, from the source
#    folder, umask 022).
set -euo pipefail
cmake=$1
src=$2
version=$3
app_id=$4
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

[ -n "$version" ] && [ -n "$app_id" ] || fail "usage: tst_deb.sh CMAKE SOURCE_DIR VERSION APP_ID"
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

# A second copy of the sources elsewhere, every file time changed.
mkdir "$work/other"
cp -a "$work/src" "$work/other/kv5826r-src"
find "$work/other/kv5826r-src" -exec touch -h -d '2001-02-03 04:05:06' {} +

# build_packages LOG SOURCE BUILD CWD UMASK: configures SOURCE into BUILD from the folder CWD
# under UMASK, builds, and packages in BUILD as the README does.
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 2 ] || jobs=2
build_packages() {
  local log=$1 s=$2 b=$3
  (
    umask "$5"
    cd "$4"
    "$cmake" -S "$s" -B "$b" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV5826R_BUILD_TESTS=OFF \
      -DKV5826R_BUILD_BENCH=OFF -DKV5826R_DPKG_BUILDFLAGS=ON || exit 1
    "$cmake" --build "$b" -j"$jobs" || exit 1
    cd "$b" && "$cpack" -G DEB
  ) >"$log" 2>&1
}
unset SOURCE_DATE_EPOCH # the builder sets nothing
build="$work/src/build-deb"
build2="$work/other/build-pkg"
build_packages "$work/first.log" "$work/src" "$build" "$work/src" 022 &
first_pid=$!
build_packages "$work/second.log" "$work/other/kv5826r-src" "$build2" / 002 &
second_pid=$!
wait "$first_pid" || { tail -80 "$work/first.log"; fail "the build in $build"; }
wait "$second_pid" || { tail -80 "$work/second.log"; fail "the build in $build2"; }
pkg="$work/first-pkg"
mkdir "$pkg"
cp "$build"/*.deb "$build"/*.ddeb "$pkg/"
for p in kv5826r kv5826r-cli kv5826r-sim; do
  [ -f "$pkg/${p}_${version}_${arch}.deb" ] || { ls "$pkg"; fail "no ${p}_${version}_${arch}.deb"; }
done
[ "$(ls "$pkg"/*.deb | wc -l)" -eq 3 ] || { ls "$pkg"; fail "not three packages"; }
deb() { echo "$pkg/${1}_${version}_${arch}.deb"; }

# --- What each package holds: its own programs, pages, docs; nothing of the others.
declare -A holds=(
  [kv5826r]="usr/bin/kv5826r usr/share/applications/$app_id.desktop
    usr/share/icons/hicolor/scalable/apps/kv5826r.svg usr/share/metainfo/$app_id.metainfo.xml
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

# --- The licence: MIT at the root, Expat (Debian's name for it) in each copyright file.
grep -qx 'MIT License' "$src/LICENSE" || fail "LICENSE is not the MIT licence"
holder=$(grep -E '^Copyright \(c\) ' "$src/LICENSE" | sed -E 's/^Copyright \(c\) //')
[ -n "$holder" ] || fail "LICENSE names no copyright holder"
for p in kv5826r kv5826r-cli kv5826r-sim; do
  zcat_member "$p" "usr/share/doc/$p/copyright" >"$work/copyright-$p"
  grep -qx "Copyright: $holder" "$work/copyright-$p" || fail "$p's copyright does not name $holder"
  grep -qx 'License: Expat' "$work/copyright-$p" || fail "$p's copyright is not under the MIT (Expat) licence"
  ! grep -qiE 'License: none|no licence' "$work/copyright-$p" || fail "$p's copyright still says there is no licence"
  # libpq: loaded by the companion when present, never by the others.
  if [ "$p" = kv5826r-cli ]; then
    grep -qw libpq5 "$work/copyright-$p" || fail "$p's copyright does not name libpq5, which it loads"
  else
    ! grep -qw 'libpq5' "$work/copyright-$p" || fail "$p's copyright names libpq5, which it never loads"
  fi
done

# --- Dependencies.
depends() { dpkg-deb -f "$(deb "$1")" Depends; }
has_dep() { grep -qE "(^|, )$2( |,|$)" <<<"$(depends "$1")"; }
for d in libqt6widgets6 libqt6serialport6 qt6-qpa-plugins qt6-translations-l10n; do
  has_dep kv5826r "$d" || fail "kv5826r does not depend on $d"
done
recommends() { dpkg-deb -f "$(deb "$1")" Recommends; }
has_rec() { grep -qE "(^|, )$2( |,|$)" <<<"$(recommends "$1")"; }
for d in kv5826r-cli kv5826r-sim qt6-wayland; do
  has_rec kv5826r "$d" || fail "kv5826r does not recommend $d ($(recommends kv5826r))"
done
! has_dep kv5826r qt6-wayland || fail "kv5826r depends on qt6-wayland, which it only recommends"
# Any one of the CJK fonts will do, each one of the faces the window puts in for "宋体".
declare -A font_family=([fonts-arphic-uming]="AR PL UMing CN" [fonts-noto-cjk]="Noto Serif CJK SC"
  [fonts-wqy-microhei]="WenQuanYi Micro Hei")
fonts=$(depends kv5826r | tr ',' '\n' | grep -E '(^| )fonts-' | sed -E 's/^ +//; s/ +$//')
[ "$fonts" = "fonts-arphic-uming | fonts-noto-cjk | fonts-wqy-microhei" ] ||
  fail "kv5826r's CJK fonts are not the three alternatives: $fonts"
for f in "${!font_family[@]}"; do
  grep -qF "QStringLiteral(\"${font_family[$f]}\")" "$src/app/layout.cpp" ||
    fail "the window does not ask for ${font_family[$f]}, the face of $f"
done
graphical='^(libqt6(gui|widgets|opengl|dbus)6|qt6-qpa-plugins|qt6-translations-l10n|qt6-gtk-platformtheme|fonts-.*|fontconfig.*|libfontconfig.*|libfreetype.*|libx11-.*|libxcb.*|libgl1|libegl.*|libwayland.*|libxkbcommon.*|xvfb)$'
for p in kv5826r kv5826r-cli kv5826r-sim; do
  echo "$p Depends: $(depends $p)"
  for d in mbpoll xvfb xauth libqt6test6 qt6-base-dev cmake kv5826r; do
    ! has_dep "$p" "$d" || fail "$p depends on $d, which only the tests, the build or the window need"
  done
done
has_dep kv5826r-cli libqt6serialport6 || fail "kv5826r-cli does not depend on libqt6serialport6"
# The records commands load libpq at run time, so no link of the program shows it; everything
# else runs without it.
has_rec kv5826r-cli libpq5 || fail "kv5826r-cli does not recommend libpq5, which its records commands load"
! has_dep kv5826r-cli libpq5 || fail "kv5826r-cli depends on libpq5, which only records and --push need"
for p in kv5826r kv5826r-sim; do
  ! has_dep "$p" libpq5 && ! has_rec "$p" libpq5 || fail "$p asks for libpq5, which it never loads"
done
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

  # The copyright file names the Debian package of every library the program links, and no Qt
  # library it does not link.
  linked=""
  for so in $(sed -nE 's/.*NEEDED.*\[(.*)\]/\1/p' <<<"$dynamic"); do
    # (No exit in awk: ldconfig, cut off, would fail the pipe.)
    file=$(ldconfig -p | awk -v so="$so" '$1 == so && /x86-64/ && !found { print $NF; found = 1 }')
    [ -n "$file" ] || file=$(ldconfig -p | awk -v so="$so" '$1 == so && !found { print $NF; found = 1 }')
    owner=$(dpkg -S "*/$(basename "$(readlink -f "$file")")" 2>/dev/null | grep -E "^[^:]+:$arch: " |
      head -1 | cut -d: -f1)
    [ -n "$owner" ] || fail "$p links $so, which no installed package holds"
    linked+=" $owner"
    grep -qwF -- "$owner" "$work/copyright-$p" || fail "$p links $so ($owner), which its copyright file does not name"
  done
  for named in $(grep -oE 'libqt6[a-z]+6' "$work/copyright-$p" | sort -u); do
    grep -qw -- "$named" <<<"$linked" || fail "$p's copyright names $named, which $p does not link"
  done
  echo "ok: $p links$linked, each named in its copyright file"

  # The debug information in $p-dbgsym, found by the program's build id.
  dbg=$pkg/$p-dbgsym_${version}_${arch}.ddeb
  [ -f "$dbg" ] || fail "no $(basename "$dbg")"
  notes=$(readelf -n "$bin")
  id=$(sed -nE 's/.*Build ID: ([0-9a-f]+).*/\1/p' <<<"$notes")
  [ -n "$id" ] || fail "$p has no build id"
  [ "$(dpkg-deb -f "$dbg" Build-Ids)" = "$id" ] || fail "$p-dbgsym is not for build id $id"
  [ "$(dpkg-deb -f "$dbg" Depends)" = "$p (= $version)" ] || fail "$p-dbgsym does not depend on $p (= $version)"
  mkdir "$work/dbg-$p"
  dpkg -x "$dbg" "$work/dbg-$p"
  debug="$work/dbg-$p/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  [ -f "$debug" ] || fail "$p-dbgsym has no ${debug#"$work/dbg-$p"}"
  sections=$(readelf -SW "$debug") own=$(readelf -SW "$bin")
  grep -q '\.debug_info' <<<"$sections" || fail "$p-dbgsym holds no debug information"
  ! grep -q '\.debug_info' <<<"$own" || fail "$p still holds its debug information"
  grep -q '\.gnu_debuglink' <<<"$own" || fail "$p does not link to its debug file"
done
[ "$(ls "$pkg"/*.ddeb | wc -l)" -eq 3 ] || { ls "$pkg"; fail "not three -dbgsym packages"; }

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
zcat_member kv5826r "usr/share/metainfo/$app_id.metainfo.xml" >"$work/metainfo.xml"
grep -qF "<release version=\"$version\"" "$work/metainfo.xml" || fail "the metainfo's release is not $version"
echo "ok: version $version in the packages, the programs, the man pages, the changelog and the metainfo"
# The changelog lists this version's changes, not one line.
[ "$(zcat_member kv5826r usr/share/doc/kv5826r/changelog.gz | sed '/^ -- /q' | grep -c '^  \* ')" -ge 5 ] ||
  fail "the changelog lists fewer than five changes for $version"

# --- AppStream: the metainfo, and the desktop entry it launches, as software centres read them.
grep -qF "<id>$app_id</id>" "$work/metainfo.xml" || fail "the metainfo's id is not $app_id"
grep -qF "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$work/metainfo.xml" ||
  fail "the metainfo does not launch $app_id.desktop"
grep -qF '<project_license>MIT</project_license>' "$work/metainfo.xml" || fail "the metainfo's licence is not MIT"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --pedantic "${roots[kv5826r]}/usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "appstreamcli validate rejects the metainfo"
  appstreamcli validate-tree --no-net --pedantic "${roots[kv5826r]}" || fail "appstreamcli validate-tree rejects kv5826r"
else
  echo "SKIP appstreamcli: not installed"
fi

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

# --- The companion without libpq (a station installed without recommends): every command but
# records and --push runs; those say which package to install and exit 1.
# (No exit in awk: ldconfig, cut off, would fail the pipe.)
libpq=$(ldconfig -p | awk '$1 == "libpq.so.5" && /x86-64/ && !found { print $NF; found = 1 }')
if [ "$(id -u)" -eq 0 ] && [ -n "$libpq" ] && unshare -m true 2>/dev/null; then
  echo '{}' >"$work/nolibpq.jsonl"
  set +e
  unshare -m sh -c 'mount --bind /dev/null "$1" && shift && exec "$@"' sh "$libpq" sh -c '
    "$1" --version || exit 10
    "$1" ports >/dev/null || exit 11
    "$1" records push "host=/nowhere" "$2" >"$2.push" 2>&1; [ $? -eq 1 ] || exit 12
    "$1" records summary --db "host=/nowhere" >"$2.summary" 2>&1; [ $? -eq 1 ] || exit 13
    "$1" --log "$2.log" --push "host=/nowhere" ports >"$2.logpush" 2>&1 || exit 14
  ' sh "$cli" "$work/nolibpq.jsonl" >"$work/out" 2>&1
  rc=$?
  set -e
  cat "$work/out" "$work/nolibpq.jsonl".*
  [ $rc -eq 0 ] || fail "the companion without libpq (step $rc)"
  for f in push summary logpush; do
    grep -qF 'package libpq5' "$work/nolibpq.jsonl.$f" || fail "without libpq, $f does not name the package libpq5"
  done
  echo "ok: the companion without libpq runs, records and --push name libpq5"
else
  echo "SKIP the companion without libpq: needs root, libpq.so.5 and a mount namespace"
fi

# --- The window without Qt's Wayland plugin: with WAYLAND_DISPLAY only it says what to install
# and exits 1 (no abort); with DISPLAY too it runs through X11.
if ls /usr/lib/*/qt6/plugins/platforms/libqwayland-*.so >/dev/null 2>&1; then
  echo "SKIP the window without Qt's Wayland plugin: qt6-wayland is installed here"
else
  home="$work/home-wayland"
  mkdir -p "$home/run" && chmod 700 "$home/run"
  wl_env=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
    WAYLAND_DISPLAY=wayland-kv5826r)
  for platform in "" wayland; do
    set +e
    "${wl_env[@]}" ${platform:+QT_QPA_PLATFORM=$platform} timeout 10 "$window" >"$work/out" 2>&1
    rc=$?
    set -e
    cat "$work/out"
    [ $rc -eq 1 ] || fail "Wayland only, QT_QPA_PLATFORM=$platform, no plugin: exit code $rc, not 1"
    grep -qF 'install the package qt6-wayland' "$work/out" || fail "Wayland only, no plugin: qt6-wayland not named"
  done
  if command -v xvfb-run >/dev/null; then
    set +e
    xvfb-run -a sh -c 'exec "$@" DISPLAY="$DISPLAY" XAUTHORITY="$XAUTHORITY" QT_QPA_PLATFORM=wayland timeout 5 "$0"' \
      "$window" "${wl_env[@]}" >"$work/out" 2>&1
    rc=$?
    set -e
    cat "$work/out"
    [ $rc -eq 124 ] || fail "Wayland asked for, no plugin, DISPLAY set: the window ended (exit code $rc)"
    grep -qF 'using X11' "$work/out" || fail "the window did not say it fell back to X11"
  else
    echo "SKIP the window's fall-back to X11: no xvfb-run"
  fi
  echo "ok: without Qt's Wayland plugin the window falls back to X11, or says what to install"
fi

# --- The same packages from the second build: other sources' folder and file times, another
# build folder's name outside the tree, cmake started from /, umask 002. The -dbgsym packages
# aside: cpack gives their folders and files the modes the umask leaves.
for p in kv5826r kv5826r-cli kv5826r-sim; do
  a=$(deb $p) b="$build2/$(basename "$(deb $p)")"
  if ! cmp "$a" "$b"; then
    for d in first second; do
      f=$a
      [ $d = second ] && f=$b
      mkdir -p "$work/cmp-$d" && (cd "$work/cmp-$d" && ar tv "$f" && ar x "$f" &&
        tar -tvf data.tar.* >data.list && mkdir -p data && tar -C data -xf data.tar.*)
    done
    diff "$work/cmp-first/data.list" "$work/cmp-second/data.list" || true
    diff -r "$work/cmp-first/data" "$work/cmp-second/data" || true
    fail "$p differs between the two builds"
  fi
done
# Under umask 002 too, every member of every package, the -dbgsym ones included, is 0644.
for f in "$build2"/*.deb "$build2"/*.ddeb; do
  modes=$(ar tv "$f" | awk '{ print $1 }' | sort -u)
  [ "$modes" = rw-r--r-- ] || { ar tv "$f"; fail "$(basename "$f")'s members are not all 0644 under umask 002"; }
done
echo "ok: the build in another layout, from /, under umask 002 gives the same three packages, byte for byte"
