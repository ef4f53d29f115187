# The live panel in a real browser (headless chromium through its driver) on a virtual WREN whose
# channel A plays a square wave into 1 kOhm (0 to 4 V, 5 Hz, high for the first quarter of each
# period from the run's start) and whose channel B drives 500 Ohm: the time axis, pause, zoom to
# single samples, cursors, charge and energy, a source set from the page, recording, export and a
# narrow window. Screenshots of each state land in the build tree.
import base64
import os
import re
import tempfile
import time
import unittest

import numpy as np

from clitest import ivx
from livepage import chromium, output_dir, start_live, stop_live

try:
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    TimeoutException = None

PERIOD, HIGH, DUTY = 0.2, 4.0, 0.25
SQUARE = "a=square:0V:4V:5Hz:25%"
VIRTUAL = "wren serial=LIVE-WREN load_a=1000 load_b=500"
RATE = 100000.0
WAIT = 90


def shot(browser, name):
    path = os.path.join(output_dir(), "live_%s.png" % name)
    browser.save_screenshot(path)
    return path


def seconds(label):
    match = re.match(r"\s*(-?[\d.]+) s$", label)
    return float(match.group(1)) if match else None


class PanelTest(unittest.TestCase):
    """One page on one run, shared by the tests (each sets the view it needs)."""

    virtual = VIRTUAL
    extra = ("--source", SQUARE)

    @classmethod
    def setUpClass(cls):
        cls.browser = chromium()
        if cls.browser is None or TimeoutException is None:
            raise unittest.SkipTest("chromium, its driver and selenium")
        cls.records = tempfile.TemporaryDirectory(prefix="ivx-live-records-")
        try:
            cls.live, cls.url = start_live(cls.virtual, "--record-dir", cls.records.name,
                                           *cls.extra)
        except BaseException:
            cls.browser.quit()
            raise
        cls.browser.get(cls.url)
        cls.wait_for(lambda: cls.js("return ivxLive.frames") > 5, "the page never drew")

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        status = stop_live(cls.live)
        cls.records.cleanup()
        assert status == 0, status

    @classmethod
    def js(cls, script, *args):
        return cls.browser.execute_script(script, *args)

    @classmethod
    def wait_for(cls, condition, message, timeout=WAIT):
        try:
            return WebDriverWait(cls.browser, timeout, poll_frequency=0.1).until(
                lambda _: condition())
        except TimeoutException:
            raise AssertionError(message) from None

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def setUp(self):
        self.js("ivxLive.pause(false)")
        self.browser.find_element(By.ID, "cursors-off").click()
        self.browser.set_window_size(1200, 1000)
        self.show_b(True)

    def show_b(self, on):
        """Channel B's traces on or off, by their switches."""
        for trace in ("show-bv", "show-bi"):
            box = self.browser.find_element(By.ID, trace)
            if box.is_selected() != on:
                box.click()

    def view_at(self, t0, t1):
        """Pauses the page on [t0, t1] and waits until it has drawn that span."""
        self.js("ivxLive.setView(arguments[0], arguments[1])", t0, t1)
        self.wait_for(lambda: self.js("return ivxLive.views[0].from === Math.floor("
                                      "ivxLive.t0 * ivxLive.config.rate)"), "no frame drawn")

    def paused_on_recent_periods(self, periods=3):
        """A paused view of whole periods that the run has measured."""
        self.wait_for(lambda: self.js("return ivxLive.state.samples") / RATE > 1.2,
                      "the run has not measured a second")
        end = self.js("return ivxLive.state.samples") / RATE
        k = int(end / PERIOD) - 1
        return (k - periods) * PERIOD, k * PERIOD

    def edges_on_canvas(self, canvas_id, level):
        """The x positions (CSS pixels) where channel A's trace crosses LEVEL volts: the
        columns of A's colour at that height."""
        lo, hi = self.js("return ivxLive.scales[arguments[0]]", canvas_id)
        return self.js("""
            const c = document.getElementById(arguments[0]), ctx = c.getContext("2d");
            const r = window.devicePixelRatio || 1, H = c.height / r;
            const y = Math.round(r * (H - 6 - (arguments[1] - arguments[2]) /
                                      (arguments[3] - arguments[2]) * (H - 12)));
            const img = ctx.getImageData(0, y, c.width, 1).data, xs = [];
            for (let x = 0; x < c.width; x++) {
              const k = 4 * x;
              if (img[k] < 80 && img[k + 1] > 90 && img[k + 1] < 150 && img[k + 2] > 150)
                xs.push(x / r);
            }
            const runs = [];   // the middle of each run of neighbouring pixels
            for (const x of xs) {
              if (runs.length && x - runs[runs.length - 1][1] <= 2) runs[runs.length - 1][1] = x;
              else runs.push([x, x]);
            }
            return runs.map(([a, b]) => (a + b) / 2);""", canvas_id, level, lo, hi)

    def test_time_axis_labels_match_the_period(self):
        t0, t1 = self.paused_on_recent_periods(5)
        self.show_b(False)
        self.view_at(t0 - 0.02, t1 + 0.02)
        ticks = self.js("return ivxLive.ticks")
        self.assertGreaterEqual(len(ticks), 3)
        # Label to time along the axis: the labels lie on one straight line of x.
        ts = np.array([seconds(t["label"]) for t in ticks])
        xs = np.array([t["x"] for t in ticks])
        self.assertTrue(all(t is not None for t in ts), [t["label"] for t in ticks])
        slope, offset = np.polyfit(xs, ts, 1)
        self.assertLess(np.abs(np.polyval([slope, offset], xs) - ts).max(), abs(slope))
        self.assertTrue(all(t["wall"] for t in ticks), "no wall-clock time under the ticks")
        edges = np.array(self.edges_on_canvas("plot-0-v", HIGH / 2)) * slope + offset
        shot(self.browser, "time_axis")
        # Rising edges at whole periods, falling edges a quarter period later.
        self.assertGreaterEqual(len(edges), 8, edges)
        tolerance = 2 * abs(slope) + 1 / RATE
        phase = np.mod(edges + PERIOD / 8, PERIOD) - PERIOD / 8
        for t, p in zip(edges, phase):
            self.assertTrue(abs(p) < tolerance or abs(p - DUTY * PERIOD) < tolerance,
                            "an edge at %.5f s is %.5f s into a period" % (t, p))

    def test_pause_freezes_the_traces_while_the_run_goes_on(self):
        self.wait_for(lambda: self.js("return ivxLive.frames") > 10, "no frames")
        self.browser.find_element(By.ID, "pause").click()
        time.sleep(0.3)   # a request under way when the button was pressed is drawn
        picture = self.js("return document.getElementById('plot-0-v').toDataURL()")
        samples = self.js("return ivxLive.state.samples")
        self.wait_for(lambda: self.js("return ivxLive.state.samples") > samples + RATE / 2,
                      "the sample counter stopped while paused")
        self.assertEqual(self.js("return document.getElementById('plot-0-v').toDataURL()"),
                         picture, "the traces moved while paused")
        self.assertIn("paused", self.browser.find_element(By.ID, "status").text)
        shot(self.browser, "paused")
        self.browser.find_element(By.ID, "pause").click()
        self.wait_for(lambda: self.js("return document.getElementById('plot-0-v')"
                                      ".toDataURL()") != picture, "resume did not move on")

    def test_zoom_to_a_millisecond_shows_the_samples_at_an_edge(self):
        t0, t1 = self.paused_on_recent_periods(1)
        edge = t0 + PERIOD            # a rising edge
        self.view_at(edge - 1.0, edge + 1.0)
        for _ in range(11):           # 2 s halved 11 times: under a millisecond
            self.browser.find_element(By.ID, "zoom-in").click()
        self.wait_for(lambda: self.js("return ivxLive.views[0].kind") == "samples"
                      and self.js("return ivxLive.t1 - ivxLive.t0") < 1.1e-3,
                      "the zoomed view shows no samples")
        time.sleep(0.2)
        view = self.js("return {first: ivxLive.views[0].first, "
                       "values: Array.from(ivxLive.views[0].values)}")
        volts = np.array(view["values"]).reshape(-1, 4)[:, 0]
        self.assertTrue(90 <= len(volts) <= 110, len(volts))
        # Every sample is either level: the edge is one step from a sample to the next.
        self.assertTrue(np.all((np.abs(volts) < 0.05) | (np.abs(volts - HIGH) < 0.05)), volts)
        step = int(np.flatnonzero(np.diff(volts) > HIGH / 2)[0]) + 1
        self.assertAlmostEqual((view["first"] + step) / RATE, edge, delta=1.5 / RATE)
        self.assertEqual(self.browser.find_element(By.ID, "plots").get_attribute("data-kind"),
                         "samples")
        shot(self.browser, "samples")

    def click_at_time(self, canvas_id, t):
        canvas = self.browser.find_element(By.ID, canvas_id)
        x = self.js("return ivxLive.xOf(arguments[0])", t)
        ActionChains(self.browser).move_to_element_with_offset(
            canvas, int(round(x - canvas.size["width"] / 2)), 0).click().perform()

    def test_cursors_on_two_edges_give_the_period_and_the_mean(self):
        t0, t1 = self.paused_on_recent_periods(1)
        self.show_b(False)
        self.view_at(t0 - 0.05, t1 + 0.05)
        edges = self.edges_on_canvas("plot-0-v", HIGH / 2)
        rising = [self.js("return ivxLive.tOf(arguments[0])", x) for x in edges]
        rising = [t for t in rising if abs(np.mod(t + PERIOD / 8, PERIOD) - PERIOD / 8) < 0.004]
        self.assertEqual(len(rising), 2, rising)
        for k, t in enumerate(rising):
            self.browser.find_element(By.ID, "cursor%d" % (k + 1)).click()
            self.click_at_time("plot-0-v", t)
        self.wait_for(lambda: self.js("return ivxLive.cursorStats !== null && "
                                      "ivxLive.cursorStats !== undefined"), "no cursor stats")
        dt = float(self.browser.find_element(By.ID, "dt").get_attribute("data-seconds"))
        pixel = 1 / self.js("return ivxLive.xOf(1) - ivxLive.xOf(0)")
        self.assertAlmostEqual(dt, PERIOD, delta=3 * pixel + 2 / RATE)
        stats = self.js("return ivxLive.cursorStats.instruments[0]")
        self.assertAlmostEqual(stats["av"]["mean"], HIGH * DUTY, delta=0.02 * HIGH)
        self.assertAlmostEqual(stats["ai"]["mean"], HIGH * DUTY / 1000, delta=0.02 * HIGH / 1000)
        # The integrals over one period of the known load: I = V / 1 kOhm while high.
        self.assertAlmostEqual(stats["aq"], HIGH / 1000 * DUTY * PERIOD,
                               delta=0.03 * HIGH / 1000 * DUTY * PERIOD)
        self.assertAlmostEqual(stats["ae"], HIGH ** 2 / 1000 * DUTY * PERIOD,
                               delta=0.03 * HIGH ** 2 / 1000 * DUTY * PERIOD)
        self.assertIn("mean", self.browser.find_element(By.ID, "cursor-stats").text)
        shot(self.browser, "cursors")

    def post(self, path, body):
        """The page's own request to PATH, as its controls send it."""
        return self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0], {method: "POST", body: JSON.stringify(arguments[1]),
              headers: {"Content-Type": "application/json", "X-Ivx-Token":
                new URLSearchParams(location.search).get("token")}})
              .then((r) => r.json()).then(done);""", path, body)

    def test_charge_and_energy_since_reset_match_the_load(self):
        self.assertTrue(self.post("/control", {"channel": "b", "source": "2V"})["ok"])
        self.wait_for(lambda: "constant 2 V" in self.text("setting-0-b"),
                      "channel B was not set")
        time.sleep(0.3)    # past the step to 2 V
        self.browser.find_element(By.ID, "reset").click()
        self.wait_for(lambda: 0 < self.js("return ivxLive.state.accumulated.seconds") < 0.5,
                      "the accumulators were not reset")
        self.wait_for(lambda: self.js("return ivxLive.state.accumulated.seconds") > 1.0,
                      "the run stopped")
        acc = self.js("return ivxLive.state.accumulated")
        t, b = acc["seconds"], acc["instruments"][0]
        self.assertAlmostEqual(b["bq"], 2.0 / 500 * t, delta=0.02 * 2.0 / 500 * t)
        self.assertAlmostEqual(b["be"], 2.0 ** 2 / 500 * t, delta=0.02 * 2.0 ** 2 / 500 * t)
        self.assertIn("mC", self.text("acc-0-bq"))

    def test_a_wave_set_from_the_page_is_measured(self):
        b = self.browser
        Select(b.find_element(By.ID, "src-channel")).select_by_value("b")
        Select(b.find_element(By.ID, "src-kind")).select_by_value("triangle")
        for field, value in (("src-low", "1"), ("src-high", "7"), ("src-freq", "10")):
            b.find_element(By.ID, field).clear()
            b.find_element(By.ID, field).send_keys(value)
        b.find_element(By.ID, "src-set").click()
        # Out of range: the page says what --source says, and the channel stays as it was.
        command = ivx("capture", "--samples", "10", "--source", "b=triangle:1V:7V:10Hz",
                      "-o", os.path.join(self.records.name, "refused.csv"),
                      "--virtual", "wren")
        self.assertEqual(command.status, 2)
        said = command.err.strip().split("error: ", 1)[1]
        self.wait_for(lambda: b.find_element(By.ID, "error").text, "no error shown")
        self.assertEqual(b.find_element(By.ID, "error").text, "channel B: " + said)
        b.find_element(By.ID, "src-high").clear()
        b.find_element(By.ID, "src-high").send_keys("3")
        b.find_element(By.ID, "src-set").click()
        self.wait_for(lambda: "triangle 1 to 3 V at 10 Hz" in self.text("setting-0-b"),
                      "the wave was not set")
        self.assertEqual(b.find_element(By.ID, "error").text, "")
        start = self.js("return ivxLive.state.samples")
        self.wait_for(lambda: self.js("return ivxLive.state.samples") > start + 0.5 * RATE,
                      "the run stopped")
        self.view_at(start / RATE + 0.1, start / RATE + 0.5)
        self.wait_for(lambda: self.js("return ivxLive.windowStats.from") >= start,
                      "no statistics of the window")
        bv = self.js("return ivxLive.windowStats.instruments[0].bv")
        self.assertAlmostEqual(bv["min"], 1.0, delta=0.05)
        self.assertAlmostEqual(bv["max"], 3.0, delta=0.05)
        self.assertAlmostEqual(bv["mean"], 2.0, delta=0.05)
        shot(self.browser, "wave_from_page")

    def test_record_writes_the_samples_a_capture_measures(self):
        b = self.browser
        b.find_element(By.ID, "record").click()
        self.wait_for(lambda: "Stop" in b.find_element(By.ID, "record").text, "not recording")
        self.wait_for(lambda: sum(self.js("return ivxLive.state.recording.written")) > 60000,
                      "the recording wrote nothing")
        b.find_element(By.ID, "record").click()
        self.wait_for(lambda: not self.js("return ivxLive.state.recording.running"),
                      "the recording did not stop")
        name = b.find_element(By.ID, "record").get_attribute("data-files")
        self.assertRegex(name, r"^ivx-live-\d{8}-\d{6}\.csv$")
        from ivx import files
        [run] = files.read(os.path.join(self.records.name, name))
        self.assertEqual((run["metadata"]["serial"], run["metadata"]["dropped"],
                          run["metadata"]["end"]), ("LIVE-WREN", 0, "stopped from the page"))
        self.assertEqual(run["metadata"]["channels"]["A"]["source"]["shape"], "square")
        index, data = run["index"], run["data"].reshape(-1, 4)
        self.assertGreater(len(index), 60000)
        self.assertTrue(np.all(np.diff(index) == 1))  # nothing lost
        recorded = np.column_stack([index / RATE, data])
        capture = os.path.join(self.records.name, "capture.npy")
        done = ivx("capture", "--samples", int(RATE * PERIOD), "--source", SQUARE, "-o",
                   capture, "--virtual", VIRTUAL)
        self.assertEqual(done.status, 0, done.err)
        reference = np.load(capture)
        # The same source at the same phase of its period: the same values.
        at = np.round(np.mod(recorded[:, 0], PERIOD) * RATE).astype(int) % len(reference)
        for k, column in ((1, "a_voltage_V"), (2, "a_current_A")):
            diff = np.abs(recorded[:, k] - reference[column][at])
            near_edge = (at <= 1) | (np.abs(at - DUTY * PERIOD * RATE) <= 1) | \
                (at >= len(reference) - 1)
            self.assertLess(diff[~near_edge].max(), 1e-4 * max(1.0, abs(reference[column]).max()),
                            column)

    def test_export_gives_the_window_as_csv_and_the_plots_as_png(self):
        t0, t1 = self.paused_on_recent_periods(1)
        self.view_at(t0, t1)
        text = self.browser.execute_async_script(
            "ivxLive.exportCsv().then(arguments[arguments.length - 1])")
        with open(os.path.join(output_dir(), "live_window.csv"), "w") as f:
            f.write(text)
        lines = text.splitlines()
        self.assertEqual(lines[0], "time_s,a_voltage_V,a_current_A,b_voltage_V,b_current_A")
        table = np.loadtxt(lines[1:], delimiter=",", ndmin=2)
        self.assertAlmostEqual(len(table), (t1 - t0) * RATE, delta=2)
        self.assertAlmostEqual(table[0, 0], t0, delta=1.5 / RATE)
        self.assertAlmostEqual(table[:, 1].mean(), HIGH * DUTY, delta=0.02)
        url = self.js("return ivxLive.exportPng()")
        png = base64.b64decode(url.split(",", 1)[1])
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        with open(os.path.join(output_dir(), "live_export.png"), "wb") as f:
            f.write(png)

    def test_a_narrow_window_still_shows_every_control(self):
        b = self.browser
        Select(b.find_element(By.ID, "src-kind")).select_by_value("square")
        b.set_window_size(420, 900)
        self.wait_for(lambda: self.js("return document.getElementById('plot-0-v').width")
                      < 500, "the plots did not follow the window")
        width = self.js("return document.documentElement.clientWidth")
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), width)
        controls = b.find_elements(By.CSS_SELECTOR, "#toolbar button, #toolbar input, "
                                   ".panel button, .panel select, .panel input")
        self.assertGreater(len(controls), 15)
        for element in controls:
            if element.get_attribute("id") in ("src-device", "src-value"):
                continue   # one instrument: nothing to choose; a square has no one value
            b.execute_script("arguments[0].scrollIntoView()", element)
            with self.subTest(control=element.get_attribute("id")):
                self.assertTrue(element.is_displayed())
                rect = element.rect
                self.assertGreaterEqual(rect["x"], 0)
                self.assertLessEqual(rect["x"] + rect["width"], width)
        b.execute_script("window.scrollTo(0, 0)")
        shot(b, "narrow")


class TwoInstrumentsTest(unittest.TestCase):
    def test_two_instruments_share_one_time_axis(self):
        browser = chromium(1200, 1100)
        if browser is None or TimeoutException is None:
            self.skipTest("chromium, its driver and selenium")
        self.addCleanup(browser.quit)
        live, url = start_live("wren serial=ROW-ONE load_a=1000; wren serial=ROW-TWO "
                               "load_a=2000", "--device", "ROW-ONE", "--device", "ROW-TWO",
                               "--source", SQUARE)
        self.addCleanup(lambda: self.assertEqual(stop_live(live), 0))
        browser.get(url)
        WebDriverWait(browser, WAIT, 0.1).until(
            lambda b: b.execute_script("return ivxLive.frames") > 5
            and b.execute_script("return ivxLive.state.samples") > 1.2 * RATE)
        self.assertEqual(len(browser.find_elements(By.CSS_SELECTOR, "canvas.plot")), 4)
        self.assertEqual(len(browser.find_elements(By.ID, "time-axis")), 1)
        titles = [e.text for e in browser.find_elements(By.CSS_SELECTOR, ".row-title")]
        self.assertEqual(titles, ["WREN ROW-ONE", "WREN ROW-TWO"])
        end = browser.execute_script("return ivxLive.state.samples") / RATE
        browser.execute_script("ivxLive.setView(arguments[0], arguments[1])", end - 1.1, end - 0.1)
        time.sleep(0.5)
        views = browser.execute_script(
            "return ivxLive.views.map((v) => ({from: v.from, to: v.to, "
            "values: Array.from(v.values)}))")
        self.assertEqual(views[0]["from"], views[1]["from"])
        one, two = (np.array(v["values"]).reshape(-1, 8) for v in views)
        # The same wave started on the same instant: its edges in the same columns of both
        # rows; the currents differ as the loads do.
        self.assertTrue(np.array_equal(one[:, 4] > HIGH / 2, two[:, 4] > HIGH / 2))
        self.assertAlmostEqual(np.nanmax(one[:, 5]) / np.nanmax(two[:, 5]), 2.0, delta=0.05)
        shot(browser, "two_instruments")


if __name__ == "__main__":
    unittest.main()
