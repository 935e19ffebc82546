#!/usr/bin/env bash
# The picture tool draws the same bytes on every run and leaves a picture
# whose bytes did not change alone, so a build with nothing changed compiles
# nothing again; a damaged picture is drawn again.
#   check_pictures.sh TOOL TABLE FONT_DIR BUILT_PICTURES
set -euo pipefail
tool=$1 table=$2 fonts=$3 built=$4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$tool" "$table" "$fonts" "$out"
diff -r "$built" "$out"
before=$(stat -c '%n %i %Y' "$out"/*)
"$tool" "$table" "$fonts" "$out"
after=$(stat -c '%n %i %Y' "$out"/*)
[ "$before" = "$after" ] || { echo "unchanged pictures were written again"; exit 1; }
printf 'x' >"$out/icon-firmware.png"
"$tool" "$table" "$fonts" "$out"
cmp "$built/icon-firmware.png" "$out/icon-firmware.png"
