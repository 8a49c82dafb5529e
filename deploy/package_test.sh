#!/usr/bin/env bash
# Builds the Debian package from the build directory $1 and checks it as a
# machine would see it: unpacked into a scratch root the service binary
# runs, the control data declares the package of every shared library the
# binaries load plus adduser, the configuration files are conffiles, and
# the unit passes systemd-analyze verify where that program exists.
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

root="$WORK/root"
dpkg -x "$deb" "$root"
for f in usr/bin/telegram-processor usr/bin/telegram-parse \
  usr/bin/telegram-publish lib/systemd/system/telegram-processor.service \
  etc/telegram-processor/configs/config.prod.toml \
  etc/telegram-processor/.configs/logger.json \
  usr/share/telegram-processor/schema.sql; do
  [[ -e "$root/$f" ]] || fail "missing /$f"
done
"$root/usr/bin/telegram-processor" --help >"$WORK/help.txt" ||
  fail "telegram-processor --help failed"
grep -q "listen" "$WORK/help.txt" || fail "help does not show listen"

info=$(dpkg-deb --info "$deb")
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
echo "Depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//' | sort -u)
# The libraries each binary names itself (NEEDED), where the loader finds
# them.
want=$(for b in telegram-processor telegram-parse telegram-publish; do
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
grep -qx "./postinst" <<<"$control" || fail "no postinst"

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
