#!/usr/bin/env bash
# Builds the Debian package from the build directory $1 and checks it as a
# machine would see it: unpacked into a scratch root the service binary
# runs, every program is stripped and its debug symbols are in the -dbgsym
# package, each has a manual page and bash completion, the control data
# declares the package of every shared library the binaries load plus
# adduser, the configuration files are conffiles, prerm and postrm stop
# and disable the unit on removal, lintian finds no error, and the unit
# passes systemd-analyze verify where that program exists.
set -euo pipefail

BUILD=$(cd "$1" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

(cd "$WORK" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" \
  >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$WORK"/out/telegram-processor_*_amd64.deb 2>/dev/null | head -1)
[[ -n "$deb" ]] || fail "no telegram-processor_<version>_amd64.deb in $(ls "$WORK/out")"
echo "package: $(basename "$deb")"
ddeb=$(ls "$WORK"/out/telegram-processor-dbgsym_*_amd64.ddeb 2>/dev/null | head -1)
[[ -n "$ddeb" ]] || fail "no telegram-processor-dbgsym_<version>_amd64.ddeb"

programs=(telegram-processor telegram-parse telegram-publish telegram-watch
  telegram-flights)
root="$WORK/root"
dpkg -x "$deb" "$root"
for f in lib/systemd/system/telegram-processor.service \
  etc/telegram-processor/configs/config.prod.toml \
  etc/telegram-processor/.configs/logger.json \
  usr/share/telegram-processor/schema.sql \
  usr/share/doc/telegram-processor/copyright \
  usr/share/doc/telegram-processor/changelog.Debian.gz; do
  [[ -e "$root/$f" ]] || fail "missing /$f"
done
for p in "${programs[@]}"; do
  for f in "usr/bin/$p" "usr/share/man/man1/$p.1.gz" \
    "usr/share/bash-completion/completions/$p"; do
    [[ -e "$root/$f" ]] || fail "missing /$f"
  done
done

# gzip -9n: no file name and no time stamp in the header (flags and
# modification time zero), so that the same changelog packs the same.
for gz in "$root"/usr/share/doc/telegram-processor/changelog.Debian.gz \
  "$root"/usr/share/man/man1/*.gz; do
  header=$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' \n')
  [[ "$header" == 0000000000 ]] || fail "$(basename "$gz") has a name or time stamp"
done

# Stripped programs; the debug symbols of each under its build id in the
# -dbgsym package, whose md5sums hold.
dbg="$WORK/dbgsym"
dpkg -x "$ddeb" "$dbg"
for p in "${programs[@]}"; do
  bin="$root/usr/bin/$p"
  sections=$(readelf -S --wide "$bin" 2>/dev/null)
  if grep -qE ' \.(symtab|debug_info) ' <<<"$sections"; then
    fail "/usr/bin/$p is not stripped"
  fi
  id=$(readelf -n "$bin" 2>/dev/null | awk '/Build ID:/ {print $3}')
  [[ -n "$id" ]] || fail "/usr/bin/$p has no build id"
  debug="$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  [[ -f "$debug" ]] || fail "no debug symbols of /usr/bin/$p in the -dbgsym package"
  sections=$(readelf -S --wide "$debug" 2>/dev/null)
  grep -q ' \.debug_info ' <<<"$sections" ||
    fail "the debug file of /usr/bin/$p holds no debug information"
done
(cd "$dbg" && dpkg-deb --ctrl-tarfile "$ddeb" | tar -xOf - ./md5sums |
  md5sum --quiet -c -) || fail "the -dbgsym package's md5sums do not hold"
echo "stripped, debug symbols by build id: ok"

# Every manual page is found by man under the package's tree and renders
# without a warning.
for p in "${programs[@]}"; do
  page=$(MANPATH="$root/usr/share/man" man -w "$p" 2>/dev/null) ||
    fail "man finds no page for $p"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "man page of $p: $warnings"
done
echo "manual pages: ok"

# --version names the program and its version, the form help2man reads.
version=$(dpkg-deb -f "$deb" Version)
for p in "${programs[@]}"; do
  first=$("$root/usr/bin/$p" --version | head -1) || fail "$p --version failed"
  [[ "$first" == "$p ${version%-*}" ]] || fail "$p --version says \"$first\""
done

# Completion: the subcommands, and every option of each program's help.
completion_case() {
  # $1: the words, the last one being completed; prints the offers.
  PATH="$root/usr/bin:$PATH" bash -c '
    . "$0"
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
    _telegram_complete
    printf "%s\n" "${COMPREPLY[@]}"' \
    "$root/usr/share/bash-completion/completions/telegram-processor" "$@"
}
offers=$(completion_case telegram-processor "")
for sub in listen setup; do
  grep -qx "$sub" <<<"$offers" || fail "completion offers no $sub: $offers"
done
[[ "$(completion_case telegram-parse --profile "")" == $'strict\nicao' ]] ||
  fail "completion of --profile: $(completion_case telegram-parse --profile "")"
for p in "${programs[@]}"; do
  offers=$(completion_case "$p" -)
  for opt in $("$root/usr/bin/$p" --help | grep -oE '^  -[^ ]+' | tr ',' ' '); do
    grep -qx -- "$opt" <<<"$offers" || fail "completion of $p lacks $opt"
  done
done
echo "bash completion: ok"
"$root/usr/bin/telegram-processor" --help >"$WORK/help.txt" ||
  fail "telegram-processor --help failed"
grep -q "listen" "$WORK/help.txt" || fail "help does not show listen"

info=$(dpkg-deb --info "$deb")
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
echo "Depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//' | sort -u)
# The libraries each binary names itself (NEEDED), where the loader finds
# them.
want=$(for b in "${programs[@]}"; do
  bin="$root/usr/bin/$b"
  for so in $(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}'); do
    ldd "$bin" | awk -v so="$so" '$1 == so && $3 ~ /^\// {print $3}'
  done
done | sort -u | while read -r lib; do
  real=$(readlink -f "$lib")
  dpkg -S "$lib" 2>/dev/null || dpkg -S "$real" 2>/dev/null || true
done | sed 's/:.*//; s/,.*//' | sort -u)
[[ -n "$want" ]] || fail "could not find the libraries' packages"
echo "libraries from: "$want
for pkg in $want adduser; do
  grep -qx "$pkg" <<<"$names" || fail "Depends lacks $pkg"
done

conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)
grep -qx "/etc/telegram-processor/configs/config.prod.toml" <<<"$conffiles" ||
  fail "config.prod.toml is not a conffile"
