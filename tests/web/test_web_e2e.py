#!/usr/bin/python3
"""malvik-host's web interface end to end, with the real host and library:
the JSON API's answers with plain HTTP requests (ApiTests) and the page in
a real headless Chromium driven by Selenium (BrowserTests). All traffic
stays on 127.0.0.1; each host picks a free port and prints its address.

Usage: test_web_e2e.py --host MALVIK_HOST --text-lib LIB [--artifacts DIR]
                       [unittest arguments, e.g. a class name]
Chromium and chromedriver are looked for on PATH, or named by the
environment variables MALVIK_CHROMIUM and MALVIK_CHROMEDRIVER.
Exits 77 (skipped) when a tool the named tests need is missing.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
TOKEN_HEADER = "X-Malvik-Token"


class Host:
    """One malvik-host run with the web interface on a free loopback port."""

    def __init__(self, *args, lib=None, state_dir=None, max_seconds=120, expect_url=True):
        self.own_dir = state_dir is None
        self.dir = state_dir or tempfile.mkdtemp(prefix="malvik-web-")
        cmd = [ARGS.host, "--http", "127.0.0.1:0", "--view", "lines", "--no-python", "--state-dir", self.dir,
               "--duration", str(max_seconds), *args]
        if lib:
            cmd += ["--lib", lib]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
        self.lines = []
        self.url = self.token = None
        self._got = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if expect_url:
            if not self._got.wait(15) or self.url is None:
                self.stop()
                raise AssertionError("no web address in the host's output:\n" + "".join(self.lines))
            m = re.match(r"(https?)://([^:/]+):(\d+)/", self.url)
            self.scheme, self.port = m.group(1), int(m.group(3))

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            m = re.search(r"web interface on (\S+)\?token=(\S+)", line)
            if m:
                self.url, self.token = m.group(1), m.group(2)
                self._got.set()
        self._got.set()

    def connection(self):
        if self.scheme == "https":
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10, context=context)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def request(self, method, path, body=None, headers=None, token=True):
        """(status, parsed JSON or text, response headers). token: True sends
        the host's token in the header, a string sends that, False none."""
        h = dict(headers or {})
        if token is True:
            h[TOKEN_HEADER] = self.token
        elif token:
            h[TOKEN_HEADER] = token
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            h.setdefault("Content-Type", "application/json")
        c = self.connection()
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            data = r.read().decode("utf-8", "replace")
            kind = r.getheader("Content-Type", "")
            parsed = json.loads(data) if kind.startswith("application/json") else data
            return r.status, parsed, r
        finally:
            c.close()

    def ok(self, path, body=None):
        status, data, _ = self.request("POST" if body is not None else "GET", path, body)
        if status != 200:
            raise AssertionError(f"{path}: {status} {data}")
        return data

    def events(self):
        return EventStream(self)

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the host did not stop:\n" + "".join(self.lines))
        finally:
            self._reader.join(5)
            self.proc.stdout.close()

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
        rc = self.wait_exit()
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        return rc


