"""Drives the real Nusk window through WebKitGTK's WebDriver.

The suite starts its own X server (Xvfb picks a free display), and each App starts
WebKitWebDriver on a free loopback port and opens a session whose browser is the program itself,
started with --test-mode (the only mode in which it accepts automation). HOME is the test's own
folder and the program's ingest server listens on a free port of its own (NUSK_INGEST_PORT), so
runs beside other tests or a running copy never meet.

Nothing may outlive the suite: this process adopts every orphan of its children (a child
subreaper), so the program, which WebKitWebDriver starts, stays below it; a test that ends,
fails or runs out of time kills what it started, and a signal or the suite's own deadline kills
them all.
"""
import atexit
import base64
import ctypes
import json
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.remote.remote_connection import RemoteConnection
from urllib3.exceptions import ReadTimeoutError
from selenium.common.exceptions import (NoSuchElementException, StaleElementReferenceException,
                                        TimeoutException)
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.webkitgtk.options import Options

PROGRAM = os.environ["NUSK_PROGRAM"]
SHOTS = os.environ.get("NUSK_SCREENSHOTS", os.path.join(os.getcwd(), "e2e-screenshots"))
SUITE_HOME = os.environ["HOME"]
# Waits are on conditions; this long only so that a loaded machine does not fail them.
WAIT = float(os.environ.get("NUSK_E2E_WAIT", "60"))
# Every WebDriver command answers within this (a script's own time-out is WAIT).
COMMAND_WAIT = 3 * WAIT
# The whole suite ends (killing what it started) before CTest's own limit would.
DEADLINE = float(os.environ.get("NUSK_E2E_DEADLINE", "540"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def suite_port():
    """A free port for the suite's ingest server, which each of its programs binds in turn, below
    the kernel's range for outgoing connections: between two programs an outgoing loopback
    connection (of this suite or of a test beside it) could take a port of that range as its own
    local port and hold it, and the next program's server could not listen."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            first = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        first = 32768
    chooser = random.Random()
    for _ in range(100 if first > 11000 else 0):
        port = chooser.randrange(10000, first)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                pass
    return free_port()


INGEST_PORT = suite_port()
INGEST = f"http://127.0.0.1:{INGEST_PORT}"


def wait_for(predicate, timeout=WAIT, step=0.1, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise TimeoutException(f"timed out waiting for {what}")


# --- processes ---------------------------------------------------------------------------

def _parents():
    """pid -> (parent pid, state) of every process."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            table[int(name)] = (int(fields[1]), fields[0])
        except (OSError, IndexError, ValueError):
            pass
    return table


def descendants(root=None):
    root = os.getpid() if root is None else root
    table = _parents()
    found, frontier = [], [root]
    while frontier:
        parent = frontier.pop()
        for pid, (ppid, _) in table.items():
            if ppid == parent:
                found.append(pid)
                frontier.append(pid)
    return found


def reap():
    """Collects ended children (orphans adopted by this process among them)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def alive(pid):
    reap()
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def kill_tree(root=None, keep=()):
    for pid in descendants(root):
        if pid not in keep:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    reap()


class SessionStuck(Exception):
    pass


def process_report(root, stacks=True):
    """Each process below `root`: its command, state and kernel wait, and with `stacks` the
    threads' stacks of any that is not a zombie (through gdb, when installed)."""
    lines = []
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open(f"/proc/{pid}/wchan", encoding="utf-8", errors="replace") as f:
                wchan = f.read().strip()
            state = _parents().get(pid, (0, "?"))[1]
        except OSError:
            continue
        lines.append(f"  {pid} [{state}] waiting in {wchan or '-'}: {command[:200]}")
        if stacks and state != "Z" and shutil.which("gdb"):
            stacks = subprocess.run(
                ["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12"],
                capture_output=True, text=True, timeout=20).stdout
            lines += ["    " + line for line in stacks.splitlines() if line.startswith(("#", "Thread"))]
    return "\n".join(lines) or "  (no process below the driver)"


class Display:
    """An X server of the suite's own, on the first free display number, with a window manager
    on it when NUSK_E2E_WM names one ("openbox")."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x1000x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        end = time.monotonic() + WAIT
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, end - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        os.environ["DISPLAY"] = ":" + number.decode().strip()
        self.wm = os.environ.get("NUSK_E2E_WM") or None
        if self.wm:
            self.wm_process = subprocess.Popen(
                [self.wm, "--sm-disable"] if self.wm == "openbox" else [self.wm],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(self._wm_running, what=f"the window manager {self.wm}")

    @staticmethod
    def _wm_running():
        """True once a window manager has announced itself on the root window."""
        found = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                               capture_output=True, text=True).stdout
        return "window id" in found


def window_manager():
    """The window manager the suite runs under, or None."""
    return os.environ.get("NUSK_E2E_WM") or None


def start_suite():
    """Adopts orphans, starts the X server, and sets the kill on a signal or the deadline."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER

    def stop(signal_number, _frame):
        sys.stderr.write(f"\nend-to-end suite stopped by signal {signal_number}: killing its processes\n"
                         f"{process_report(os.getpid(), stacks=False)}\n")
        kill_tree()
        os._exit(1)

    for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGALRM):
        signal.signal(signal_number, stop)
    signal.alarm(int(DEADLINE))
    atexit.register(kill_tree)
    os.environ["NUSK_INGEST_PORT"] = str(INGEST_PORT)
    # No accessibility bridge: its daemons, started through the session bus, can outlive the
    # suite with its output still open.
    os.environ["NO_AT_BRIDGE"] = "1"
    return Display()


# --- the program in its window -----------------------------------------------------------

def new_home():
    """A home folder of its own for one test, inside the suite's."""
    return tempfile.mkdtemp(prefix="home-", dir=SUITE_HOME)


class App:
    def __init__(self, home=None, env=None, serving=True, program=PROGRAM):
        """Starts `program` with `home` (a new one unless given); `env` adds to its
        environment (the driver passes it on). Unless `serving` is false, waits for its ingest
        server to answer."""
        self.home = home or new_home()
        self.program_file = program
        self.data = os.path.join(self.home, ".nusk")
        env = {**(env or {}), "HOME": self.home}
        self.driver = None
        self.program = None
        self.env = {**os.environ, **(env or {})}
        self.driver_process = None
        try:
            try:
                self._open_session()
            except SessionStuck as stuck:
                # A start that never became a session is reported whole (what each process was
                # doing), then tried once more with a new driver.
                sys.stderr.write(f"{stuck}; trying once more\n")
                self._end_driver()
                self._open_session()
            self.driver.set_script_timeout(WAIT)
            self.program = wait_for(self._find_program, what="the program's process")
            self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "[data-testid=titlebar]"), "the page")
            if serving:
                wait_for(self._server_up, what="the ingest server")
        except BaseException:
            self.quit()
            raise

    def _open_session(self):
        """Starts WebKitWebDriver and opens a session, which starts the program; a session that
        is not open within WAIT raises SessionStuck, with the state of every process below the
        driver."""
        self.port = free_port()
        self.driver_process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._driver_up, what="WebKitWebDriver")
        options = Options()
        options.binary_location = self.program_file
        options.add_argument("--test-mode")
        options.set_capability("browserName", "Nusk")
        RemoteConnection.set_timeout(WAIT)
        try:
            self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{self.port}",
                                           options=options)
        except Exception as error:
            if not isinstance(error, (socket.timeout, TimeoutError, ReadTimeoutError)):
                raise
            raise SessionStuck(f"no session within {WAIT:.0f} s:\n{process_report(self.driver_process.pid)}")
        finally:
            RemoteConnection.set_timeout(COMMAND_WAIT)

    def _end_driver(self):
        kill_tree(self.driver_process.pid)
        self.driver_process.kill()
        self.driver_process.wait()

    def _driver_up(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def _find_program(self):
        for pid in descendants(self.driver_process.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(self.program_file):
                    return pid
            except OSError:
                pass
        return None

    def _server_up(self):
        try:
            with urllib.request.urlopen(INGEST + "/api/ping", timeout=1) as answer:
                return answer.status == 200
        except OSError:
            return False

    def wait(self, condition, what="condition", timeout=WAIT):
        """Waits for `condition`; an element the page replaces meanwhile counts as not yet."""
        try:
            return WebDriverWait(self.driver, timeout, ignored_exceptions=(
                NoSuchElementException, StaleElementReferenceException)).until(condition, f"waiting for {what}")
        except TimeoutException:
            try:  # what the window showed, for the failure's report
                self.shot("timed-out-" + "".join(c if c.isalnum() else "-" for c in what))
            except Exception:
                pass
            raise

    def click(self, testid):
        """Clicks the element with `testid`, finding it again if the page replaced it."""
        self.wait(lambda d: self.find(testid).click() or True, f"{testid} to be clicked")

    def text(self, testid):
        """The text of the first element with `testid`, or None, read in one step in the page."""
        return self.driver.execute_script(
            "const e = document.querySelector(`[data-testid=${arguments[0]}]`);"
            "return e ? e.textContent.trim() : null;", testid)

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

    def deliver(self, event, payload):
        """Delivers a backend event to the page as the shell does."""
        self.driver.execute_script("window.__NUSK__.__deliver(arguments[0], arguments[1])",
                                   event, json.dumps(payload))

    def screen_point(self, element, dx=None, dy=None):
        """A point of `element` on the screen (its centre unless offsets are given)."""
        rect = self.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "return [r.left, r.top, r.width, r.height];", element)
        window = self.driver.get_window_rect()
        x = rect[0] + (rect[2] / 2 if dx is None else dx)
        y = rect[1] + (rect[3] / 2 if dy is None else dy)
        return window["x"] + int(x), window["y"] + int(y)

    def window_id(self):
        """The X window of the program's main window."""
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Nusk$"],
                               check=True, capture_output=True, text=True, timeout=WAIT).stdout.split()
        return found[-1]

    def opened_urls(self):
        """The addresses the program handed to the system's opener (test mode writes them)."""
        path = os.path.join(self.data, "test-opened-urls.txt")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return f.read().split()

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name + ".png")
        self.driver.save_screenshot(path)
        return path

    def program_ended(self):
        return self.program is None or not alive(self.program)

    def quit(self):
        """Ends the session; the program must end with it, or it is killed."""
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
        try:
            wait_for(self.program_ended, timeout=20, what="the program to end")
        except TimeoutException:
            sys.stderr.write("the program did not end with its session: killed\n")
        if self.driver_process is not None:
            self._end_driver()
        # the next start takes the same data folder and port
        wait_for(lambda: not self._server_up(), what="the ingest port to be free")


