#!/bin/sh
# Runs a program as a test and passes only when it exits with status 0 and, for every -e
# REGEX given, one line of its output matches that extended regular expression:
#   expect_output.sh -e REGEX [-e REGEX ...] -- PROGRAM [ARGS...]
# The output is shown either way. Used for the examples, which print their results.
regexes=""
while [ "$1" = "-e" ]; do
    regexes="$regexes
$2"
    shift 2
done
[ "$1" = "--" ] && shift
out=$("$@" 2>&1)
rc=$?
printf '%s\n' "$out"
status=0
if [ "$rc" -ne 0 ]; then
    echo "expect_output: $1 exited with status $rc" >&2
    status=1
fi
printf '%s\n' "$regexes" | while IFS= read -r re; do
    [ -z "$re" ] && continue
    if ! printf '%s\n' "$out" | grep -Eq -- "$re"; then
        echo "expect_output: no line of the output matches: $re" >&2
        exit 1
    fi
done || status=1
exit $status
