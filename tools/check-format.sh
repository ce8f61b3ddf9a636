#!/bin/sh
# Checks C++ sources against .clang-format without changing them; exits 1 and shows the changes
# clang-format would make when any file differs.
# Usage: tools/check-format.sh [files...]
#   With files: checks those. Without: checks the C++ files changed since OSTREL2_FORMAT_BASE
#   (a git revision, default HEAD~1: the last commit), uncommitted changes included.
# Environment: OSTREL2_CLANG_FORMAT (default clang-format-14, else clang-format).
# Generated sources (resources/EmbeddedWeights.cpp) are never checked.
set -eu

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

FORMAT="${OSTREL2_CLANG_FORMAT:-}"
if [ -z "$FORMAT" ]; then
    FORMAT="$(command -v clang-format-14 || command -v clang-format || true)"
fi
if [ -z "$FORMAT" ] || ! command -v "$FORMAT" > /dev/null; then
    echo "check-format: clang-format not found (Debian package clang-format-14)" >&2
    exit 2
fi

if [ "$#" -eq 0 ]; then
    BASE="${OSTREL2_FORMAT_BASE:-HEAD~1}"
    # Added, copied, modified or renamed files only: a deleted file has nothing to check.
    set -- $(git diff --name-only --diff-filter=ACMR "$BASE" -- '*.cpp' '*.h')
fi

failed=0
checked=0
for file in "$@"; do
    case "$file" in
        *.cpp | *.h) ;;
        *) continue ;;
    esac
    case "$file" in
        resources/EmbeddedWeights.cpp | */resources/EmbeddedWeights.cpp) continue ;;
    esac
    [ -f "$file" ] || continue

    checked=$((checked + 1))
    if ! "$FORMAT" --style=file "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" -; then
        failed=1
    fi
done

if [ "$failed" -ne 0 ]; then
    echo "check-format: files above differ from .clang-format; run $FORMAT -i --style=file on them" >&2
    exit 1
fi

echo "check-format: $checked file(s) match .clang-format"
