#!/bin/sh
# Installs the dependencies, builds the plug-in, installs it as ~/.vst3/Ostrel2.vst3, renders the
# demo file through the installed bundle and draws both files as spectrograms in a PNG beside the render.
set -eu

. "$(dirname "$0")/configure-build.sh"
cmake --build "$BUILD" --parallel "$JOBS" --target Ostrel2_VST3 ostrel2-render

BUNDLE="$(find "$BUILD" -type d -name Ostrel2.vst3 -path '*VST3*' | head -n 1)"
if [ -z "$BUNDLE" ]; then
    echo "error: the build produced no Ostrel2.vst3 bundle" >&2
    exit 1
fi

mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Ostrel2.vst3"
cp -R "$BUNDLE" "$HOME/.vst3/Ostrel2.vst3"
echo "Installed $HOME/.vst3/Ostrel2.vst3"

mkdir -p "$BUILD/demo"
OUT="$BUILD/demo/dereverberated-speech.wav"
"$BUILD/tools/render/ostrel2-render" "$ROOT/resources/demo/reverberant-speech.wav" "$OUT" \
    --plugin "$HOME/.vst3/Ostrel2.vst3"
PICTURE="$BUILD/demo/dereverberated-speech.png"
PYTHONPATH="$ROOT/tools" /usr/bin/python3 -m ostrel2tools.pictures.plot_spectrograms \
    "$ROOT/resources/demo/reverberant-speech.wav" "$OUT" --output "$PICTURE" > /dev/null
echo "Input:   $ROOT/resources/demo/reverberant-speech.wav"
echo "Output:  $OUT"
echo "Picture: $PICTURE"
