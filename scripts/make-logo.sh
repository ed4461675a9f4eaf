#!/usr/bin/env bash
# Draws the program's logo (a film frame with an arrow leaving it) with ImageMagick and writes
# src/ui/assets/logo.png (256 px) and logo.ico (16 to 256 px). Run by hand after a change.
set -euo pipefail
cd "$(dirname "$0")/../src/ui/assets"
teal='#0D9488'
dark='#0B5F58'
convert -size 256x256 xc:none \
  -fill "$teal" -draw "roundrectangle 20,28 236,228 28,28" \
  -fill white -draw "roundrectangle 56,58 200,198 10,10" \
  -fill white \
  -draw "roundrectangle 30,44 44,62 3,3" -draw "roundrectangle 30,82 44,100 3,3" \
  -draw "roundrectangle 30,120 44,138 3,3" -draw "roundrectangle 30,158 44,176 3,3" \
  -draw "roundrectangle 30,196 44,214 3,3" \
  -draw "roundrectangle 212,44 226,62 3,3" -draw "roundrectangle 212,82 226,100 3,3" \
  -draw "roundrectangle 212,120 226,138 3,3" -draw "roundrectangle 212,158 226,176 3,3" \
  -draw "roundrectangle 212,196 226,214 3,3" \
  -fill "$dark" -draw "polygon 84,114 140,114 140,86 182,128 140,170 140,142 84,142" \
  PNG32:logo.png
convert logo.png -define icon:auto-resize=256,128,64,48,32,16 logo.ico
