# The guest's side of the SCPI server's real-stack test: `ivx serve` on the instrument that
# ivxsim-usbip attached through vhci_hcd, listening on the guest's network for the host
# (qemu's user-mode network shows the host as 10.0.2.2), until the host's PyVISA client
# (scpi_host.py) is done; prints what the client measured and the server's messages.
# usage: scpi_serve.py RESULTS_DIR
import os
import subprocess
import sys
import time

WAIT = 100.0  # seconds the host's client may take


def main():
    results = sys.argv[1]
    server = subprocess.Popen([sys.executable, "-m", "ivx", "serve", "--listen", "0.0.0.0",
                               "--allow", "10.0.2.2/32"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True)
    line = server.stdout.readline()
    print("guest: %s" % line.strip())
    if not line.startswith("serving "):
        print(server.communicate(timeout=30)[1])
        return 1
    with open(os.path.join(results, "scpi_ready"), "w") as f:
        f.write(line)
    done = os.path.join(results, "scpi_host.done")
    deadline = time.monotonic() + WAIT
    while not os.path.exists(done) and time.monotonic() < deadline:
        time.sleep(0.2)
    server.terminate()
    _, err = server.communicate(timeout=30)
    print(err.strip())
    try:
        with open(os.path.join(results, "scpi_host.out")) as f:
            print(f.read().strip())
    except OSError:
        print("guest: the host's client left no result")
        return 1
    print("guest: ivx serve exited with %d" % server.returncode)
    return server.returncode


if __name__ == "__main__":
    sys.exit(main())
