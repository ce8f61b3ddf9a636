# Shared by the top-level scripts: installs the dependencies unless told not to and configures the
# build tree. Sourced, not run; sets ROOT, BUILD and JOBS.
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${OSTREL2_BUILD_DIR:-$ROOT/build}"
JOBS="${OSTREL2_JOBS:-$(nproc)}"

if [ "${OSTREL2_SKIP_DEPENDENCIES:-0}" != "1" ]; then
    "$ROOT/tools/install-dependencies.sh"
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
