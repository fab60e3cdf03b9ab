#!/bin/sh
# Renders every image the application ships from the SVG drawings next to this
# script, and checks the results. The rendered files are committed, so a build
# never needs these tools; run this only after changing a drawing.
#
#   packaging/art/render.sh            render into the repository and check
#   packaging/art/render.sh --check    only check the committed images
set -eu

art_dir=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$art_dir/../.." && pwd)
icons="$repo/packaging/icons"
logo="$repo/frontend/public/logo.png"

# The sign-in card shows the logo 140 px wide; three times that keeps it sharp
# on displays scaled up to 300 %.
logo_size=420

# The executable's icon group takes the images in exactly this order.
ico_sizes="32 16 24 48 64 256"
# The classic icns sizes up to 256 px; 512 px would double the file for a
# size no Corvane screen shows.
icns_sizes="16 32 48 128 256"

fail() {
    echo "render.sh: $*" >&2
    exit 1
}

ensure_tools() {
    missing=""
    command -v rsvg-convert >/dev/null 2>&1 || missing="$missing librsvg2-bin"
    command -v identify >/dev/null 2>&1 || missing="$missing imagemagick"
    command -v png2icns >/dev/null 2>&1 || missing="$missing icnsutils"
    command -v optipng >/dev/null 2>&1 || missing="$missing optipng"
    [ -z "$missing" ] && return 0
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing$missing"
    # $missing is a list of package names, split on purpose.
    # shellcheck disable=SC2086
    $sudo apt-get install -y --no-install-recommends $missing
}

# Picks the drawing that reads best at a size: each smaller drawing drops
# detail that would only blur there.
source_for() {
    if [ "$1" -le 16 ]; then
        echo "$art_dir/corvane-16.svg"
    elif [ "$1" -le 32 ]; then
        echo "$art_dir/corvane-small.svg"
    else
        echo "$art_dir/corvane.svg"
    fi
}

# Writes an 8-bit RGBA PNG. optipng may only drop chunks and recompress: the
# window icon must stay RGBA, so colour type and bit depth are left alone.
render_png() { # size output [extra rsvg-convert arguments]
    size=$1
    out=$2
    shift 2
    rsvg-convert "$@" -w "$size" -h "$size" -o "$out" "$(source_for "$size")"
    optipng -quiet -o5 -nc -nb -strip all "$out"
}

render_all() {
    mkdir -p "$icons" "$(dirname "$logo")"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT

    render_png "$logo_size" "$logo" --stylesheet "$art_dir/logo.css"
    render_png 32 "$icons/32x32.png"
    # The tray's icon while connected: the same drawing with a status mark.
    rsvg-convert -w 32 -h 32 -o "$icons/32x32-connected.png" "$art_dir/corvane-connected.svg"
    optipng -quiet -o5 -nc -nb -strip all "$icons/32x32-connected.png"
    render_png 128 "$icons/128x128.png"
    render_png 256 "$icons/128x128@2x.png"

    for size in 16 24 32 48 64 128 256; do
        render_png "$size" "$work/$size.png"
    done

    ico_inputs=""
    for size in $ico_sizes; do
        ico_inputs="$ico_inputs $work/$size.png"
    done
    # shellcheck disable=SC2086
    convert $ico_inputs "$icons/icon.ico"

    rm -f "$icons/icon.icns"
    icns_inputs=""
    for size in $icns_sizes; do
        icns_inputs="$icns_inputs $work/$size.png"
    done
    # shellcheck disable=SC2086
    png2icns "$icons/icon.icns" $icns_inputs >/dev/null
}

# Prints "WIDTHxHEIGHT BITS" for each directory entry of an .ico file, read
# from the file's own header: the bit count there is what Windows uses to
# choose an image, whatever the entry's payload is.
ico_directory() {
    count=$(od -An -tu2 -j4 -N2 "$1" | tr -d ' ')
    i=0
    while [ "$i" -lt "$count" ]; do
        offset=$((6 + 16 * i))
        w=$(od -An -tu1 -j"$offset" -N1 "$1" | tr -d ' ')
        h=$(od -An -tu1 -j$((offset + 1)) -N1 "$1" | tr -d ' ')
        bits=$(od -An -tu2 -j$((offset + 6)) -N2 "$1" | tr -d ' ')
        # A width or height of 0 in the directory stands for 256.
        [ "$w" -eq 0 ] && w=256
        [ "$h" -eq 0 ] && h=256
        echo "${w}x${h} $bits"
        i=$((i + 1))
    done
}

check_png() { # file size channels
    [ -f "$1" ] || fail "missing $1"
    got=$(identify -format '%wx%h %[channels] %z' "$1")
    [ "$got" = "$2x$2 $3 8" ] || fail "$1 is '$got', wanted '$2x$2 $3 8'"
}

check_all() {
    # The logo is an opaque square (optipng drops its unused alpha); every
    # icon has transparent corners and must keep 8-bit RGBA.
    check_png "$logo" "$logo_size" srgb
    check_png "$icons/32x32.png" 32 srgba
    check_png "$icons/32x32-connected.png" 32 srgba
    check_png "$icons/128x128.png" 128 srgba
    check_png "$icons/128x128@2x.png" 256 srgba

    ico="$icons/icon.ico"
    [ -f "$ico" ] || fail "missing $ico"
    want=""
    for size in $ico_sizes; do
        want="$want${size}x$size 32
"
    done
    got="$(ico_directory "$ico")
"
    [ "$got" = "$want" ] || fail "$ico directory is
$got
wanted
$want"
    # ImageMagick must also see every image with its alpha channel intact.
    identified=$(identify -format '%wx%h %[channels] %z\n' "$ico")
    want_identified=""
    for size in $ico_sizes; do
        want_identified="$want_identified${size}x$size srgba 8
"
    done
    [ "$identified
" = "$want_identified" ] || fail "$ico images are
$identified
wanted
$want_identified"

    [ -f "$icons/icon.icns" ] || fail "missing $icons/icon.icns"
    got=$(icns2png -l "$icons/icon.icns" | sed -n 's/.* \([0-9]*\)x[0-9]* 32-bit icon .*/\1/p' | tr '\n' ' ')
    [ "$got" = "$icns_sizes " ] || fail "$icons/icon.icns holds sizes '$got', wanted '$icns_sizes '"

    echo "All images present and well-formed."
}

ensure_tools
case "${1:-}" in
--check) ;;
"") render_all ;;
*) fail "unknown argument '$1' (use no argument or --check)" ;;
esac
check_all
