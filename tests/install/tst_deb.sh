#!/usr/bin/env bash
# tst_deb.sh CMAKE BUILD_DIR: builds the .deb from the build tree, checks what it holds and
# what it depends on, unpacks it into a scratch root and starts the installed tool there,
# headless, with a configuration folder of its own. As root the tool runs as the user nobody,
# for whom the installed tree is not writable, as for any user of an installed package.
set -euo pipefail
cmake=$1
build=$2
cpack="$(dirname "$cmake")/cpack"
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/kv5826r-deb.XXXXXX)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/pkg/*.deb)
echo "package: $(basename "$deb")"

dpkg-deb -c "$deb" | tee "$work/contents"
for f in usr/bin/kv5826r usr/bin/kv5826r-sim usr/bin/kv5826r-cli usr/share/applications/kv5826r.desktop \
         usr/share/icons/hicolor/scalable/apps/kv5826r.svg \
         usr/share/man/man1/kv5826r.1.gz usr/share/man/man1/kv5826r-sim.1.gz \
         usr/share/man/man1/kv5826r-cli.1.gz usr/share/bash-completion/completions/kv5826r-cli; do
  grep -q " \./$f\$" "$work/contents" || fail "$f is not in the package"
done
! grep -E '/tst_|\.a$|/include/' "$work/contents" || fail "test programs or build files in the package"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for p in libqt6widgets6 libqt6serialport6 qt6-qpa-plugins fonts-arphic-uming qt6-translations-l10n; do
  grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "does not depend on $p"
done
for p in mbpoll xvfb xauth libqt6test6 qt6-base-dev cmake; do
  ! grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "depends on $p, which only the tests or the build need"
done

root="$work/root"
dpkg -x "$deb" "$root"
chmod -R a-w "$root"
find "$root" -printf '%p %s %T@\n' | sort >"$work/before"

# The user's own folders: the tool must take its configuration folder for comm.set and the
# COMn links. A COM3 link there that leads nowhere makes the tool say so, naming the folder.
home="$work/home"
config="$work/config"
mkdir -p "$home" "$config/kv5826r"
mkdir -m 700 "$home/run"
ln -s "$work/no-such-device" "$config/kv5826r/COM3"
printf '3,19200\r\n' >"$config/kv5826r/comm.set"
run=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody "$home" "$config"
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
set +e
env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$config" XDG_RUNTIME_DIR="$home/run" \
  QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 \
  "${run[@]}" timeout 5 "$root/usr/bin/kv5826r" >"$work/out" 2>&1
rc=$?
set -e
cat "$work/out"
[ $rc -eq 124 ] || fail "the installed tool ended by itself (exit code $rc) instead of staying up"
grep -q "COM3 ($config/kv5826r/COM3) does not open: no such device" "$work/out" ||
  fail "the tool did not take comm.set and COM3 from its configuration folder"

find "$root" -printf '%p %s %T@\n' | sort >"$work/after"
diff "$work/before" "$work/after" || fail "the tool wrote into the install tree"
chmod -R u+w "$root"
echo "ok: package built, listed, unpacked and started"
