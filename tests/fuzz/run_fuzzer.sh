#!/bin/sh
# Runs one libFuzzer target for a while, then replays everything it kept with leak checking on.
# Usage: run_fuzzer.sh <fuzzer> <seconds> <scratch corpus dir> <seed corpus dir> [libFuzzer options...]
# libFuzzer's leak check after each input that keeps heap (here: JUCE's global string pool grows with
# every new attribute name) stops the world each time, so the timed run leaves it off and the replay,
# which runs every input of both corpora once, checks each for leaks.
set -eu

FUZZER="$1"
SECONDS_TO_RUN="$2"
SCRATCH="$3"
SEEDS="$4"
shift 4

mkdir -p "$SCRATCH"
ARTIFACTS="$(dirname "$SCRATCH")/$(basename "$FUZZER")-"

"$FUZZER" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -detect_leaks=0 \
    -print_final_stats=1 -artifact_prefix="$ARTIFACTS" "$@" "$SCRATCH" "$SEEDS"

"$FUZZER" -runs=0 -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
    -artifact_prefix="$ARTIFACTS" "$@" "$SCRATCH" "$SEEDS"
