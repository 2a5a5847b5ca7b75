"""Drives the real Nusk window through WebKitGTK's WebDriver.

Each App starts WebKitWebDriver on a free loopback port and opens a session whose browser is the
program itself, started with --test-mode (the only mode in which it accepts automation). HOME is
the test's own folder; the program's ingest server listens on 127.0.0.1:18241 as usual.
"""
import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.webkitgtk.options import Options

PROGRAM = os.environ["NUSK_PROGRAM"]
SHOTS = os.environ.get("NUSK_SCREENSHOTS", os.path.join(os.getcwd(), "e2e-screenshots"))
INGEST = "http://127.0.0.1:18241"
DATA = os.path.join(os.environ["HOME"], ".nusk")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=20.0, step=0.1, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise TimeoutException(f"timed out waiting for {what}")


class App:
    def __init__(self):
        self.port = free_port()
        self.driver_process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._driver_up, what="WebKitWebDriver")
        options = Options()
        options.binary_location = PROGRAM
        options.add_argument("--test-mode")
        options.set_capability("browserName", "Nusk")
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{self.port}",
                                       options=options)
        self.driver.set_script_timeout(20)
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "[data-testid=titlebar]"), "the page")
        wait_for(self._server_up, what="the ingest server")

    def _driver_up(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def _server_up(self):
        try:
            with urllib.request.urlopen(INGEST + "/api/ping", timeout=1) as answer:
                return answer.status == 200
        except OSError:
            return False

    def wait(self, condition, what="condition", timeout=20):
        return WebDriverWait(self.driver, timeout).until(condition, f"waiting for {what}")

    def find(self, testid):
        return self.driver.find_element(By.CSS_SELECTOR, f"[data-testid={testid}]")

    def finds(self, testid):
        return self.driver.find_elements(By.CSS_SELECTOR, f"[data-testid={testid}]")

    def invoke(self, cmd, args=None):
        """Calls the bridge from the page; returns [ok, value]."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__NUSK__.invoke(arguments[0], arguments[1])"
            ".then(v => done([true, v]), e => done([false, e]));", cmd, args or {})

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name + ".png")
        self.driver.save_screenshot(path)
        return path

    def quit(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        self.driver_process.terminate()
        try:
            self.driver_process.wait(10)
        except subprocess.TimeoutExpired:
            self.driver_process.kill()
        # the program has ended once its server no longer answers; the next start needs that
        wait_for(lambda: not self._server_up(), timeout=20, what="the program to end")


def token():
    with open(os.path.join(DATA, "token"), encoding="utf-8") as f:
        return f.read().strip()


def ingest(payload):
    """Posts a conversation as the extension does (a first start may still be writing its token)."""
    for attempt in range(20):
        request = urllib.request.Request(
            INGEST + "/api/ingest", data=json.dumps(payload).encode(), method="POST",
            headers={"Content-Type": "application/json", "Authorization": "Bearer " + token()})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return json.loads(answer.read())
        except urllib.error.HTTPError as error:
            if error.code != 401 or attempt == 19:
                raise
            time.sleep(0.25)


# A 4 by 4 red PNG.
RED_PNG = base64.b64encode(bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000004000000040802000000269309290000001049444154789c63"
    "f8cfc000470cc47100ae930ff1d05f239e0000000049454e44ae426082")).decode()
