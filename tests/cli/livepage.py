# Helpers of the live view's tests: start `ivx live` on virtual instruments and read the
# address it prints, and stop it as Ctrl-C would.
import os
import select
import signal
import subprocess
import sys
import time


def start_live(virtual, *extra, timeout=90.0):
    """(process, url) of `ivx live --port 0` on the virtual bus VIRTUAL."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "ivx", "live", "--port", "0", "--virtual", virtual] + list(extra),
        stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + timeout
    line = ""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], 0.2)
        if ready:
            line = proc.stderr.readline()
            if "http://" in line:
                return proc, line[line.index("http://"):].split()[0]
            if not line:
                break
    stop_live(proc)
    raise AssertionError("ivx live printed no address: %r" % line)


def stop_live(proc, timeout=60.0):
    """Ctrl-C, then the exit status (the process is killed if it does not end in time)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None
    finally:
        proc.stderr.close()


def output_dir():
    return os.environ.get("IVX_TEST_OUTPUT", os.getcwd())


def chromium(width=1200, height=900):
    """A headless chromium through its driver, with a fresh profile (removed at quit), or
    None where chromium, its driver or selenium is missing."""
    import shutil
    import tempfile
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:  # the test suite's setup installs python3-selenium
        return None
    binary, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not binary or not driver:
        return None
    profile = tempfile.mkdtemp(prefix="ivx-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=%d,%d" % (width, height),
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium refuses to start as root without it
    browser = webdriver.Chrome(service=Service(driver), options=options)
    quit_browser = browser.quit

    def quit():
        try:
            quit_browser()
        finally:
            shutil.rmtree(profile, True)
    browser.quit = quit
    browser.set_page_load_timeout(90)
    browser.set_script_timeout(90)
    return browser
