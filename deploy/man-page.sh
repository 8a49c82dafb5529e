#!/usr/bin/env bash
# Writes the manual page OUT (gzip -9n) of the program BIN with help2man,
# from its --help, and a section per subcommand from "BIN SUB --help" for
# each subcommand its help lists. Run by the build (deploy/CMakeLists.txt).
#
#   deploy/man-page.sh BIN NAME VERSION "ONE-LINE DESCRIPTION" OUT.1.gz
set -euo pipefail

bin=$1 name=$2 version=$3 description=$4 out=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/man-page.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Text as roff without interpretation: backslashes escaped, and a line
# that would start with a control character guarded.
roff_text() {
  sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
}

# The names under "Subcommands:" in the help, without the help command
# itself.
subcommands=$("$bin" --help | awk '
  /^Subcommands:/ { in_list = 1; next }
  in_list && /^[^ ]/ { in_list = 0 }
  in_list && /^  [a-z]/ { sub(/,$/, "", $1); if ($1 != "help") print $1 }')

include="$work/include.h2m"
{
  echo "[NAME]"
  echo "$name \\- $description"
  if [[ -n "$subcommands" ]]; then
    echo "[COMMANDS]"
    for sub in $subcommands; do
      echo ".SS \"$sub\""
      echo ".nf"
      "$bin" "$sub" --help | roff_text
      echo ".fi"
    done
  fi
  echo "[SEE ALSO]"
  echo "The documentation in /usr/share/doc/telegram-processor/."
} >"$include"

help2man --no-info --no-discard-stderr --version-string="$version" \
  --name="$description" --include="$include" --output="$work/page.1" "$bin"
gzip -9n <"$work/page.1" >"$out"
