# The live view in a real browser (headless chromium through its driver): channel A of a
# virtual WREN drives 1 kOhm; the page's own controls set it to 2.5 V, the page shows 2.5 V and
# 2.5 mA, and its voltage plot has drawn the trace where 2.5 V lies.
import os
import re
import shutil
import tempfile
import unittest

from livepage import output_dir, start_live, stop_live

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:  # the test suite's setup installs python3-selenium
    webdriver = None

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
TOLERANCE = 0.02  # the load model's resistor and the converters, within 2 %


def number(text):
    match = re.match(r"\s*(-?[\d.]+)\s*(V|mA)", text)
    return float(match.group(1)) if match else None


@unittest.skipUnless(webdriver and CHROMIUM and DRIVER, "chromium, its driver and selenium")
class LiveBrowserTest(unittest.TestCase):
    def setUp(self):
        self.live, self.url = start_live("wren serial=LIVE-WREN load_a=1000")
        self.addCleanup(self.stop)
        profile = tempfile.mkdtemp(prefix="ivx-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1000,900", "--user-data-dir=" + profile):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        self.browser = webdriver.Chrome(service=Service(DRIVER), options=options)
        self.addCleanup(self.browser.quit)
        self.browser.set_page_load_timeout(90)
        self.wait = WebDriverWait(self.browser, 90, poll_frequency=0.1)

    def stop(self):
        self.assertEqual(stop_live(self.live), 0)

    def text(self, element_id):
        return self.browser.find_element(By.ID, element_id).text

    def test_set_channel_a_from_the_page_and_read_it_back(self):
        b = self.browser
        b.get(self.url)
        self.wait.until(lambda _: int(b.find_element(By.ID, "status").get_attribute(
            "data-updates") or 0) > 0)
        Select(b.find_element(By.ID, "a-mode")).select_by_value("SVMI")
        value = b.find_element(By.ID, "a-value")
        value.clear()
        value.send_keys("2.5")
        b.find_element(By.ID, "a-set").click()

        def settled(_):
            v, i = number(self.text("a-voltage")), number(self.text("a-current"))
            return (v is not None and i is not None and abs(v - 2.5) < 2.5 * TOLERANCE
                    and abs(i - 2.5) < 2.5 * TOLERANCE)
        try:
            self.wait.until(settled)
        except TimeoutException:
            self.fail("channel A never showed 2.5 V and 2.5 mA: %s, %s"
                      % (self.text("a-voltage"), self.text("a-current")))
        self.assertEqual(self.text("error"), "")
        self.assertIn("SVMI, constant 2.5 V", self.text("a-source"))

        # The trace: pixels of A's colour in the newest quarter of the voltage plot around the
        # height of 2.5 V, once the plot's window has moved on to the new level.
        def trace_pixels(_):
            return b.execute_script("""
                const c = document.getElementById("voltage-plot"), ctx = c.getContext("2d");
                const y = Math.round((5.1 - 2.5) / 5.2 * c.height);
                const img = ctx.getImageData(c.width * 3 / 4, y - 3, c.width / 4, 7).data;
                let n = 0;
                for (let k = 0; k < img.length; k += 4) {
                  if (img[k] === 31 && img[k + 1] === 119 && img[k + 2] === 180 && img[k + 3] > 0)
                    n++;
                }
                return n;""")

        # The quarter spans 150 columns: at least 100 of them drawn (a lost block leaves a gap).
        def drawn_enough(_):
            n = trace_pixels(_)
            return n if n >= 100 else False
        try:
            drawn = WebDriverWait(b, 90, poll_frequency=0.2).until(drawn_enough)
        except TimeoutException:
            drawn = trace_pixels(None)
        shot = os.path.join(output_dir(), "live_view.png")
        b.save_screenshot(shot)
        print("screenshot: %s; %s updates so far, %s a second as the page counts them"
              % (shot, b.find_element(By.ID, "status").get_attribute("data-updates"),
                 b.find_element(By.ID, "status").get_attribute("data-per-second")))
        self.assertGreaterEqual(drawn, 100, "the voltage plot shows no trace at 2.5 V")


if __name__ == "__main__":
    unittest.main()
