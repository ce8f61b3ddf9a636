#!/bin/sh
# Installs every Debian package the build, the tests and the demo render need.
set -eu

SUDO=""
if [ "$(id -u)" != "0" ]; then
    SUDO="sudo"
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
    build-essential cmake ninja-build pkg-config ccache git \
    juce-modules-source libeigen3-dev libgtest-dev libgmock-dev libbenchmark-dev libkissfft-dev \
    libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev \
    libxext-dev libxcomposite-dev libasound2-dev libgl-dev \
    libflac-dev libvorbis-dev libogg-dev \
    xvfb xauth \
    python3 python3-numpy python3-scipy python3-soundfile python3-matplotlib python3-pytest python3-torch \
    ardour
