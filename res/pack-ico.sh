#!/bin/sh
# Packs PNG images into one Windows icon file, each image as it is: an icon
# entry may hold a PNG since Windows Vista.
# Usage: pack-ico.sh OUT.ico IMAGE.png...
set -eu
out=$1
shift
[ $# -ge 1 ] || { echo "pack-ico.sh: no images" >&2; exit 2; }

byte() { printf "\\$(printf '%03o' "$1")"; }
u16() { byte $(($1 & 255)); byte $(($1 >> 8 & 255)); }
u32() { u16 $(($1 & 65535)); u16 $(($1 >> 16 & 65535)); }

# The bytes of a file from `skip` on, as decimal numbers.
bytes() { od -An -tu1 -v -j "$2" -N "$3" "$1" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }

tmp=$out.tmp
trap 'rm -f "$tmp"' EXIT
{
  u16 0        # reserved
  u16 1        # an icon, not a cursor
  u16 $#       # images
  offset=$((6 + 16 * $#))
  for png in "$@"; do
    [ "$(bytes "$png" 0 8)" = "137 80 78 71 13 10 26 10" ] || {
      echo "pack-ico.sh: $png is no PNG" >&2
      exit 1
    }
    # Width and height from the header chunk, big-endian.
    set -- $(bytes "$png" 16 8) "$@"
    w=$(($1 << 24 | $2 << 16 | $3 << 8 | $4))
    h=$(($5 << 24 | $6 << 16 | $7 << 8 | $8))
    shift 8
    if [ "$w" -gt 256 ] || [ "$h" -gt 256 ] || [ "$w" -lt 1 ] || [ "$h" -lt 1 ]; then
      echo "pack-ico.sh: $png is ${w}x$h; an icon image is 1 to 256 pixels a side" >&2
      exit 1
    fi
    size=$(wc -c <"$png")
    byte $((w & 255))  # 256 is written as 0
    byte $((h & 255))
    byte 0             # no palette
    byte 0
    u16 1              # planes
    u16 32             # bits per pixel
    u32 "$size"
    u32 "$offset"
    offset=$((offset + size))
  done
  cat "$@"
} >"$tmp"
mv "$tmp" "$out"
trap - EXIT
