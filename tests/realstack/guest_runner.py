# The test runner inside the test guest (run by the initramfs's /init, chrooted into the
# host's file system): loads vhci-hcd, starts udevd, then runs every test of the manifest
# and writes NAME.status ("pass" or "fail: why") and NAME.log into the results directory.
# A test may ask for instruments exported by ivxsim-usbip (attached through vhci_hcd before
# it starts and unplugged after it, or after the last of the tests right after it that ask
# for the same instruments), for another user, and for a mode on their device nodes.
import os
import re
import select
import shutil
import subprocess
import sys
import time

TEST_TIMEOUT = 120  # seconds for one test's command
ATTACH_TIMEOUT = 30  # seconds for the server's instruments to appear in the kernel and udev
USERS = {"root": (0, 0), "nobody": (65534, 65534)}
SCRATCH = "/run/tmp"  # writable by every user; the host's /tmp is read only here
SYSTEM_DIRS = ("/usr/", "/lib/", "/lib64/", "/bin/", "/sbin/", "/etc/")


def log_console(text):
    sys.stdout.write("guest: %s\n" % text)
    sys.stdout.flush()


def sh(*args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=60)


def usb_devices():
    """serial -> sysfs directory of every USB device the kernel lists."""
    found = {}
    base = "/sys/bus/usb/devices"
    for entry in os.listdir(base):
        try:
            with open(os.path.join(base, entry, "serial")) as f:
                found[f.read().strip()] = os.path.join(base, entry)
        except OSError:
            pass
    return found


