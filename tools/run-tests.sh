#!/bin/sh
# Installs the dependencies, builds everything and runs every test (GUI tests under a virtual display).
set -eu

. "$(dirname "$0")/configure-build.sh"
cmake --build "$BUILD" --parallel "$JOBS"

cd "$BUILD"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure --parallel "$JOBS" --timeout 900
