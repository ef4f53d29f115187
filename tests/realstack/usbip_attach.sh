#!/bin/sh
# The way a user puts a virtual instrument on a machine's USB bus with the standard USB/IP
# client: ivxsim-usbip listens on loopback, `usbip list` and `usbip attach` import the
# instrument into vhci_hcd, an example script finds it, `usbip detach` takes it away.
# usage: usbip_attach.sh SERVER PYTHON EXAMPLE   (as root, vhci-hcd loaded)
set -u
server=$1 python=$2 example=$3
serial=RS-USBIP-0000000000000000000001 # 31 characters, as the instruments have
fifo=${TMPDIR:-/tmp}/usbip-server.$$
mkfifo "$fifo"
"$server" --listen 127.0.0.1:3240 "wren serial=$serial load_a=1000" < "$fifo" &
pid=$!
exec 3> "$fifo" # the server's standard input, held open until the end
fail() { echo "usbip_attach: $1"; echo quit >&3; wait "$pid"; rm -f "$fifo"; exit 1; }
listed() { grep -qx "$serial" /sys/bus/usb/devices/*/serial 2>/dev/null; }
wait_for() { # wait_for present|absent
    n=0
    while :; do
        if listed; then [ "$1" = present ] && break; else [ "$1" = absent ] && break; fi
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
grep -q "1-1:" list.out || fail "usbip list does not show bus id 1-1"
usbip attach -r 127.0.0.1 -b 1-1 || fail "usbip attach failed"
wait_for present || fail "the kernel does not list $serial"
usbip port
"$python" "$example" || fail "the example failed"
port=$(usbip port | sed -n 's/^Port \([0-9]*\):.*/\1/p' | head -n 1)
usbip detach -p "$port" || fail "usbip detach failed"
wait_for absent || fail "$serial did not leave"
echo quit >&3
wait "$pid"
rm -f "$fifo"
echo "usbip_attach: attached, used and detached"
