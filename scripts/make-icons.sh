#!/usr/bin/env bash
# Renders the icon's PNG sizes from res/icons/funkwart.svg (needs imagemagick).
set -euo pipefail
cd "$(dirname "$0")/../res/icons"
for s in 16 32 48 64 128 256; do
  convert -background none -density 1200 funkwart.svg -resize ${s}x${s} "funkwart-${s}.png"
done
