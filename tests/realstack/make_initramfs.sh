#!/usr/bin/env bash
# Builds the test guest's initramfs: a static busybox, the kernel modules that mount the
# host's file system over virtio-9p and give the guest qemu's user-mode network (with what they
# depend on), and an /init that mounts it read only, chroots into it and runs the guest's test
# runner there.
# usage: make_initramfs.sh KERNEL_VERSION OUT.cpio.gz RUNNER MANIFEST RESULTS_DIR SERVER
set -eu
kver=$1 out=$2 runner=$3 manifest=$4 results=$5 server=$6
mods=/lib/modules/$kver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/mod" "$work/dev" "$work/proc" "$work/sys" "$work/host"
cp /bin/busybox "$work/bin/busybox"

# The modules in load order: each one's dependencies (modules.dep lists them nearest first)
# before it, built-in ones skipped.
order=""
add_module() { # add_module NAME
    local path file dep name
    path=$(grep -E "(^|/)$1\.ko(\.xz|\.zst|\.gz)?:" "$mods/modules.dep" | head -n 1) || true
    if [ -z "$path" ]; then
        grep -qE "(^|/)$1\.ko$" "$mods/modules.builtin" && return 0
        echo "make_initramfs: no module $1 in $mods" >&2
        exit 1
    fi
    file=${path%%:*}
    for dep in $(echo "${path#*:}" | tr ' ' '\n' | sed '1!G;h;$!d'); do
        add_module "$(basename "$dep" | sed -E 's/\.ko(\.xz|\.zst|\.gz)?$//')"
    done
    name=$(basename "$file" | sed -E 's/\.ko(\.xz|\.zst|\.gz)?$//')
    case " $order " in *" $name "*) return 0 ;; esac
    case $file in
        *.xz) xz -dc "$mods/$file" > "$work/mod/$name.ko" ;;
        *.zst) zstd -dcq "$mods/$file" > "$work/mod/$name.ko" ;;
        *.gz) gzip -dc "$mods/$file" > "$work/mod/$name.ko" ;;
        *) cp "$mods/$file" "$work/mod/$name.ko" ;;
    esac
    order="$order $name"
}
for m in virtio_pci 9pnet_virtio 9p virtio_net; do add_module "$m"; done

cat > "$work/init" <<INIT
#!/bin/busybox sh
# The test guest's first process: mount the host's root (read only) and the results
# directory (writable), then run the test runner inside the host's file system.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $order; do insmod /mod/\$m.ko || echo "guest: insmod \$m failed"; done
opts=trans=virtio,version=9p2000.L,msize=262144
if ! mount -t 9p -o \$opts,ro,cache=loose hostroot /host; then
    echo "guest: cannot mount the host's file system"; poweroff -f
fi
mount -t 9p -o \$opts results /host$results || echo "guest: cannot mount the results directory"
for d in proc sys dev; do mount --move /\$d /host/\$d; done
# /tmp stays the host's (a build tree may live there): TMPDIR points into /run.
for d in run var/tmp; do mount -t tmpfs -o mode=1777 tmpfs /host/\$d; done
ip link set lo up
# qemu's user-mode network: the host reaches servers in the guest through forwarded ports.
if ip link set eth0 up 2>/dev/null; then ip addr add 10.0.2.15/24 dev eth0; fi
chroot /host /usr/bin/python3 $runner $manifest $results $server
echo "guest: runner ended with status \$?"
poweroff -f
INIT
chmod +x "$work/init"
(cd "$work" && find . | cpio -o -H newc 2>/dev/null | gzip -1) > "$out.tmp"
mv "$out.tmp" "$out"
