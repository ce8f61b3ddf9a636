#!/bin/sh
# Installs the dependencies, builds everything and runs every test (GUI tests under a virtual display).
set -eu

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${OSTREL2_BUILD_DIR:-$ROOT/build}"
JOBS="${OSTREL2_JOBS:-$(nproc)}"

if [ "${OSTREL2_SKIP_DEPENDENCIES:-0}" != "1" ]; then
    "$ROOT/tools/install-dependencies.sh"
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" --parallel "$JOBS"

cd "$BUILD"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure --parallel "$JOBS" --timeout 900
