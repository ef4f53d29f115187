# Instruments that come and go while the session keeps running: the one that stays goes on
# capturing, the listing forgets the departed one, and its serial number is no longer found;
# an instrument that arrives while setup() rescans is listed once and measures its own output.
import time

import libpyivx as ivx
from ivxtest import BusTest, new_serial, sim

R = 1000.0


def listed():
    return sorted(serial for serial, _ in ivx.get_dev_info())


class Departure(BusTest):
    devices = ["wren load_a=1000 load_b=1000", "wren load_a=1000 load_b=1000"]

    def test_the_instrument_that_stays_captures_and_the_departed_one_is_forgotten(self):
        stay, gone = self.serials
        self.svmi(0, 2.0, stay)
        self.assertEqual(len(ivx.get_inputs(stay, 0, 1000)), 1000)
        sim.ivxsim_remove(self.ids[1])
        deadline = time.time() + 5
        while listed() != [stay]:
            self.assertLess(time.time(), deadline, "the departure was never noticed: %r" % listed())
            time.sleep(0.01)
        for k in range(3):
            self.svmi(0, 2.0, stay)
            samples = ivx.get_inputs(stay, 0, 20000)
            self.assertAllNear(samples, 20000, 2.0, 2.0 / R, "capture %d" % k)
        self.assertRaisesMessage(ValueError, "device not found", ivx.get_inputs, gone, 0, 10)
        self.assertEqual(listed(), [stay])


class ArrivalDuringSetup(BusTest):
    devices = []

    def test_an_instrument_arriving_as_setup_rescans_is_one_instrument(self):
        # The event thread probes the arrival while the scan of setup() probes it too; a second
        # object for the same instrument would stream beside the first and feed the output of
        # its own (unset) channels into the capture.
        for k in range(30):
            serial = new_serial()
            dev_id = sim.ivxsim_add(("wren load_a=1000 load_b=1000 serial=%s" % serial).encode("ascii"))
            self.assertGreater(dev_id, 0)
            self.ids.append(dev_id)
            self.assertTrue(ivx.setup())
            self.assertEqual(listed(), [serial], "try %d" % k)
            self.svmi(0, 2.0, serial)
            self.assertAllNear(ivx.get_inputs(serial, 0, 20000), 20000, 2.0, 2.0 / R, "try %d" % k)
            sim.ivxsim_remove(dev_id)
