#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang 14, ASan + UBSan) in build-fuzz and runs
# each on its corpus in tests/fuzz/corpus/<target>: every corpus input is replayed first (the
# regression inputs of crashes found earlier among them), then the target fuzzes for the time
# given. New inputs go to a scratch directory; --merge minimises them into the corpus.
#
#   scripts/fuzz.sh [--seconds N] [--merge] [--jobs N] [TARGET...]
#
# Default: 600 s per target. scripts/test.sh runs it with --seconds 30. Exits non-zero when a
# target crashes, leaks or fails a check; the input that did it is copied to build-fuzz/crashes/.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=600
merge=0
jobs=${IVX_FUZZ_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
targets=()
while [ $# -gt 0 ]; do
    case $1 in
        --seconds) seconds=$2; shift 2 ;;
        --merge) merge=1; shift ;;
        --jobs) jobs=$2; shift 2 ;;
        -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done
[ ${#targets[@]} -gt 0 ] || targets=(wren_decode_fuzz heron_decode_fuzz instrument_fuzz)

if ! command -v clang++-14 >/dev/null; then
    echo "fuzz.sh: clang++-14 is missing (scripts/setup.sh --tests installs it)" >&2
    exit 1
fi
dir=${IVX_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DIVX_BUILD_FUZZ=ON -DIVX_SANITIZE=address \
    -DIVX_BUILD_TESTS=OFF -DIVX_BUILD_BENCH=OFF -DIVX_BUILD_BINDING=OFF >/dev/null || exit 1
cmake --build "$dir" -j"$jobs" --target "${targets[@]}" >/dev/null || exit 1

# Input lengths per target: a few whole 2048-byte WREN packets; scripted replies of up to 255
# bytes each from the start (the instrument target's cost is its session, not the input).
target_options() {
    case $1 in
        wren_decode_fuzz) echo "-max_len=12000" ;;
        instrument_fuzz) echo "-max_len=2048 -len_control=0" ;;
        *) echo "" ;;
    esac
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$dir/crashes"
status=0
for t in "${targets[@]}"; do
    corpus=tests/fuzz/corpus/$t
    mkdir -p "$scratch/$t" "$scratch/$t.artifacts"
    start=$(date +%s)
    # -rss_limit_mb: the targets hold a session and its transfers, well below this.
    # shellcheck disable=SC2046
    "$dir/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 $(target_options "$t") \
        -print_final_stats=1 -artifact_prefix="$scratch/$t.artifacts/" \
        "$scratch/$t" "$corpus" >"$scratch/$t.log" 2>&1
    rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$t.log")
    echo "fuzz $t: ${runs:-0} runs in $(($(date +%s) - start)) s, exit $rc"
    if [ $rc -ne 0 ]; then
        status=1
        grep -E "ERROR|SUMMARY|fuzz check failed|runtime error" "$scratch/$t.log" | head -20
        cp "$scratch/$t.artifacts/"* "$dir/crashes/" 2>/dev/null &&
            echo "fuzz $t: the failing input is in $dir/crashes/ (keep it in $corpus once mended)"
        continue
    fi
    if [ $merge = 1 ] && [ -n "$(ls -A "$scratch/$t")" ]; then
        "$dir/tests/fuzz/$t" -merge=1 "$corpus" "$scratch/$t" >/dev/null 2>&1 &&
            echo "fuzz $t: corpus now $(ls "$corpus" | wc -l) inputs"
    fi
done
exit $status