# Listed into a variable first: `grep -q` leaving a pipe early would end
# tar with SIGPIPE, which pipefail reports as a failure.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tf -)
for script in postinst prerm postrm; do
  grep -qx "./$script" <<<"$control" || fail "no $script"
done

# prerm and postrm as dpkg runs them, the service manager's helpers
# replaced by stand-ins that note their arguments: on removal the unit is
# stopped and disabled, on an upgrade left alone.
scripts="$WORK/control"
mkdir -p "$scripts" "$WORK/stubs"
dpkg-deb --ctrl-tarfile "$deb" | tar -xf - -C "$scripts"
for helper in deb-systemd-invoke deb-systemd-helper; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$helper" "$WORK/calls" \
    >"$WORK/stubs/$helper"
  chmod +x "$WORK/stubs/$helper"
done
PATH="$WORK/stubs:$PATH" sh "$scripts/prerm" upgrade 0.1.0-1 ||
  fail "prerm upgrade failed"
[[ ! -s "$WORK/calls" ]] || fail "prerm upgrade touched the unit: $(cat "$WORK/calls")"
PATH="$WORK/stubs:$PATH" sh "$scripts/prerm" remove || fail "prerm remove failed"
PATH="$WORK/stubs:$PATH" sh "$scripts/postrm" remove || fail "postrm remove failed"
for want in "deb-systemd-invoke stop telegram-processor.service" \
  "deb-systemd-helper disable telegram-processor.service"; do
  grep -qx "$want" "$WORK/calls" || fail "removal did not run: $want"
done
echo "prerm, postrm: ok"

if ! command -v lintian >/dev/null; then
  ./scripts/deps lintian >&2 || fail "lintian is not installed"
fi
lint=$(lintian --fail-on error --tag-display-limit 0 "$deb" "$ddeb" 2>&1) ||
  { echo "$lint" >&2; fail "lintian reports errors"; }
# Its warnings, for the log; only errors fail.
grep -E '^[WIP]: ' <<<"$lint" || true
echo "lintian: no error"

if command -v systemd-analyze >/dev/null; then
  # The unit as installed, its program taken from the scratch root.
  unit="$WORK/telegram-processor.service"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" \
    "$root/lib/systemd/system/telegram-processor.service" >"$unit"
  out=$(systemd-analyze verify "$unit" 2>&1) || { echo "$out" >&2; fail "systemd-analyze verify"; }
  # Warnings about the unit itself fail too; notes about the machine's
  # other units do not concern it.
  if grep "telegram-processor.service:" <<<"$out" >&2; then
    fail "systemd-analyze verify warns about the unit"
  fi
  echo "systemd-analyze verify: ok"
else
  echo "systemd-analyze not found: unit not verified"
fi
echo "ok"