def wait_serials(serials, present, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        listed = usb_devices()
        if all((s in listed) == present for s in serials):
            sh("udevadm", "settle", "--timeout=20")
            return True
        time.sleep(0.05)
    return False


def device_node(sysdir):
    with open(os.path.join(sysdir, "busnum")) as f:
        bus = int(f.read())
    with open(os.path.join(sysdir, "devnum")) as f:
        dev = int(f.read())
    return "/dev/bus/usb/%03d/%03d" % (bus, dev)


def stage(name, command, uid, gid):
    """`command` with each file of it outside the system's directories (and every library
    such a program loads from outside them) copied into a directory of the scratch space
    that `uid` may read; returns the command and the LD_LIBRARY_PATH for the copies."""
    base = os.path.join(SCRATCH, "stage", name)
    shutil.rmtree(base, ignore_errors=True)
    libdir = os.path.join(base, "lib")
    os.makedirs(libdir)
    staged = []
    for k, arg in enumerate(command):
        if not os.path.isfile(arg) or arg.startswith(SYSTEM_DIRS):
            staged.append(arg)
            continue
        copy = os.path.join(base, "%d-%s" % (k, os.path.basename(arg)))
        shutil.copy2(arg, copy)
        staged.append(copy)
        if os.access(arg, os.X_OK):
            for line in sh("ldd", arg).stdout.splitlines():
                words = line.split()
                if len(words) >= 3 and words[1] == "=>" and words[2].startswith("/") \
                        and not words[2].startswith(SYSTEM_DIRS):
                    shutil.copy2(words[2], os.path.join(libdir, words[0]))
    for root, dirs, files in os.walk(base):
        for entry in dirs + files:
            os.chown(os.path.join(root, entry), uid, gid)
    os.chown(base, uid, gid)
    return staged, libdir


class Instruments:
    """ivxsim-usbip --attach with a test's instruments, for that test (and the ones right
    after it that ask for the same instruments)."""

    def __init__(self, server, descriptions, out):
        self.out = out
        self.serials = []
        self.proc = subprocess.Popen([server, "--attach"] + descriptions, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     universal_newlines=True)

    def wait_ready(self):
        # Read through the descriptor, not the buffered file, so that select sees every line.
        fd = self.proc.stdout.fileno()
        pending = b""
        deadline = time.time() + ATTACH_TIMEOUT
        while time.time() < deadline:
            ready, _, _ = select.select([fd], [], [], 1)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                return "the server ended before it was ready"
            pending += chunk
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                line = raw.decode("utf-8", "replace")
                self.out.append("server: " + line)
                words = line.split()
                if len(words) == 3 and words[0].startswith("1-") and words[1] in ("wren", "heron"):
                    self.serials.append(words[2])
                if line == "ready":
                    if wait_serials(self.serials, True, ATTACH_TIMEOUT):
                        return None
                    return "the instruments did not appear in the kernel's USB device list"
        return "the server was not ready in time"

    def stop(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        try:
            rest, _ = self.proc.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rest, _ = self.proc.communicate()
        self.out.extend("server: " + l for l in rest.splitlines())
        if not wait_serials(self.serials, False, ATTACH_TIMEOUT):
            self.out.append("runner: the instruments did not leave the kernel's device list")


def run_test(fields, results, server, instruments, keep):
    """Runs one test; returns whether it passed and the instruments still attached (those
    of the previous test when it asked for the same ones, kept for the next when `keep`)."""
    name, user, mode, devices, env_words, pass_re = fields[:6]
    command = fields[6:]
    out = ["command: " + " ".join(command)]
    start = time.time()
    verdict = None
    try:
        if instruments:
            instruments.out = out
            if instruments.proc.poll() is None:
                out.append("runner: the instruments of the previous test, still attached")
            else:
                out.append("runner: the previous test's server ended; attaching afresh")
                instruments.stop()
                instruments = None
        if devices and not instruments:
            instruments = Instruments(server, devices.split("|"), out)
            verdict = instruments.wait_ready()
        if verdict is None and mode != "-":
            listed = usb_devices()
            for serial in instruments.serials:
                node = device_node(listed[serial])
                os.chmod(node, int(mode, 8))
                out.append("runner: %s mode %s" % (node, mode))
        if verdict is None:
            env = dict(os.environ, HOME=SCRATCH, LC_ALL="C.UTF-8", TEST_TMPDIR=SCRATCH)
            env.update(w.split("=", 1) for w in env_words.split())
            uid, gid = USERS[user]
            if uid:
                command, libdir = stage(name, command, uid, gid)
                env["LD_LIBRARY_PATH"] = libdir
                out.append("runner: run as %s from copies in %s" % (user, os.path.dirname(libdir)))

            def become():
                if uid:
                    os.setgroups([])
                    os.setgid(gid)
                    os.setuid(uid)

            try:
                proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      universal_newlines=True, env=env, cwd=SCRATCH,
                                      preexec_fn=become, timeout=TEST_TIMEOUT)
                out.extend(proc.stdout.splitlines())
                if proc.returncode != 0:
                    verdict = "exit status %d" % proc.returncode
                elif pass_re and not re.search(pass_re, proc.stdout, re.DOTALL):
                    verdict = "output does not match /%s/" % pass_re
                elif "Traceback" in proc.stdout:
                    verdict = "a Python traceback"
            except subprocess.TimeoutExpired as e:
                out.extend((e.output or "").splitlines())
                verdict = "no end within %d s" % TEST_TIMEOUT
    except Exception as e:  # the runner's own failure fails this test, not the ones after it
        verdict = "the runner could not run it: %s: %s" % (type(e).__name__, e)
        out.append("runner: " + verdict)
    finally:
        if instruments and not (keep and verdict is None):
            instruments.stop()
            instruments = None
    took = time.time() - start
    out.append("runner: %.1f s" % took)
    status = "pass" if verdict is None else "fail: " + verdict
    with open(os.path.join(results, name + ".log"), "w") as f:
        f.write("\n".join(out) + "\n")
    with open(os.path.join(results, name + ".status"), "w") as f:
        f.write(status + "\n")
    log_console("%s: %s (%.1f s)" % (name, status, took))
    return verdict is None, instruments


def main():
    manifest, results, server = sys.argv[1:4]
    os.environ["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    # udevadm settle does nothing in a chroot unless told to.
    os.environ["SYSTEMD_IGNORE_CHROOT"] = "1"
    os.makedirs(SCRATCH, exist_ok=True)
    os.chmod(SCRATCH, 0o1777)
    os.environ["TMPDIR"] = SCRATCH
    # matplotlib's font cache, built on the host: building it under emulation takes a minute.
    mpl = os.path.join(os.path.dirname(results), "mplconfig")
    if os.path.isdir(mpl):
        shutil.copytree(mpl, os.path.join(SCRATCH, "mplconfig"))
        os.environ["MPLCONFIGDIR"] = os.path.join(SCRATCH, "mplconfig")
    boot = time.time()
    with open("/proc/uptime") as f:
        log_console("runner started at %s s" % f.read().split()[0])
    for step in (["modprobe", "vhci-hcd"], ["/lib/systemd/systemd-udevd", "--daemon"]):
        r = sh(*step)
        if r.returncode != 0:
            log_console("%s failed: %s" % (" ".join(step), r.stdout.strip()))
    with open("/proc/uptime") as f:
        log_console("vhci-hcd and udevd up at %s s" % f.read().split()[0])
    passed = failed = 0
    with open(manifest) as f:
        tests = [l.rstrip("\n").split("\t") for l in f if l.strip()]
    instruments = None
    for k, fields in enumerate(tests):
        # Consecutive tests on the same instruments share one attachment.
        after = tests[k + 1] if k + 1 < len(tests) else None
        keep = bool(fields[3]) and after is not None and after[2:4] == fields[2:4]
        try:
            ok, instruments = run_test(fields, results, server, instruments, keep)
        except Exception as e:  # even its result could not be written: the next test goes on
            ok, instruments = False, None
            log_console("%s: fail: the runner failed: %s: %s" % (fields[0], type(e).__name__, e))
            try:
                with open(os.path.join(results, fields[0] + ".status"), "w") as f:
                    f.write("fail: the runner failed: %s\n" % e)
            except OSError:
                pass
        if ok:
            passed += 1
        else:
            failed += 1
    summary = "%d passed, %d failed (%.0f s in the guest)" % (passed, failed, time.time() - boot)
    with open(os.path.join(results, "summary"), "w") as f:
        f.write(summary + "\n")
    log_console(summary)


if __name__ == "__main__":
    main()
