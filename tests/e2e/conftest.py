"""Fixtures for driving the real shell: a private home with XDG directories,
a recorder registered as the system handler for external URLs, loopback HTTP
servers and the shell process whose log lines the tests read."""

import json
import os
import re
import secrets
import signal
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

BINARY = os.environ.get("ORNIX_TEST_BINARY", "")
WEB_BINARY = os.environ.get("ORNIX_WEB_TEST_BINARY", "")
HERE = Path(__file__).resolve().parent


# How long a test waits for something the shell or its page should do. Generous:
# the first page of a launch takes long on a busy machine and under the sanitizers.
WAIT = 90.0
# How long a launch may take to show its page's first line. On a busy machine,
# and more so under the sanitizers, the first render can take many seconds;
# waits after a launch count their own limit only from that line on.
FIRST_PAGE_LINE = 120.0


class Shell:
    """One ornix-chat-test process; its standard output is the log."""

    def __init__(self, env, args=(), binary=None):
        self.lines = []
        self._cond = threading.Condition()
        self.started = time.monotonic()
        self.first_page_line = None  # when the page's first line came
        self.proc = subprocess.Popen(
            [binary or BINARY, *args],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            errors="replace",
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                if self.first_page_line is None and "][webview][" in line:
                    self.first_page_line = time.monotonic()
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _deadline(self, called, timeout):
        # Until the page has shown a line, allow for a slow first render.
        if self.first_page_line is None:
            return max(called + timeout, self.started + FIRST_PAGE_LINE)
        return max(called, self.first_page_line) + timeout

    def wait_for(self, pattern, timeout=WAIT, start=0):
        """The first line from index `start` on that matches `pattern`. The
        `timeout` counts from the call, or from the page's first line when that
        comes later."""
        rx = re.compile(pattern)
        called = time.monotonic()
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if rx.search(line):
                        return line
                remaining = self._deadline(called, timeout) - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    tail = "\n".join(self.lines[-40:])
                    raise AssertionError(f"no line matching {pattern!r} within {timeout}s; last lines:\n{tail}")
                self._cond.wait(min(remaining, 0.2))

    def matching(self, pattern):
        rx = re.compile(pattern)
        with self._cond:
            return [line for line in self.lines if rx.search(line)]

    def report(self, key, timeout=WAIT):
        """A value that a test page reported with report(key, value)."""
        line = self.wait_for(r"\[webview\]\[INFO\] \[test\] " + re.escape(key) + "=", timeout)
        return json.loads(line.split(f"[test] {key}=", 1)[1])

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)


class Home:
    """A private home directory with its own XDG directories."""

    def __init__(self, root: Path):
        self.root = root
        self.data = root / "data"
        self.state = root / "state"
        self.config = root / "config"
        self.cache = root / "cache"
        self.downloads = root / "Downloads"
        for d in (self.data, self.state, self.config, self.cache, self.downloads):
            d.mkdir(parents=True, exist_ok=True)
        (self.config / "user-dirs.dirs").write_text(f'XDG_DOWNLOAD_DIR="{self.downloads}"\n')
        self.opened_file = root / "opened-urls.txt"
        self.opened_file.touch()

    def env(self):
        env = dict(os.environ)
        env.update(
            HOME=str(self.root),
            XDG_DATA_HOME=str(self.data),
            XDG_STATE_HOME=str(self.state),
            XDG_CONFIG_HOME=str(self.config),
            XDG_CACHE_HOME=str(self.cache),
        )
        env.pop("ORNIX_NATIVE_VERBOSE", None)
        return env

    def register_url_handler(self, schemes=("http", "https", "mailto", "tel", "sms", "itms-apps", "ftp")):
        """Makes a recorder the default application for the schemes, as a user's
        mimeapps.list would: every URL it is asked to open is appended to a file."""
        script = self.root / "record-url.sh"
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_file}"\n')
        script.chmod(0o755)
        apps = self.data / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        mime = ";".join(f"x-scheme-handler/{s}" for s in schemes) + ";inode/directory;"
        (apps / "ornix-test-recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\n"
            f"Exec={script} %u\nMimeType={mime}\nNoDisplay=true\n"
        )
        lines = ["[Default Applications]"]
        lines += [f"x-scheme-handler/{s}=ornix-test-recorder.desktop" for s in schemes]
        lines.append("inode/directory=ornix-test-recorder.desktop")
        (self.config / "mimeapps.list").write_text("\n".join(lines) + "\n")

    def opened_urls(self):
        return [line for line in self.opened_file.read_text().splitlines() if line]

    def wait_opened(self, predicate, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            urls = self.opened_urls()
            if any(predicate(u) for u in urls):
                return urls
            time.sleep(0.1)
        raise AssertionError(f"no matching URL opened; opened: {self.opened_urls()}")

    def log_file(self, app_id):
        return self.state / app_id / "ornix.log"


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path / "home")


def unique_app_id():
    return "com.ornix.t" + secrets.token_hex(6)


@pytest.fixture
def launch(home):
    """launch(startPage=..., webOrigin=..., env={...}, args=[...], web=False, script=None) -> Shell.

    `env` adds to the environment; a value of None removes the variable.
    web=True runs the real web client instead of the test pages; `script` is
    JavaScript injected into every document after the shell's own scripts."""
    shells = []

    def start(args=(), env=None, web=False, script=None, **config):
        binary = WEB_BINARY if web else BINARY
        if not binary:
            pytest.fail("the test executables are not set (run through CTest)")
        config.setdefault("appId", unique_app_id())
        full_env = home.env()
        full_env["ORNIX_TEST_CONFIG"] = json.dumps(config)
        if script is not None:
            path = home.root / f"drive-{len(shells)}.js"
            path.write_text(script)
            full_env["ORNIX_TEST_SCRIPT"] = str(path)
        for name, value in (env or {}).items():
            if value is None:
                full_env.pop(name, None)
            else:
                full_env[name] = value
        shell = Shell(full_env, args, binary)
        shell.app_id = config["appId"]
        shells.append(shell)
        return shell

    yield start
    for shell in shells:
        shell.stop()
        # pytest shows this only when the test failed.
        print(f"--- log of {shell.app_id} (exit {shell.proc.returncode}) ---")
        print("\n".join(shell.lines[-80:]))


class Route:
    def __init__(self, status=200, body=b"", headers=None, content_type="text/plain"):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.headers = dict(headers or {})
        self.headers.setdefault("Content-Type", content_type)


class LoopbackServer:
    """An HTTP server on 127.0.0.1 with programmable routes; records requests."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                outer.requests.append(
                    {"method": self.command, "path": self.path, "headers": dict(self.headers), "body": body}
                )
                path = self.path.split("?", 1)[0]
                route = outer.routes.get(path) or outer.routes.get("*")
                if callable(route):
                    route = route(self)
                if route is None:
                    route = Route(404, b"not found")
                self.send_response(route.status)
                origin = self.headers.get("Origin")
                if origin and "Access-Control-Allow-Origin" not in route.headers:
                    self.send_header("Access-Control-Allow-Origin", origin)
                for k, v in route.headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(route.body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(route.body)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle

            def do_OPTIONS(self):
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
                self.send_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def route(self, path, *args, **kwargs):
        if args and (callable(args[0]) or isinstance(args[0], Route)):
            self.routes[path] = args[0]
        else:
            self.routes[path] = Route(*args, **kwargs)

    def paths(self):
        return [r["path"] for r in self.requests]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    s = LoopbackServer()
    yield s
    s.close()


@pytest.fixture
def server2():
    s = LoopbackServer()
    yield s
    s.close()