def token(app):
    with open(os.path.join(app.data, "token"), encoding="utf-8") as f:
        return f.read().strip()


def ingest(app, payload):
    """Posts a conversation as the extension does (a first start may still be writing its token)."""
    for attempt in range(40):
        request = urllib.request.Request(
            INGEST + "/api/ingest", data=json.dumps(payload).encode(), method="POST",
            headers={"Content-Type": "application/json", "Authorization": "Bearer " + token(app)})
        try:
            with urllib.request.urlopen(request, timeout=WAIT) as answer:
                return json.loads(answer.read())
        except urllib.error.HTTPError as error:
            if error.code != 401 or attempt == 39:
                raise
            time.sleep(0.25)


# A 4 by 4 red PNG.
RED_PNG = base64.b64encode(bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000004000000040802000000269309290000001049444154789c63"
    "f8cfc000470cc47100ae930ff1d05f239e0000000049454e44ae426082")).decode()


# --- a language-model provider of our own ------------------------------------------------

class FakeProvider:
    """An OpenAI-compatible chat endpoint on 127.0.0.1 that streams its answers as events:
    `reasoning`, then the pieces of `answer`, the last piece held back until release() so that a
    test can see the first ones in the page while the answer streams.
    """

    def __init__(self, answer, reasoning="", reply=None):
        """`reply`, when given, answers requests that do not ask for a stream (the graph's
        topic calls): it gets the request body and gives the text of the model's message, or a
        whole reply (a dict, sent as it is: a message with tool calls)."""
        import http.server
        import threading

        self.answer, self.reasoning, self.reply = answer, reasoning, reply
        self.requests = []
        self.failing = False  # chat answers 500 while set
        self.gate = threading.Event()
        provider = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, value):
                data = json.dumps(value).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                provider.requests.append({"path": self.path, "headers": dict(self.headers), "body": None})
                if self.path != "/v1/models":
                    self.send_error(404)
                    return
                self.reply(200, {"data": [{"id": "fake-model", "owned_by": "e2e"},
                                          {"id": "fake-model-large", "owned_by": "e2e"}]})

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
                provider.requests.append({"path": self.path, "headers": dict(self.headers), "body": body})
                if self.path != "/v1/chat/completions":
                    self.send_error(404)
                    return
                if provider.failing:
                    self.reply(500, {"error": {"message": "the fake provider is down"}})
                    return
                if provider.reply and not body.get("stream"):
                    answer = provider.reply(body)
                    self.reply(200, answer if isinstance(answer, dict) else {"choices": [{
                        "index": 0, "message": {"role": "assistant", "content": answer}}]})
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                for event, hold in provider.events():
                    if hold and not provider.gate.wait(WAIT):
                        return
                    self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
                    self.wfile.flush()
                self.wfile.write(b"data: [DONE]\n\n")
                self.wfile.flush()
                self.close_connection = True

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @staticmethod
    def chunk(delta, finish=None):
        return {"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}

    def events(self):
        """(event, held until release) pairs of one answer."""
        yield self.chunk({"role": "assistant", "content": ""}), False
        if self.reasoning:
            yield self.chunk({"reasoning": self.reasoning}), False
        for i, piece in enumerate(self.answer):
            yield self.chunk({"content": piece}), i == len(self.answer) - 1
        yield self.chunk({}, "stop"), False

    def release(self):
        self.gate.set()

    def close(self):
        self.gate.set()
        self.server.shutdown()
        self.server.server_close()


# --- an update server of the test's own ------------------------------------------------------

class MinisignKey:
    """A minisign key pair made for the test (libsodium through ctypes)."""

    def __init__(self):
        self.na = ctypes.CDLL("libsodium.so.23")
        assert self.na.sodium_init() >= 0
        self.pk = ctypes.create_string_buffer(32)
        self.sk = ctypes.create_string_buffer(64)
        self.na.crypto_sign_keypair(self.pk, self.sk)
        self.id = os.urandom(8)

    def pubkey(self):
        """The updater's setting: Base64 of the public-key file."""
        line = base64.b64encode(b"Ed" + self.id + self.pk.raw).decode()
        return base64.b64encode(f"untrusted comment: minisign public key\n{line}\n".encode()).decode()

    def _sign(self, message):
        sig = ctypes.create_string_buffer(64)
        self.na.crypto_sign_detached(sig, None, message, ctypes.c_ulonglong(len(message)), self.sk)
        return sig.raw

    def sign(self, data, comment=b"timestamp:1\tfile:nusk-1.0.2"):
        """A manifest's signature of `data`: Base64 of the prehashed signature file; its trusted
        comment names the version it is for."""
        digest = ctypes.create_string_buffer(64)
        self.na.crypto_generichash(digest, ctypes.c_size_t(64), data, ctypes.c_ulonglong(len(data)),
                                   None, ctypes.c_size_t(0))
        sig = self._sign(digest.raw)
        text = (b"untrusted comment: signature from minisign secret key\n" +
                base64.b64encode(b"ED" + self.id + sig) + b"\ntrusted comment: " + comment + b"\n" +
                base64.b64encode(self._sign(sig + comment)) + b"\n")
        return base64.b64encode(text).decode()


class UpdateServer:
    """An HTTPS server on 127.0.0.1 with a certificate of its own (made with openssl): answers
    the update manifest at /api/v1/update with the replies queued by `offer` (204 when none is
    queued, nothing at all for a queued "silent") and artefacts at the paths `serve` names; it records each request's path and
    headers."""

    def __init__(self, folder):
        import http.server
        import ssl
        import threading
        self.cert = os.path.join(folder, "update-cert.pem")
        key = os.path.join(folder, "update-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", self.cert],
                       check=True, capture_output=True)
        self.manifests, self.files, self.requests = [], {}, []
        self.closed = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append((self.path, dict(self.headers)))
                if self.path == "/api/v1/update":
                    manifest = server.manifests.pop(0) if server.manifests else None
                    if manifest == "silent":  # answers nothing until the server closes
                        server.closed.wait()
                        return
                    body = b"" if manifest is None else json.dumps(manifest).encode()
                    self.send_response(204 if manifest is None else 200)
                elif self.path in server.files:
                    body = server.files[self.path]
                    self.send_response(200)
                else:
                    body = b"no such file"
                    self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def offer(self, version, path, signature, notes=""):
        self.manifests.append({"version": version, "notes": notes, "pub_date": "2026-12-17T08:00:00Z",
                               "platforms": {"linux-x86_64": {"url": self.base + path,
                                                              "signature": signature}}})

    def serve(self, path, data):
        self.files[path] = data

    def env(self, key):
        """The program's test-mode settings for updating from this server with `key`."""
        return {"NUSK_TEST_UPDATE_URL": self.base + "/api/v1/update",
                "NUSK_TEST_UPDATE_PUBKEY": key.pubkey(), "NUSK_TEST_UPDATE_CA": self.cert}

    def close(self):
        self.closed.set()
        self.httpd.shutdown()
        self.httpd.server_close()
