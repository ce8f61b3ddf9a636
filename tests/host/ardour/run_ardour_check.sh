#!/bin/sh
# Runs ostrel2_in_ardour.lua in Ardour's headless Lua session tool against a VST3 bundle.
# usage: run_ardour_check.sh BUNDLE WORK_FOLDER
# Exit codes: 0 passed, 1 failed, 77 skipped (Ardour is not installed; Debian package: ardour).
set -eu

bundle=$1
work=$2

lua=""
for candidate in ardour8-lua ardour7-lua ardour6-lua; do
    if command -v "$candidate" >/dev/null 2>&1; then
        lua=$(command -v "$candidate")
        break
    fi
done

if [ -z "$lua" ]; then
    echo "Ardour's Lua session tool (ardourN-lua, Debian package ardour) is not installed: skipped"
    exit 77
fi

here=$(cd "$(dirname "$0")" && pwd)

# The scanner lives next to Ardour's private libraries, which it needs on the library path.
version=$(basename "$lua" | sed 's/^ardour\([0-9]*\)-lua$/\1/')
scanner=""
for folder in /usr/lib/ardour"$version" /usr/lib/*/ardour"$version" /usr/local/lib/ardour"$version"; do
    if [ -x "$folder/ardour-vst3-scanner" ]; then
        scanner=$folder/ardour-vst3-scanner
        break
    fi
done

if [ -z "$scanner" ]; then
    echo "ardour-vst3-scanner not found next to $lua"
    exit 1
fi

if [ ! -d "$bundle" ]; then
    echo "no bundle at $bundle (build the target Ostrel2_VST3 first)"
    exit 1
fi

# A private plug-in folder, configuration and cache, so the test neither sees nor touches the
# user's Ardour setup and plug-ins.
rm -rf "$work"
mkdir -p "$work/vst3" "$work/config" "$work/cache"
ln -s "$bundle" "$work/vst3/Ostrel2.vst3"
export XDG_CONFIG_HOME="$work/config"
export XDG_CACHE_HOME="$work/cache"
export VST3_PATH="$work/vst3"

LD_LIBRARY_PATH="$(dirname "$scanner")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "$scanner" -f "$work/vst3/Ostrel2.vst3"

exec "$lua" "$here/ostrel2_in_ardour.lua" "$work/session"
