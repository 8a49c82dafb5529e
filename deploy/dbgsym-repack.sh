#!/usr/bin/env bash
# Repacks the debug symbol package cpack made (a .ddeb) so that it passes
# dpkg --verify and lintian: its md5sums list the files by their path in
# the package, not by cpack's scratch directory, and its documentation
# directory is a link to the main package's (copyright, changelog), as in
# Debian's own -dbgsym packages. Called by cpack after packaging
# (CPACK_POST_BUILD_SCRIPTS, see dbgsym-repack.cmake).
#
#   deploy/dbgsym-repack.sh PACKAGE.ddeb MAIN_PACKAGE_NAME
set -euo pipefail

ddeb=$1 main=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/dbgsym.XXXXXX")
trap 'rm -rf "$work"' EXIT

dpkg-deb -R "$ddeb" "$work/tree"
package=$(sed -n 's/^Package: //p' "$work/tree/DEBIAN/control")
mkdir -p "$work/tree/usr/share/doc"
ln -sfn "$main" "$work/tree/usr/share/doc/$package"
(cd "$work/tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) \
  >"$work/tree/DEBIAN/md5sums"
chmod 0644 "$work/tree/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zgzip -b "$work/tree" "$work/new.ddeb" >/dev/null
mv "$work/new.ddeb" "$ddeb"
