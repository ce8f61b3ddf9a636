#!/bin/sh
# Installs every Debian package the build, the tests and the demo render need; with --training,
# also those tools/run-training.sh needs (the corpus's own source packages are fetched by
# ostrel2tools.training.collect_corpus, which knows what it reads from each).
set -eu

TRAINING=0
case "${1:-}" in
    --training) TRAINING=1 ;;
    "") ;;
    *) echo "usage: $0 [--training]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" != "0" ]; then
    SUDO="sudo"
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
    build-essential cmake ninja-build pkg-config ccache git patch \
    juce-modules-source libeigen3-dev libgtest-dev libgmock-dev libbenchmark-dev libkissfft-dev \
    libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev \
    libxext-dev libxcomposite-dev libasound2-dev libgl-dev \
    libflac-dev libvorbis-dev libogg-dev \
    xvfb xauth \
    python3 python3-numpy python3-scipy python3-soundfile python3-matplotlib python3-pytest python3-torch \
    ardour

# Training also runs on the Python packages above; these keep its threads fast.
if [ "$TRAINING" = "1" ]; then
    $SUDO apt-get install -y -qq --no-install-recommends libtcmalloc-minimal4 libopenblas0-openmp
fi
