#!/bin/sh
# Builds the plug-in's tests with sanitizers (Clang 14) and runs them:
#   asan: AddressSanitizer + UndefinedBehaviorSanitizer over the unit tests (ostrel2_tests), and the
#         libFuzzer targets of tests/fuzz on their committed seed corpus (same build tree);
#   tsan: ThreadSanitizer over the tests that run threads against each other (CTest label threads).
# No test is ever retried: a fault that shows only sometimes fails the run. Tests that open windows
# take the one virtual display in turn (CTest resource lock display).
# Usage: tools/run-sanitizer-tests.sh [asan|tsan|all]   (default all)
# Environment: OSTREL2_JOBS (parallel jobs), OSTREL2_ASAN_BUILD_DIR, OSTREL2_TSAN_BUILD_DIR,
#   OSTREL2_FUZZ_SECONDS (per fuzz target, default 30), OSTREL2_SOAK_SECONDS (soak length under
#   AddressSanitizer, default 60), OSTREL2_ASAN_TESTS (CTest -R regex; default every unit test).
set -eu

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WHAT="${1:-all}"
JOBS="${OSTREL2_JOBS:-$(nproc)}"
ASAN_BUILD="${OSTREL2_ASAN_BUILD_DIR:-$ROOT/build-asan}"
TSAN_BUILD="${OSTREL2_TSAN_BUILD_DIR:-$ROOT/build-tsan}"
FUZZ_SECONDS="${OSTREL2_FUZZ_SECONDS:-30}"
CLANG_C="${OSTREL2_CLANG_C:-clang-14}"
CLANG_CXX="${OSTREL2_CLANG_CXX:-clang++-14}"

# Reports name files and lines only when the runtime finds LLVM's symbolizer (Debian: llvm-14).
SYMBOLIZER_OPTION=""
for symbolizer in /usr/lib/llvm-14/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
    if [ -x "$symbolizer" ]; then
        export ASAN_SYMBOLIZER_PATH="$symbolizer"
        SYMBOLIZER_OPTION=":external_symbolizer_path=$symbolizer"
        break
    fi
done

configure() # build dir, extra cmake options...
{
    dir="$1"
    shift
    CC="$CLANG_C" CXX="$CLANG_CXX" cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DOSTREL2_BUILD_BENCHMARKS=OFF -DOSTREL2_BUILD_HOST=OFF "$@"
}

run_asan()
{
    configure "$ASAN_BUILD" -DOSTREL2_SANITIZE_ADDRESS=ON -DOSTREL2_BUILD_FUZZERS=ON \
        -DOSTREL2_FUZZ_SECONDS="$FUZZ_SECONDS"
    cmake --build "$ASAN_BUILD" --parallel "$JOBS" --target ostrel2_tests ostrel2_fuzz_state ostrel2_fuzz_weights

    # The Python tools' tests and the checks of the plug-in module, which this tree does not build,
    # are the normal build's.
    set -- -E '^python_' -LE host
    if [ -n "${OSTREL2_ASAN_TESTS:-}" ]; then
        set -- "$@" -R "$OSTREL2_ASAN_TESTS"
    fi

    # Leaks are errors; any undefined behaviour stops the test that caused it.
    (
        cd "$ASAN_BUILD"
        ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        OSTREL2_SOAK_SECONDS="${OSTREL2_SOAK_SECONDS:-60}" \
            xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure --parallel "$JOBS" --timeout 1800 "$@"
    )
}

run_tsan()
{
    configure "$TSAN_BUILD" -DOSTREL2_SANITIZE_THREAD=ON
    cmake --build "$TSAN_BUILD" --parallel "$JOBS" --target ostrel2_tests

    mkdir -p "$TSAN_BUILD/test-config"
    (
        cd "$TSAN_BUILD"
        TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp$SYMBOLIZER_OPTION" \
            xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure --parallel "$JOBS" --timeout 1800 \
            --label-regex '^threads$' --no-tests=error
    )
}

case "$WHAT" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    all) run_asan && run_tsan ;;
    *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
