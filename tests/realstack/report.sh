#!/bin/sh
# One real-stack test's result as ctest shows it: the guest's log of the test, then exit 0
# (passed), 1 (failed or not run) or 77 (the stage was skipped).
# usage: report.sh OUT_DIR NAME
out=$1 name=$2
if [ -f "$out/skipped" ]; then cat "$out/skipped"; exit 77; fi
if [ ! -f "$out/results/$name.status" ]; then
    echo "$name: no result from the guest (it did not boot, or ran out of time)"
    exit 1
fi
cat "$out/results/$name.log"
status=$(cat "$out/results/$name.status")
echo "$name: $status"
[ "$status" = pass ]
