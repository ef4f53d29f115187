#!/usr/bin/env bash
# Boots the test guest: Debian's kernel under qemu (TCG) with a busybox initramfs built here,
# the host's file system shared read only over virtio-9p and OUT/results writable; the guest
# runs the manifest's tests on a real USB stack and writes one result per test there.
# Exits 77 (skipped) only where qemu cannot run at all: no qemu binary (or one that does not
# start, or lacks TCG), no kernel image with its modules, or no static busybox.
# usage: run_guest.sh OUT_DIR MANIFEST RUNNER SERVER
set -uo pipefail
out=$1 manifest=$2 runner=$3 server=$4
here=$(cd "$(dirname "$0")" && pwd)
limit=${IVX_REALSTACK_TIMEOUT:-270} # seconds for the whole guest, boot included
mkdir -p "$out"
rm -rf "$out/results" "$out/skipped"
mkdir -p "$out/results"

skip() {
    echo "real-stack tests skipped: $1" | tee "$out/skipped"
    exit 77
}

qemu=$(command -v qemu-system-x86_64) || skip "no qemu-system-x86_64 (install qemu-system-x86)"
"$qemu" -accel help 2>/dev/null | grep -qx tcg ||
    skip "$qemu does not run here, or has no TCG accelerator"
kernel="" kver=""
for k in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V); do
    v=${k#/boot/vmlinuz-}
    if [ -r "$k" ] && [ -f "/lib/modules/$v/modules.dep" ]; then kernel=$k kver=$v; fi
done
[ -n "$kernel" ] || skip "no kernel image with its modules in /boot (install linux-image-amd64)"
if [ ! -x /bin/busybox ] || readelf -l /bin/busybox 2>/dev/null | grep -q "program interpreter"; then
    skip "no static /bin/busybox (install busybox-static)"
fi

if ! bash "$here/make_initramfs.sh" "$kver" "$out/initramfs.gz" "$runner" "$manifest" \
        "$out/results" "$server"; then
    echo "real-stack: the initramfs could not be built"
    exit 1
fi
# matplotlib's font cache for the examples that plot, built natively (a minute under emulation).
rm -rf "$out/mplconfig"
MPLCONFIGDIR="$out/mplconfig" /usr/bin/python3 -c "import matplotlib.font_manager" >/dev/null 2>&1 ||
    rm -rf "$out/mplconfig"
# The guest's port 5025 on a free port of the host's loopback, for the SCPI server's test,
# whose client runs here on the host while the guest runs.
fwd=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
client=""
if grep -q "^scpi_serve	" "$manifest"; then
    /usr/bin/python3 "$here/scpi_host.py" "$out/results" "$fwd" > "$out/scpi_host.log" 2>&1 &
    client=$!
fi
echo "real-stack: booting $kernel under qemu (TCG), at most $limit s"
start=$(date +%s)
timeout -k 5 "$limit" "$qemu" -machine q35,accel=tcg -cpu max -smp 2 -m 1536 \
    -bios /usr/share/qemu/qboot.rom -nographic -no-reboot \
    -nic "user,model=virtio-net-pci,restrict=on,hostfwd=tcp:127.0.0.1:$fwd-:5025" \
    -kernel "$kernel" -initrd "$out/initramfs.gz" \
    -append "console=ttyS0 quiet loglevel=4 panic=-1" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$out/results,mount_tag=results,security_model=none,multidevs=remap" \
    > "$out/console.log" 2>&1 < /dev/null
rc=$?
if [ -n "$client" ]; then
    kill "$client" 2>/dev/null
    wait "$client" 2>/dev/null
fi
echo "real-stack: the guest ran $(( $(date +%s) - start )) s"
grep "^guest:" "$out/console.log"
if [ ! -f "$out/results/summary" ]; then
    [ "$rc" -eq 124 ] && echo "real-stack: the guest did not finish within $limit s"
    echo "real-stack: no summary from the guest; the end of its console:"
    tail -n 40 "$out/console.log"
    # The tests that have a result still show it; the others fail for want of one.
    ls "$out/results/"*.status >/dev/null 2>&1 || exit 1
fi
exit 0
