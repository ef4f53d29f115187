# The host's side of the SCPI server's real-stack test: waits until `ivx serve` runs in the
# guest (the guest writes scpi_ready into the shared results directory), then drives it with
# PyVISA through the port qemu forwards, and leaves what it measured in scpi_host.out and
# scpi_host.done for the guest's side to report.
# usage: scpi_host.py RESULTS_DIR HOST_PORT
import os
import sys
import time

WAIT = 250.0  # seconds: the guest boots and runs the tests before this one


def main():
    results, port = sys.argv[1], int(sys.argv[2])
    lines = []
    try:
        deadline = time.monotonic() + WAIT
        while not os.path.exists(os.path.join(results, "scpi_ready")):
            if time.monotonic() > deadline:
                return
            time.sleep(0.2)
        import pyvisa
        resource = "TCPIP::127.0.0.1::%d::SOCKET" % port
        smu = pyvisa.ResourceManager("@py").open_resource(
            resource, read_termination="\n", write_termination="\n")
        smu.timeout = 60000
        lines.append("host: *IDN? %s" % smu.query("*IDN?"))
        smu.write("*RST;:SOUR:VOLT 2.5;:OUTP ON;:SENS:CURR:APER 10ms")
        current = float(smu.query("MEAS:CURR?"))
        lines.append("host: 2.5 V into 1 kOhm: %.3f mA" % (current * 1e3))
        smu.write("FORM:ELEM SOUR,CURR;:SOUR:DEL 1ms;:SOUR:VOLT:MODE SWE;STAR 1;STOP 3;"
                  ":SOUR:SWE:POIN 3")
        sweep = smu.query_ascii_values("READ?")
        lines.append("host: sweep %s" % " ".join("%.3f V %.3f mA" % (sweep[k], sweep[k + 1] * 1e3)
                                             for k in range(0, len(sweep), 2)))
        error = smu.query("SYST:ERR?")
        lines.append("host: %s" % error)
        expected = [1.0, 1e-3, 2.0, 2e-3, 3.0, 3e-3]
        if (smu.query("*IDN?").startswith("libivx,WREN,") and abs(current - 2.5e-3) < 5e-5
                and len(sweep) == 6 and error == '0,"No error"'
                and all(abs(a - b) < 0.05 * b for a, b in zip(sweep, expected))):
            lines.append("host: values as the load gives them")
        smu.write("OUTP OFF")
        smu.close()
    except Exception as e:  # noqa: BLE001 - the guest's side reports it
        lines.append("host: failed: %s: %s" % (type(e).__name__, e))
    finally:
        with open(os.path.join(results, "scpi_host.out"), "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(results, "scpi_host.done"), "w") as f:
            f.write("done\n")


if __name__ == "__main__":
    main()
