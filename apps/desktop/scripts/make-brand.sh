#!/usr/bin/env bash
# Draws the brand images in public/brand with ImageMagick. The committed PNGs
# were made with this script; run it again only to change the artwork.
#   favicon.png          170x178, 8-bit RGB (the page icon)
#   logo-mark.png        190x168, 8-bit RGB
#   logo-horizontal.png  692x190, 8-bit RGBA
set -euo pipefail
out="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/public/brand"
mkdir -p "$out"
ink='#1c1917'
accent='#2f6fed'
font=DejaVu-Sans-Bold

# A ring with a slanted bar: the letter O crossed, on a white ground.
mark() {  # width height output
  local w="$1" h="$2" cx=$(( $1 / 2 )) cy=$(( $2 / 2 ))
  local r=$(( ($1 < $2 ? $1 : $2) * 36 / 100 ))
  convert -size "${w}x${h}" xc:white \
    -fill none -stroke "$ink" -strokewidth $(( r / 3 )) \
    -draw "circle $cx,$cy $(( cx + r )),$cy" \
    -stroke "$accent" -strokewidth $(( r / 4 )) \
    -draw "line $(( cx - r / 2 )),$(( cy + r / 2 )) $(( cx + r / 2 )),$(( cy - r / 2 ))" \
    -strip -define png:color-type=2 -depth 8 "PNG24:$3"
}

mark 170 178 "$out/favicon.png"
mark 190 168 "$out/logo-mark.png"

convert -size 692x190 xc:none \
  -fill none -stroke "$ink" -strokewidth 20 -draw "circle 95,95 155,95" \
  -stroke "$accent" -strokewidth 15 -draw "line 65,125 125,65" \
  -stroke none -fill "$ink" -font "$font" -pointsize 112 -gravity west \
  -annotate +196+0 'Ondrik' \
  -strip -define png:color-type=6 -depth 8 "PNG32:$out/logo-horizontal.png"
