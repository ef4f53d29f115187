#!/bin/sh
# The udev rule that the library installs, as udev itself reads it: with the rule among udev's
# rules, `udevadm test` of each attached device says whether a line of it applies, which must
# be so for every instrument and not for a device with other USB ids.
# usage: udev_rule.sh RULES SERIAL=match|other...
set -u
rules=$1
shift
mkdir -p /run/udev/rules.d
cp "$rules" /run/udev/rules.d/60-libivx.rules
status=0
for pair; do
    serial=${pair%%=*} want=${pair#*=}
    dir=""
    for d in /sys/bus/usb/devices/*; do
        if [ -f "$d/serial" ] && [ "$(cat "$d/serial")" = "$serial" ]; then dir=$d; fi
    done
    if [ -z "$dir" ]; then
        echo "$serial: not in the kernel's device list"
        status=1
        continue
    fi
    applied=$(udevadm test --action=add "$dir" 2>&1 | grep "60-libivx\.rules:[0-9]")
    if [ -n "$applied" ]; then got=match; else got=other; fi
    echo "$serial ($(cat "$dir/idVendor"):$(cat "$dir/idProduct")): $got"
    [ -n "$applied" ] && echo "$applied" | sed 's/^/    /'
    [ "$got" = "$want" ] || status=1
done
[ "$status" = 0 ] && echo "the udev rule matches each instrument by its ids, and no other device"
exit "$status"