class EventStream:
    """The host's event stream, read on a thread of its own."""

    def __init__(self, host):
        self.conn = host.connection()
        self.conn.request("GET", "/api/events", headers={TOKEN_HEADER: host.token})
        self.response = self.conn.getresponse()
        assert self.response.status == 200, self.response.status
        self.events = []  # (arrival time, name, data)
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        name, data = None, []
        try:
            for raw in self.response:
                line = raw.decode().rstrip("\r\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: "):
                    data.append(line[6:])
                elif line == "" and data:
                    with self.cond:
                        self.events.append((time.monotonic(), name, json.loads("\n".join(data))))
                        self.cond.notify_all()
                    name, data = None, []
        except (OSError, ValueError, AttributeError, http.client.HTTPException):
            pass  # closed by the test

    def wait_for(self, predicate, what, timeout=10):
        """The first values event from now on whose changes satisfy
        predicate(changes by index)."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self.cond:
            seen = 0
            while True:
                for _, name, data in self.events[seen:]:
                    if name == "values" and predicate({c[0]: c for c in data["c"]}):
                        return data
                seen = len(self.events)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no event with " + what)
                self.cond.wait(left)

    def close(self):
        self.conn.close()


def index_of(variables, short):
    return next(v["i"] for v in variables if v["short"] == short)


class ApiTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host()
        cls.vars = cls.host.ok("/api/vars")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_error_table(self):
        host = self.host
        cookie = {"Cookie": f"malvik_token_{host.port}={host.token}"}
        force = {"name": "IN_1", "value": "TRUE"}
        cases = [
            # method, path, body, headers, token, status, reason
            ("GET", "/api/vars", None, {}, False, 401, "token is missing"),
            ("GET", "/", None, {}, False, 401, "token is missing"),
            ("GET", "/app.js", None, {}, "0" * 64, 401, "wrong token"),
            ("GET", "/api/events", None, {}, host.token[:-1], 401, "wrong token"),
            ("GET", "/?token=" + "1" * 64, None, {}, False, 401, "wrong token"),
            ("POST", "/api/force", force, cookie, False, 401, "X-Malvik-Token header"),
            ("POST", "/api/force?token=" + host.token, force, {}, False, 401, "token"),
            ("POST", "/api/force", "{\"name\": ", {}, True, 400, "malformed JSON"),
            ("POST", "/api/force", [1, 2], {}, True, 400, "JSON object"),
            ("POST", "/api/force", {"value": "TRUE"}, {}, True, 400, "\"name\""),
            ("POST", "/api/force", {"name": "IN_1", "value": 1}, {}, True, 400, "\"value\""),
            ("POST", "/api/force", {"name": "IN_1", "value": "maybe"}, {}, True, 400, "BOOL IN_1"),
            ("POST", "/api/force", {"name": "VALUE_IN_1", "value": "70000"}, {}, True, 400, "WORD VALUE_IN_1"),
            ("POST", "/api/force", {"name": "NO_SUCH_VAR", "value": "1"}, {}, True, 404, "NO_SUCH_VAR"),
            ("POST", "/api/unforce", {"name": "EN"}, {}, True, 404, "EN"),  # two rows end in .EN
            ("GET", "/api/nothing", None, {}, True, 404, "/api/nothing"),
            ("GET", "/etc/passwd", None, {}, True, 404, "no such page"),
            ("POST", "/api/force", json.dumps({"name": "IN_1", "value": "'" + "x" * 5000 + "'"}), {}, True, 413,
             "larger than"),
            ("POST", "/api/write", {"name": "IN_1", "value": "maybe"}, {}, True, 400, "BOOL IN_1"),
            ("POST", "/api/swap", {}, {}, True, 409, "no newer build"),
        ]
        for method, path, body, headers, token, status, reason in cases:
            with self.subTest(method=method, path=path[:40], status=status):
                got, data, response = host.request(method, path, body, headers, token)
                self.assertEqual(got, status, data)
                text = data["error"] if isinstance(data, dict) else data
                self.assertIn(reason, text)
                if status == 401:  # nothing served, no cookie handed out
                    self.assertNotIn("BLINK", text)
                    self.assertIsNone(response.getheader("Set-Cookie"))
        # None of the refused forces took effect.
        self.assertFalse(any(v["forced"] for v in host.ok("/api/vars")))

    def test_token_in_the_address_sets_a_strict_cookie(self):
        host = self.host
        status, page, response = host.request("GET", "/?token=" + host.token, token=False)
        self.assertEqual(status, 200)
        self.assertIn("<title>Malvik</title>", page)
        cookie = response.getheader("Set-Cookie")
        self.assertRegex(cookie, rf"^malvik_token_{host.port}={host.token}; Path=/; HttpOnly; SameSite=Strict$")
        self.assertIn("default-src 'self'", response.getheader("Content-Security-Policy"))
        status, _, _ = host.request("GET", "/api/vars", headers={"Cookie": cookie.split(";")[0]}, token=False)
        self.assertEqual(status, 200)
        # The page learns the token for its writes from the session.
        self.assertEqual(host.ok("/api/session")["token"], host.token)

    def test_the_token_file_is_private_and_kept(self):
        path = os.path.join(self.host.dir, "http-token")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            self.assertEqual(f.read().strip(), self.host.token)
        self.assertRegex(self.host.token, r"^[0-9a-f]{64}$")
        # The token is shown once, in the address line, and nowhere else.
        self.assertEqual(sum(self.host.token in line for line in self.host.lines), 1)

    def test_force_unforce_and_lift_all_reach_the_program(self):
        host, v = self.host, self.vars
        in1, out1, in2 = index_of(v, "IN_1"), index_of(v, "OUT_1"), index_of(v, "IN_2")
        stream = host.events()
        try:
            first = stream.wait_for(lambda c: len(c) == len(v), "every variable at first")
            self.assertIn(first["c"][in1][1], ("TRUE", "FALSE"))
            host.ok("/api/force", {"name": "IN_1", "value": "TRUE"})
            stream.wait_for(lambda c: out1 in c and c[out1][1] == "TRUE", "OUT_1 TRUE")
            self.assertTrue(host.ok("/api/vars")[in1]["forced"])
            host.ok("/api/unforce", {"name": "RES0.INSTANCE0.IN_1"})
            stream.wait_for(lambda c: in1 in c and c[in1][3] is False, "IN_1 no longer forced")
            host.ok("/api/force", {"name": "in_2", "value": "TRUE"})
            host.ok("/api/force", {"name": "IN_1", "value": "FALSE"})
            stream.wait_for(lambda c: in2 in c and c[in2][3] is True, "IN_2 forced")
            host.ok("/api/unforce-all", {})
            marks = host.ok("/api/vars")
            self.assertFalse(any(x["forced"] for x in marks))
        finally:
            stream.close()

    def test_values_come_at_most_twenty_times_a_second_and_only_when_changed(self):
        stream = self.host.events()
        try:
            time.sleep(3)
            values = [(t, d) for t, name, d in stream.events if name == "values"]
        finally:
            stream.close()
        later = values[1:]
        self.assertGreater(len(later), 10)
        self.assertLessEqual(len(later), 3 * 20 + 2)
        # Arrivals may bunch on a busy machine; their typical spacing may not.
        gaps = sorted(b[0] - a[0] for a, b in zip(values[1:], values[2:]))
        self.assertGreaterEqual(gaps[len(gaps) // 2], 0.045)
        # Only rows that changed: the timer's elapsed time changes every
        # cycle, the inputs nobody touched never.
        in5 = index_of(self.vars, "IN_5")
        self.assertFalse(any(in5 in {c[0] for c in d["c"]} for _, d in later))

    def test_statistics_and_log_are_streamed(self):
        stream = self.host.events()
        try:
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not {"stats", "log"} <= {n for _, n, _ in stream.events}:
                time.sleep(0.1)
            names = {n: d for _, n, d in stream.events}
        finally:
            stream.close()
        stats = names["stats"]
        self.assertTrue(stats["available"])
        self.assertGreater(stats["cycles"], 0)
        self.assertEqual(stats["period_ns"], 20_000_000)
        self.assertGreater(sum(n for _, n in stats["wake_histogram"]), 0)
        # A fresh state directory: the library says it starts from defaults.
        self.assertTrue(any("RETAIN" in r["message"] for r in names["log"]["records"]))

    def test_history_of_the_last_minute(self):
        deadline = time.monotonic() + 10
        while True:
            h = self.host.ok("/api/history?name=BLINK")
            t, y = h["t_ns"], h["y"]
            if len(t) >= 4 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        # BLINK toggles every 500 ms: alternating points, half a second apart.
        self.assertGreaterEqual(len(t), 4)
        self.assertTrue(all(a != b for a, b in zip(y, y[1:])), y)
        self.assertTrue(all(0.3e9 < b - a < 0.7e9 for a, b in zip(t[1:], t[2:])), t)
        self.assertEqual(self.host.request("GET", "/api/history?name=NOPE")[0], 404)
        self.assertEqual(self.host.request("GET", "/api/history")[0], 400)

    def test_program_info(self):
        p = self.host.ok("/api/program")
        self.assertTrue(p["library"].endswith(".so"))
        self.assertEqual(p["variables"], len(self.vars))
        self.assertFalse(p["can_swap"])  # no newer build at the library's path
        self.assertTrue(p["can_write"])
        self.assertGreater(p["uptime_s"], 0)


class StartTests(unittest.TestCase):
    """Options of the web interface at the start."""

    def test_a_token_file_sets_the_token(self):
        d = tempfile.mkdtemp(prefix="malvik-web-")
        try:
            path = os.path.join(d, "token")
            with open(path, "w") as f:
                f.write("  my-own_token.1  \n")
            os.chmod(path, 0o644)
            host = Host("--http-token-file", path, max_seconds=30)
            try:
                self.assertEqual(host.token, "my-own_token.1")
                self.assertEqual(host.request("GET", "/api/vars")[0], 200)
                self.assertEqual(host.request("GET", "/api/vars", token="my-own_token.")[0], 401)
                self.assertTrue(any("readable by its owner only" in line for line in host.lines))
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            finally:
                host.stop()
            self.assertFalse(os.path.exists(os.path.join(host.dir, "http-token")))
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_bad_options_are_refused(self):
        d = tempfile.mkdtemp(prefix="malvik-web-")
        try:
            empty = os.path.join(d, "empty")
            open(empty, "w").close()
            cases = [
                (["--http-token-file", os.path.join(d, "missing")], 2, "cannot read the web token file"),
                (["--http-token-file", empty], 2, "must hold one token"),
                (["--http-cert", empty], 2, "go together"),
                (["--http-cert", empty, "--http-key", empty], 1, "cannot load the certificate"),
            ]
            for args, code, message in cases:
                with self.subTest(args=args):
                    host = Host(*args, state_dir=d, expect_url=False, max_seconds=5)
                    self.assertEqual(host.wait_exit(), code, "".join(host.lines))
                    self.assertIn(message, "".join(host.lines))
            for args, message in [(["--http", "127.0.0.1:99999"], "the port is a number from 0 to 65535"),
                                  (["--http-key", empty], "need --http")]:
                r = subprocess.run([ARGS.host, *args, "--state-dir", d], capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_beyond_loopback_a_warning(self):
        host = Host("--http", "0.0.0.0:0", max_seconds=30)
        try:
            warned = lambda: any("warning: the web interface" in line for line in host.lines)  # noqa: E731
            deadline = time.monotonic() + 5
            while not warned() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(any("warning: the web interface is reachable from the network over plain HTTP" in line
                                for line in host.lines), "".join(host.lines))
            self.assertEqual(host.request("GET", "/api/vars")[0], 200)
            self.assertEqual(host.request("GET", "/api/vars", token=False)[0], 401)
        finally:
            host.stop()

    @unittest.skipUnless(shutil.which("openssl"), "openssl is missing")
    def test_https(self):
        d = tempfile.mkdtemp(prefix="malvik-web-")
        try:
            cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                            "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True)
            host = Host("--http-cert", cert, "--http-key", key, max_seconds=30)
            try:
                self.assertTrue(host.url.startswith("https://127.0.0.1:"))
                status, _, response = host.request("GET", "/?token=" + host.token, token=False)
                self.assertEqual(status, 200)
                self.assertIn("; Secure", response.getheader("Set-Cookie"))
                self.assertEqual(host.request("GET", "/api/vars", token=False)[0], 401)
            finally:
                host.stop()
        finally:
            shutil.rmtree(d, ignore_errors=True)


def install_build(build, lib_dir):
    """Puts a build (library and variable list) at lib_dir/libmalvik.so, each
    file written under a temporary name and renamed into place."""
    src = os.path.dirname(build)
    for name, target in (("malvik-vars.txt", "malvik-vars.txt"), (os.path.basename(build), "libmalvik.so")):
        shutil.copyfile(os.path.join(src, name), os.path.join(lib_dir, target + ".tmp"))
        os.replace(os.path.join(lib_dir, target + ".tmp"), os.path.join(lib_dir, target))


class SwapTests(unittest.TestCase):
    """The swap button's API: shown once a newer build is at the --lib path;
    the host swaps, and the web interface comes back on the new program."""

    def setUp(self):
        if not ARGS.swap_builds:
            self.skipTest("no two builds of the swap test program (--swap-builds)")

    def test_swap_from_the_page(self):
        lib_dir = tempfile.mkdtemp(prefix="malvik-web-lib-")
        try:
            first, second = ARGS.swap_builds
            install_build(first, lib_dir)
            host = Host(lib=os.path.join(lib_dir, "libmalvik.so"), max_seconds=60)
            try:
                self.assertFalse(host.ok("/api/program")["can_swap"])
                self.assertEqual(len(host.ok("/api/vars")), 7)
                stream = host.events()
                stream.wait_for(lambda c: len(c) == 7, "the first program's rows")
                host.ok("/api/force", {"name": "IN_1", "value": "TRUE"})
                time.sleep(0.2)  # a different stamp from the first file's
                install_build(second, lib_dir)
                deadline = time.monotonic() + 10
                while not host.ok("/api/program")["can_swap"]:
                    self.assertLess(time.monotonic(), deadline, "the newer build never showed")
                    time.sleep(0.1)
                answer = host.ok("/api/swap", {})
                self.assertIn("swap requested", answer["message"])
                # The web interface comes back, on the same port, with the new rows.
                deadline = time.monotonic() + 15
                while True:
                    try:
                        rows = host.ok("/api/vars")
                        if len(rows) == 8:
                            break
                    except (OSError, AssertionError, http.client.HTTPException):
                        pass
                    self.assertLess(time.monotonic(), deadline,
                                    "no web interface on the new program:\n" + "".join(host.lines[-30:]))
                    time.sleep(0.1)
                self.assertEqual(rows[7]["short"], "EXTRA")
                self.assertTrue(rows[0]["forced"])  # the force went over
                # The button goes once the main loop has looked at the file again.
                while host.ok("/api/program")["can_swap"]:
                    self.assertLess(time.monotonic(), deadline, "the swap button stayed")
                    time.sleep(0.05)
                stream.close()
                stream = host.events()
                stream.wait_for(lambda c: len(c) == 8, "the new program's rows")
                stream.close()
            finally:
                host.stop()
        finally:
            shutil.rmtree(lib_dir, ignore_errors=True)


# ---- In the browser ------------------------------------------------------------

def find_tool(env, name):
    path = os.environ.get(env) or shutil.which(name)
    return path if path and os.access(path, os.X_OK) else None


class Browser:
    """Headless Chromium under chromedriver, with a profile of its own."""

    def __init__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="malvik-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = find_tool("MALVIK_CHROMIUM", "chromium")
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage",  # a container's small /dev/shm
                     "--window-size=1600,1250", "--user-data-dir=" + self.profile]:
            options.add_argument(flag)
        if os.geteuid() == 0:  # Chromium refuses to run as root in its sandbox
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(find_tool("MALVIK_CHROMEDRIVER", "chromedriver")),
                                       options=options)
        self.driver.set_page_load_timeout(30)

    def wait(self, condition, what, timeout=15):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = condition()
                if last:
                    return last
            except Exception as e:  # an element not there yet
                last = e
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what} (last: {last!r})")

    def severe_log(self):
        return [e["message"] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


def browser_missing():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium"
    if not find_tool("MALVIK_CHROMIUM", "chromium"):
        return "chromium"
    if not find_tool("MALVIK_CHROMEDRIVER", "chromedriver"):
        return "chromium-driver"
    return None


class BrowserTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = Browser()
        cls.driver = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()

    def row(self, short):
        from selenium.webdriver.common.by import By
        for tr in self.driver.find_elements(By.CSS_SELECTOR, "#var-rows tr"):
            if tr.get_attribute("data-name").endswith("." + short):
                return tr
        raise AssertionError("no row " + short)

    def cell(self, short, cls):
        from selenium.webdriver.common.by import By
        return self.row(short).find_element(By.CSS_SELECTOR, "." + cls)

    def value(self, short):
        return self.cell(short, "value").text

    def force(self, short, literal, button="force"):
        from selenium.webdriver.common.by import By
        field = self.cell(short, "literal")
        field.clear()
        field.send_keys(literal)
        self.row(short).find_element(By.CSS_SELECTOR, "button." + button).click()

    def screenshot(self, name):
        if ARGS.artifacts:
            os.makedirs(ARGS.artifacts, exist_ok=True)
            self.driver.save_screenshot(os.path.join(ARGS.artifacts, name))

    def test_the_page_end_to_end(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select
        b, d = self.browser, self.driver
        host = Host()
        b.severe_log()  # what earlier tests left
        try:
            d.get(host.url + "?token=" + host.token)
            b.wait(lambda: d.find_element(By.ID, "connection").text == "live", "the event stream")
            # The token left the address bar; the cookie carries it.
            self.assertNotIn("token", d.current_url)
            # BLINK changes by itself, every half second.
            seen = set()
            b.wait(lambda: seen.add(self.value("BLINK")) or {"TRUE", "FALSE"} <= seen, "BLINK toggling")
            # Force IN_1 TRUE: OUT_1 follows; lift it again.
            self.force("IN_1", "TRUE")
            b.wait(lambda: self.value("OUT_1") == "TRUE", "OUT_1 TRUE")
            b.wait(lambda: self.cell("IN_1", "forced").text == "forced", "IN_1 marked forced")
            self.row("IN_1").find_element(By.CSS_SELECTOR, "button.unforce").click()
            b.wait(lambda: self.cell("IN_1", "forced").text == "", "IN_1's mark gone")
            # A literal the host refuses: its reason beside the field.
            self.force("VALUE_IN_1", "16#1FFFF")
            b.wait(lambda: "WORD" in self.cell("VALUE_IN_1", "error").text, "the error beside the field")
            self.force("VALUE_IN_1", "16#7FF")
            b.wait(lambda: self.value("VALUE_IN_1") == "2047", "VALUE_IN_1 = 2047")
            self.assertEqual(self.cell("VALUE_IN_1", "error").text, "")
            # Lift all forces.
            self.force("IN_2", "TRUE")
            b.wait(lambda: self.cell("IN_2", "forced").text == "forced", "IN_2 forced")
            d.find_element(By.ID, "unforce-all").click()
            b.wait(lambda: all(self.cell(n, "forced").text == "" for n in ("IN_2", "VALUE_IN_1")), "no force left")
            # The trend draws BLINK and the timer's elapsed time.
            self.cell("BLINK", "pick").click()
            self.cell("PULSE_TIMER.ET", "pick").click()
            b.wait(lambda: d.execute_script(
                "return window.malvik.trendChart.data.datasets.map(s => s.data.length)")[0] >= 4, "trend points")
            self.assertTrue(d.execute_script("return window.malvik.trendChart.data.datasets[0].stepped"))
            b.wait(lambda: d.execute_script("return window.malvik.trendChart.data.datasets[1].data.length") > 10,
                   "the timer's line")
            # Pause holds the chart's time axis still; zooming keeps its right edge.
            axis = "return [window.malvik.trendChart.options.scales.x.min, window.malvik.trendChart.options.scales.x.max]"
            d.find_element(By.ID, "pause").click()
            held = d.execute_script(axis)
            time.sleep(0.6)
            self.assertEqual(held, d.execute_script(axis))
            Select(d.find_element(By.ID, "window")).select_by_visible_text("10 s")
            self.assertEqual(d.execute_script(axis), [held[1] - 10, held[1]])
            d.find_element(By.ID, "pause").click()
            b.wait(lambda: d.execute_script(axis)[1] > held[1], "the chart scrolling again")
            # Statistics with the histogram, the log, the program.
            b.wait(lambda: int(self.stat("cycles")) > 0, "cycle statistics")
            self.assertRegex(self.stat("wake p99"), r"^[0-9.]+ (ns|us|ms)$")
            self.assertGreater(d.execute_script("return window.malvik.histChart.data.datasets[0].data.length"), 0)
            log = b.wait(lambda: d.find_elements(By.CSS_SELECTOR, "#log-list li"), "a log record")
            self.assertIn("warning", log[-1].text)
            d.find_element(By.ID, "log-level-1").click()  # warnings hidden
            self.assertFalse(log[-1].is_displayed())
            d.find_element(By.ID, "log-level-1").click()
            program = d.execute_script("return document.getElementById('program-list').innerText")
            self.assertIn(host.ok("/api/program")["library"], program)
            self.assertIn("40 (40 traced)", program)
            self.assertFalse(d.find_element(By.ID, "swap").is_displayed())
            # The filter box.
            d.find_element(By.ID, "filter").send_keys("pulse")
            b.wait(lambda: [tr.text.split()[0] for tr in d.find_elements(By.CSS_SELECTOR, "#var-rows tr")
                            if tr.is_displayed()][:1] == ["PULSE"], "the filtered rows")
            shown = [tr.get_attribute("data-name") for tr in d.find_elements(By.CSS_SELECTOR, "#var-rows tr")
                     if tr.is_displayed()]
            self.assertTrue(shown and all("PULSE" in n for n in shown), shown)
            d.find_element(By.ID, "filter").send_keys("\b" * 5)
            b.wait(lambda: self.row("BLINK").is_displayed(), "every row again")
            time.sleep(1.2)  # a second of trend
            self.screenshot("page.png")
            # Nothing failed in the page but the refused literal.
            self.assertEqual([m for m in b.severe_log() if "/api/force" not in m or "400" not in m], [])
        finally:
            host.stop()

    def stat(self, name):
        # Read in one go: the list is made anew with every statistics event.
        return self.driver.execute_script(
            "const dt = [...document.querySelectorAll('#stats-list dt')]"
            ".find(e => e.textContent === arguments[0]); return dt ? dt.nextElementSibling.textContent : '0';", name)

    def test_the_swap_button(self):
        from selenium.webdriver.common.by import By
        if not ARGS.swap_builds:
            self.skipTest("no two builds of the swap test program (--swap-builds)")
        b, d = self.browser, self.driver
        lib_dir = tempfile.mkdtemp(prefix="malvik-web-lib-")
        try:
            first, second = ARGS.swap_builds
            install_build(first, lib_dir)
            host = Host(lib=os.path.join(lib_dir, "libmalvik.so"), max_seconds=60)
            try:
                d.get(host.url + "?token=" + host.token)
                b.wait(lambda: self.value("COUNT") != "", "the first program's values")
                swap = d.find_element(By.ID, "swap")
                self.assertFalse(swap.is_displayed())
                # A one-time write: the value lands, the program counts on from it.
                self.force("COUNT", "1000", button="write")
                b.wait(lambda: int(self.value("COUNT")) > 1000, "COUNT written and counting on")
                self.assertEqual(self.cell("COUNT", "forced").text, "")
                time.sleep(0.2)
                install_build(second, lib_dir)
                b.wait(lambda: d.find_element(By.ID, "swap").is_displayed(), "the swap button")
                d.find_element(By.ID, "swap").click()
                b.wait(lambda: "swap requested" in d.find_element(By.ID, "swap-result").text, "the request's answer")
                # The page comes back on the new program: its extra row, live.
                b.wait(lambda: self.value("EXTRA") != "", "the new program's row EXTRA", timeout=20)
                b.wait(lambda: d.find_element(By.ID, "connection").text == "live", "the stream again")
                b.wait(lambda: not d.find_element(By.ID, "swap").is_displayed(), "the swap button gone")
                self.assertGreater(int(self.value("COUNT")), 1000)  # carried over
            finally:
                host.stop()
        finally:
            shutil.rmtree(lib_dir, ignore_errors=True)

    def test_a_wrong_token_gets_nothing(self):
        from selenium.webdriver.common.by import By
        host = Host(max_seconds=30)
        try:
            self.driver.get(host.url + "?token=" + "0" * 64)
            body = self.driver.find_element(By.TAG_NAME, "body").text
            self.assertIn("wrong token", body)
            self.assertEqual(self.driver.find_elements(By.ID, "var-rows"), [])
        finally:
            host.stop()

    def test_a_string_with_markup_shows_as_text(self):
        b, d = self.browser, self.driver
        host = Host(lib=ARGS.text_lib, max_seconds=30)
        try:
            d.get(host.url + "?token=" + host.token)
            b.wait(lambda: self.value("LABEL") == "''", "the empty LABEL")
            markup = "<img src=x onerror=window.pwned=1><b>bold</b><script>window.pwned=2</script>"
            self.force("LABEL", "'" + markup + "'")
            b.wait(lambda: self.value("LABEL") == "'" + markup + "'", "LABEL shown as text")
            cell = self.cell("LABEL", "value")
            self.assertEqual(cell.get_attribute("childElementCount"), "0")
            self.assertIsNone(d.execute_script("return window.pwned"))
            # The program sees the force too.
            self.force("IN_1", "TRUE")
            b.wait(lambda: self.value("OUT_1") == "TRUE", "OUT_1 TRUE")
            self.screenshot("string-markup.png")
        finally:
            host.stop()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--text-lib", required=True)
    parser.add_argument("--artifacts")
    parser.add_argument("--swap-builds", nargs=2, help="two builds of the swap test program")
    ARGS, rest = parser.parse_known_args()
    if any(a.startswith("Browser") for a in rest):
        missing = browser_missing()
        if missing:
            print(f"{missing} is missing: apt-get install chromium chromium-driver python3-selenium")
            sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
