#!/bin/sh
# Draws a contact sheet of the rendered images, taken from the shipped files
# themselves (the .ico's own frames included), on the page's dark background
# and on a light one, with the 16 and 32 px icons blown up to judge their
# pixels. For looking at, not for committing.
#
#   packaging/art/preview.sh /tmp/corvane-preview.png
set -eu

[ $# -eq 1 ] || { echo "usage: $0 OUTPUT.png" >&2; exit 2; }
out=$1
art_dir=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$art_dir/../.." && pwd)
icons="$repo/packaging/icons"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Frames of icon.ico in their stored order: 32 16 24 48 64 256.
i=0
for size in 32 16 24 48 64 256; do
    convert "$icons/icon.ico[$i]" "$work/ico$size.png"
    i=$((i + 1))
done
# The logo at the width the sign-in card shows it.
convert "$repo/frontend/public/logo.png" -resize 140x140 "$work/logo.png"

strip="$work/logo.png $icons/128x128@2x.png $icons/128x128.png $work/ico64.png
       $work/ico48.png $icons/32x32.png $work/ico24.png $work/ico16.png"
n=0
for bg in '#08040f' '#f2eef4'; do
    # shellcheck disable=SC2086
    convert -background "$bg" -bordercolor "$bg" $strip -border 12 \
        -gravity center +append "$work/row$n.png"
    n=$((n + 1))
done
convert -bordercolor '#08040f' -background '#08040f' \
    "$icons/32x32.png" "$work/ico16.png" -scale 800% -border 12 \
    -gravity center +append "$work/zoom.png"
convert -background '#08040f' "$work/row0.png" "$work/row1.png" "$work/zoom.png" \
    -gravity west -append "$out"
echo "Wrote $out"
