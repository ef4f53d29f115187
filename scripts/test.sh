#!/usr/bin/env bash
# The whole test suite on the virtual instrument bus: installs what is missing, then builds
# and tests three trees — the normal build (C++ and Python tests, examples; then, as a stage
# of its own, the real-stack tests in a qemu guest), an AddressSanitizer +
# UndefinedBehaviorSanitizer build (C++ tests, and the Python 3 tests with the runtime preloaded
# into the interpreter) and a ThreadSanitizer build (the tests labelled concurrency), then short
# libFuzzer runs (scripts/fuzz.sh). Before them the format check and a clang build with the
# thread-safety analysis of the lock annotations. Ends with one summary line and fails on any
# failure, a tree that does not build, or a tree without tests.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests || exit 1
jobs=$(nproc)
log=$(mktemp)
status=0
build_failed=0
# Both interpreters' modules must be built (setup.sh --tests installs Python 2.7 unless
# IVX_WANT_PY2=0): a missing one fails the configuration instead of dropping its tests.
if [ "${IVX_WANT_PY2:-1}" = 0 ]; then pythons="3"; else pythons="3;2"; fi

run() { # run NAME BUILD_DIR "ctest args" cmake-options...
    local name=$1 dir=$2 args=$3; shift 3
    echo "== $name: build"
    if ! bash scripts/build.sh "$dir" "$@"; then
        echo "== $name: build failed"; status=1; build_failed=$((build_failed + 1)); return
    fi
    echo "== $name: test"
    # shellcheck disable=SC2086
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" --timeout 600 $args 2>&1 | tee -a "$log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The C and C++ sources follow .clang-format.
echo "== format: check"
bash scripts/format.sh --check || { echo "== format: failed"; status=1; }
# The lock annotations (library/thread_safety.hpp), checked by clang's thread-safety analysis
# over the library, the C interface and the Python modules: a build whose findings fail it.
echo "== thread-safety: build (clang 14, -Wthread-safety as errors)"
if ! CC=clang-14 CXX=clang++-14 bash scripts/build.sh build-lockcheck -DIVX_THREAD_SAFETY=ON \
        -DIVX_BUILD_TESTS=OFF -DIVX_BUILD_BENCH=OFF -DIVX_REQUIRE_PYTHON="$pythons"; then
    echo "== thread-safety: build failed"; status=1; build_failed=$((build_failed + 1))
fi

run "normal" build "-LE realstack" -DIVX_BUILD_TESTS=ON -DIVX_BUILD_BENCH=ON -DIVX_REQUIRE_PYTHON="$pythons"
# The real USB stack: a qemu guest runs the tests labelled realstack (at most 5 minutes).
run "real-stack" build "-L realstack" -DIVX_BUILD_TESTS=ON -DIVX_BUILD_BENCH=ON -DIVX_REQUIRE_PYTHON="$pythons"
if [ -f build/tests/realstack/guest/skipped ]; then
    echo "== real-stack: $(cat build/tests/realstack/guest/skipped)"
fi
run "asan+ubsan" build-asan "" -DIVX_SANITIZE=address -DIVX_BUILD_BENCH=OFF -DIVX_BUILD_BINDING=ON -DIVX_REQUIRE_PYTHON=3
run "tsan" build-tsan "-L concurrency" -DIVX_SANITIZE=thread -DIVX_BUILD_BENCH=OFF -DIVX_BUILD_BINDING=OFF
# libFuzzer targets under ASan + UBSan: the corpus replayed, then a short run of each.
echo "== fuzz: build and short runs"
bash scripts/fuzz.sh --seconds "${IVX_FUZZ_SECONDS:-30}" || { echo "== fuzz: failed"; status=1; }

passed=0; failed=0
while read -r line; do
    if [[ $line =~ tests\ passed,\ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
        failed=$((failed + BASH_REMATCH[1]))
        passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
    fi
done < "$log"
rm -f "$log"
if [ "$passed" -eq 0 ] && [ "$failed" -eq 0 ]; then status=1; fi
summary="total: $passed passed, $failed failed"
if [ "$build_failed" -eq 1 ]; then summary="$summary, 1 tree failed to build"; fi
if [ "$build_failed" -gt 1 ]; then summary="$summary, $build_failed trees failed to build"; fi
echo "$summary"
exit $status
