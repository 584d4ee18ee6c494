#!/usr/bin/env bash
# tst_manpages.sh CLI SIM DIST: the man pages say what --help says: every option of each
# program's --help is in its page and every option of the page is in --help; the companion's
# defaults read the same in both; the three pages name one another.
set -uo pipefail
cli=$1 sim=$2 dist=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

options() { grep -oE -- '(^|[^a-z-])--[a-z][a-z0-9-]*' | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u; }
page_text() { sed 's/\\-/-/g; s/\\f[BIRP]//g' "$1"; }

for prog in cli sim; do
  bin=${!prog}
  page="$dist/kv5826r-$prog.1"
  help=$("$bin" --help) || fail "$prog --help"
  in_help=$(options <<<"$help")
  in_page=$(page_text "$page" | options)
  missing=$(comm -23 <(echo "$in_help") <(echo "$in_page"))
  extra=$(comm -13 <(echo "$in_help") <(echo "$in_page"))
  [ -z "$missing" ] || fail "kv5826r-$prog.1 leaves out: $(echo $missing)"
  [ -z "$extra" ] || fail "kv5826r-$prog.1 names options --help does not: $(echo $extra)"
  echo "ok: kv5826r-$prog.1 and --help name the same $(wc -l <<<"$in_help") options"
done

# Each "Default ..." of the companion's options, as --help words it (joined across its wrap).
help=$("$cli" --help | tr -s ' \n' '  ')
page=$(page_text "$dist/kv5826r-cli.1" | tr -s ' \n' '  ')
while read -r d; do
  grep -qF -- "$d" <<<"$page" || fail "kv5826r-cli.1 does not say \"$d\""
done < <(grep -oE -- '--[a-z-]+ <[A-Z]+> +[^-]*Default[^.]*\.' <<<"$help" | sed -E 's/^--[a-z-]+ <[A-Z]+> +//')

for p in kv5826r kv5826r-cli kv5826r-sim; do
  for other in kv5826r kv5826r-cli kv5826r-sim; do
    [ "$p" = "$other" ] && continue
    grep -qF ".BR $other (1)" "$dist/$p.1" || fail "$p.1 does not name $other(1)"
  done
done
echo "ok: defaults and SEE ALSO"
