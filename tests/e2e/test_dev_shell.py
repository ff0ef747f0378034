"""The development shell: the app origin served by the web client's Vite
development server (with the web client's own Vite configuration), so that a
page edited on disk reloads in the real window, with the real command bridge.
The page here is a small test page in a temporary folder, never web/src."""

import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import WAIT, Route

WEB = Path(__file__).resolve().parents[2] / "web"
VITE = WEB / "node_modules" / "vite" / "bin" / "vite.js"

INDEX = """<!doctype html>
<html><head><meta charset="utf-8"><title>dev page</title></head>
<body><div id="root"></div><script type="module" src="/main.ts"></script></body></html>
"""
# TypeScript, so the answer is the server's transform, not the file.
MAIN = """import { message } from './message';
const root = document.getElementById('root') as HTMLElement;
root.textContent = message;
const ipc = (window as unknown as { __ORNIX_IPC__: { invoke(c: string, a: object): Promise<unknown> } }).__ORNIX_IPC__;
void ipc.invoke('native_log', { level: 'info', message: '[test] message=' + JSON.stringify(message) });
void ipc.invoke('native_log', { level: 'info', message: '[test] origin=' + JSON.stringify(location.href) });
"""


def message_module(text):
    return f"export const message: string = {text!r};\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Vite:
    def __init__(self, root: Path, port: int, log: Path):
        env = dict(os.environ, ORNIX_VITE_PORT=str(port))
        self.log = log.open("a")
        self.proc = subprocess.Popen(
            ["node", str(VITE), str(root), "--config", str(WEB / "vite.config.ts"), "--clearScreen", "false"],
            cwd=WEB, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, f"vite ended:\n{log.read_text()}"
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.2)
        raise AssertionError(f"vite did not listen on {port}:\n{log.read_text()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


@pytest.fixture
def page_root(tmp_path):
    if not VITE.is_file():
        pytest.fail(f"{VITE} is missing: run scripts/deps.sh (npm ci in web/)")
    root = tmp_path / "page"
    root.mkdir()
    (root / "index.html").write_text(INDEX)
    (root / "main.ts").write_text(MAIN)
    (root / "message.ts").write_text(message_module("one"))
    return root


def test_an_edited_page_reloads_in_the_window_and_keeps_the_bridge(launch, page_root, tmp_path):
    port = free_port()
    log = tmp_path / "vite.log"
    # The window comes first: it waits for the server and loads once it answers.
    shell = launch(devServer=f"http://127.0.0.1:{port}/")
    shell.wait_for(r"\[ornix_chat_lib\]\[INFO\] development shell: pages come from http://127\.0\.0\.1:\d+; "
                   r"web build updates are off$")
    shell.wait_for(r"\[framework::dev_server\]\[WARN\] the development server http://127\.0\.0\.1:\d+ does not answer")
    vite = Vite(page_root, port, log)
    try:
        # The page's own command reached the shell: the bridge took it from the app origin.
        assert shell.report("message") == "one"
        assert shell.report("origin") == "ornix://localhost/"
        shell.wait_for(r"\[framework::dev_server\]\[INFO\] the development server .* answers again")

        (page_root / "message.ts").write_text(message_module("two"))
        shell.wait_for(r'\[webview\]\[INFO\] \[test\] message="two"')

        # A restarted server is found again, and what changed meanwhile shows.
        vite.stop()
        (page_root / "message.ts").write_text(message_module("three"))
        vite = Vite(page_root, port, log)
        shell.wait_for(r'\[webview\]\[INFO\] \[test\] message="three"')
        assert shell.alive()
        assert not shell.matching(r"web bundle (update check|.* confirmed)")
    finally:
        vite.stop()
        print(log.read_text())


# Reports what became of three requests that the page server answers with a
# redirect to another server: a script, a fetch and a frame.
REDIRECTED_PAGE = """<!doctype html><meta charset="utf-8"><title>redirects</title>
<script>
const log = (key, value) => window.__ORNIX_IPC__.invoke('native_log',
  { level: 'info', message: '[test] ' + key + '=' + JSON.stringify(value) });
const script = new Promise((done) => {
  const s = document.createElement('script');
  s.src = '/moved.js';
  s.onload = () => done('ran');
  s.onerror = () => done('refused');
  document.head.append(s);
});
const fetched = fetch('/moved').then((r) => r.status + ' ' + r.url, (e) => 'refused');
const frame = new Promise((done) => {
  const f = document.createElement('iframe');
  f.src = '/moved-page';
  f.onload = () => done('loaded');
  document.documentElement.append(f);
});
Promise.all([script, fetched, frame]).then(([s, f, fr]) => {
  log('script', s);
  log('fetch', f);
  log('frame', fr);
});
</script>"""
ELSEWHERE = """window.__ORNIX_IPC__.invoke('native_log', { level: 'info', message: '[test] elsewhere=true' });"""


def test_a_page_server_that_redirects_elsewhere_is_not_followed(launch, server, server2):
    server.route("/", Route(200, REDIRECTED_PAGE, content_type="text/html"))
    for path, target in (("/moved.js", "/evil.js"), ("/moved", "/data"), ("/moved-page", "/page")):
        server.route(path, Route(302, b"", headers={"Location": server2.origin + target}))
    server2.route("*", Route(200, ELSEWHERE, content_type="text/javascript"))

    shell = launch(devServer=server.origin)
    # Only the page server answers, with its redirect as it stands: nothing of
    # the other server runs with the app origin's rights.
    # (The script and the frame get the redirect's own empty body.)
    assert shell.report("script") in ("ran", "refused")
    assert shell.report("fetch") == "302 ornix://localhost/moved"
    assert shell.report("frame") == "loaded"
    assert server2.requests == []
    assert not shell.matching(r"\[test\] elsewhere=")
    assert set(server.paths()) >= {"/", "/moved.js", "/moved", "/moved-page"}
