#!/bin/sh
# The way a user puts virtual instruments on a machine's USB bus with the standard USB/IP
# client: ivxsim-usbip listens on loopback, `usbip list` and `usbip attach` import a WREN and
# a HERON into vhci_hcd, a plain libusb program finds them and streams from the WREN, and
# `usbip detach` takes them away.
# usage: usbip_attach.sh SERVER PROGRAM   (as root, vhci-hcd loaded; PROGRAM reads the two
# serial numbers from CHECK_WREN_SERIAL and CHECK_HERON_SERIAL)
set -u
server=$1 program=$2
fifo=${TMPDIR:-/tmp}/usbip-server.$$
mkfifo "$fifo"
"$server" --listen 127.0.0.1:3240 "wren serial=$CHECK_WREN_SERIAL fw=1.0 load_a=1000@0" \
    "heron serial=$CHECK_HERON_SERIAL" < "$fifo" &
pid=$!
exec 3> "$fifo" # the server's standard input, held open until the end
fail() { echo "usbip_attach: $1"; echo quit >&3; wait "$pid"; rm -f "$fifo"; exit 1; }
listed() { # both serial numbers listed by the kernel
    grep -qx "$CHECK_WREN_SERIAL" /sys/bus/usb/devices/*/serial 2>/dev/null &&
        grep -qx "$CHECK_HERON_SERIAL" /sys/bus/usb/devices/*/serial 2>/dev/null
}
gone() { ! grep -qx -e "$CHECK_WREN_SERIAL" -e "$CHECK_HERON_SERIAL" /sys/bus/usb/devices/*/serial 2>/dev/null; }
wait_for() { # wait_for present|absent
    n=0
    while :; do
        if [ "$1" = present ]; then listed && break; else gone && break; fi
        n=$((n + 1)); [ "$n" -gt 200 ] && return 1
        sleep 0.1
    done
    udevadm settle --timeout=20
}

n=0
until usbip list -r 127.0.0.1 > list.out 2>&1; do
    n=$((n + 1)); [ "$n" -gt 50 ] && fail "the server does not answer: $(cat list.out)"
    sleep 0.1
done
cat list.out
grep -q "1-1:" list.out && grep -q "1-2:" list.out || fail "usbip list does not show 1-1 and 1-2"
usbip attach -r 127.0.0.1 -b 1-1 || fail "usbip attach 1-1 failed"
usbip attach -r 127.0.0.1 -b 1-2 || fail "usbip attach 1-2 failed"
wait_for present || fail "the kernel does not list both instruments"
usbip port
"$program" || fail "$program failed"
for port in $(usbip port | sed -n 's/^Port \([0-9]*\):.*/\1/p'); do
    usbip detach -p "$port" || fail "usbip detach -p $port failed"
done
wait_for absent || fail "the instruments did not leave"
echo quit >&3
wait "$pid"
rm -f "$fifo"
echo "usbip_attach: attached, used and detached"
