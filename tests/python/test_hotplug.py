# Hotplug: callbacks told of arrivals and departures, waiting for an instrument with a
# time-out, and Ctrl-C during such a wait.
import queue
import time

import ivx
from pkgtest import BusTest, interrupt_main, later, new_serial


class Hotplug(BusTest):
    devices = []

    def test_callbacks(self):
        events = queue.Queue()
        cb = ivx.on_hotplug(lambda info, arrived: events.put((info.serial, info.model, arrived)))
        try:
            serial = new_serial()
            plugged = ivx.virtual.plug("heron serial=%s" % serial)
            self.assertEqual(events.get(timeout=5), (serial, "HERON", True))
            plugged.unplug()
            self.assertEqual(events.get(timeout=5), (serial, "HERON", False))
        finally:
            ivx.remove_hotplug(cb)
        ivx.virtual.plug("wren")
        time.sleep(0.2)
        self.assertTrue(events.empty())

    def test_wait_for(self):
        serial = new_serial()
        start = time.monotonic()
        with self.assertRaisesRegex(ivx.Timeout, "no instrument with serial %r arrived within "
                                    "0.3 s" % serial):
            ivx.wait_for(serial, timeout=0.3)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        t = later(0.2, ivx.virtual.plug, "wren serial=%s" % serial)
        info = ivx.wait_for(serial, timeout=5)
        t.join()
        self.assertEqual((info.serial, info.model), (serial, "WREN"))
        with ivx.open(serial) as inst:
            self.assertEqual(inst.model, "WREN")

    def test_ctrl_c_during_wait(self):
        t = later(0.3, interrupt_main)
        start = time.monotonic()
        with self.assertRaises(KeyboardInterrupt):
            ivx.wait_for("NEVER", timeout=None)
        self.assertLess(time.monotonic() - start, 30)
        t.join()
