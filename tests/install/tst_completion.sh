#!/usr/bin/env bash
# tst_completion.sh CLI COMPLETION: the bash completion offers what the companion takes: every
# option of its --help, COM1 to COM16 after --port and for assign, then the adapters' by-id
# names (from a stand-in /dev under KV5826R_DEV_ROOT).
set -uo pipefail
cli=$(realpath "$1") completion=$(realpath "$2")
fail() { echo "FAIL: $*" >&2; exit 1; }

# bash-completion's helpers, reduced to what the script uses (the package may not be there).
_init_completion() {
  words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
}
_filedir() { COMPREPLY=($(compgen -f -- "$cur")); }
# shellcheck source=/dev/null
. "$completion"

# The words offered for the command line "$@" (the last word is the one being completed).
offered() {
  COMP_WORDS=(kv5826r-cli "$@") COMP_CWORD=$#
  COMPREPLY=()
  _kv5826r_cli
  printf '%s\n' "${COMPREPLY[@]}" | sort -u
}
has() { grep -qxF -- "$2" <<<"$1" || fail "'$3' does not offer $2 (offered: $(echo $1))"; }
hasnt() { ! grep -qxF -- "$2" <<<"$1" || fail "'$3' offers $2"; }

root=$(mktemp -d /tmp/kv5826r-completion.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/dev/serial/by-id"
touch "$root/dev/ttyUSB0"
ln -s ../../ttyUSB0 "$root/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0"
export KV5826R_DEV_ROOT=$root
byid="$root/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0"
cd "$root" || exit 1

# Every option --help names is offered somewhere: the common ones anywhere, a command's own
# after it.
in_help=$("$cli" --help | grep -oE -- '^ +(-[a-z], )?--?[a-z][a-z0-9-]*' | grep -oE -- '--?[a-z][a-z0-9-]*$' | sort -u)
all=""
for cmd in "" read poll find address set-address count identify serials write-serials provision ports assign records; do
  all+=$(offered $cmd -)$'\n'
done
missing=$(comm -23 <(echo "$in_help") <(grep -v '^$' <<<"$all" | sort -u))
[ -z "$missing" ] || fail "options of --help never offered: $(echo $missing)"
echo "ok: the completion offers all $(wc -l <<<"$in_help") options of --help"

for sub in push find summary; do has "$(offered records "")" "$sub" "records"; done

words=$(offered --port "")
for n in $(seq 16); do has "$words" "COM$n" "--port"; done
hasnt "$words" COM17 "--port"
has "$words" "$byid" "--port"
has "$words" "$root/dev/ttyUSB0" "--port"
has "$(offered --port CO)" COM3 "--port CO"
hasnt "$(offered --port CO)" "$byid" "--port CO"

words=$(offered assign "")
for n in $(seq 16); do has "$words" "COM$n" "assign"; done
hasnt "$words" "$byid" "assign"
words=$(offered --port COM1 assign COM3 "")
has "$words" "$byid" "assign COM3"
hasnt "$words" COM3 "assign COM3"
has "$(offered assign --remove "")" COM3 "assign --remove"
echo "ok: COM1 to COM16 after --port and assign, then the adapters' by-id names"
