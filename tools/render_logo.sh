#!/bin/sh
# Renders the 96 x 96 logo PNG that the editor embeds from its SVG source.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
rsvg-convert -w 96 -h 96 -f png "$here/resources/images/Logo.svg" -o "$here/resources/images/Logo.png"
