"""Web builds over the air in the real window: a signed build is staged from
a loopback update origin, served at the next launch and confirmed when its
page renders; a build that never renders is rolled back at the third launch;
a kill in the middle of an update leaves a build that renders."""

import json
import os
import shutil
import signal
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import Route

HERE = Path(__file__).resolve().parent
TOOL = Path(os.environ.get("ORNIX_BUILD_DIR", "")) / "src" / "tools" / "ornix-bundle"

RENDERING_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body>
<div id="root"></div><script src="/test.js"></script><script>
  window.addEventListener('ornix:web-bundle-staged', (event) => report('staged', event.detail));
  document.getElementById('root').appendChild(document.createElement('main')).textContent = 'build {build}';
  report('served', {{build: {build}, webBuild: window.__ORNIX_NATIVE__ ? window.__ORNIX_NATIVE__.webBuild : null}});
  window.__ORNIX_IPC__.invoke('native_web_ready', {{href: location.pathname}});
</script></body></html>"""

# Loads and reports, but the web client never mounts, so nothing confirms it.
BLANK_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body>
<div id="root"></div><script src="/test.js"></script><script>
  report('served', {{build: {build}}});
</script></body></html>"""


class Publisher:
    """A signing key and the update origin's files, made with ornix-bundle."""

    def __init__(self, tmp: Path, server):
        self.tmp = tmp
        self.server = server
        self.key = tmp / "publisher.key"
        out = subprocess.run([str(TOOL), "keygen", "--out", str(self.key)], check=True, capture_output=True, text=True)
        self.public_key = out.stdout.strip()
        assert (self.key.stat().st_mode & 0o777) == 0o600
        assert self.public_key not in self.key.read_text()

    def publish(self, build, page=RENDERING_PAGE):
        """Packs the build once and makes the origin offer it."""
        out = self.tmp / f"out-{build}"
        if not out.exists():
            self._pack(build, page, out)
        self.server.route("/native/web-bundle.json", Route(200, (out / "web-bundle.json").read_bytes(),
                                                           content_type="application/json"))
        self.archive = (out / f"web-{build}.tar.gz").read_bytes()
        self.server.route(f"/native/web-{build}.tar.gz", Route(200, self.archive, content_type="application/gzip"))

    def _pack(self, build, page, out):
        src = self.tmp / f"build-{build}"
        src.mkdir()
        (src / "index.html").write_text(page.format(build=build))
        shutil.copy(HERE / "pages" / "test.js", src / "test.js")
        (src / "native-build.json").write_text(json.dumps({"build": build, "version": f"v{build}", "minBridge": 1}))
        subprocess.run([str(TOOL), "pack", str(src), "--key", str(self.key), "--url", f"/native/web-{build}.tar.gz",
                        "--out", str(out)], check=True, capture_output=True)
        check = subprocess.run([str(TOOL), "verify", "--public-key", self.public_key, str(out / "web-bundle.json"),
                                str(out / f"web-{build}.tar.gz")], capture_output=True, text=True)
        assert check.returncode == 0 and f"ok: build {build}" in check.stdout, check.stderr


@pytest.fixture
def publisher(tmp_path, server):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built")
    return Publisher(tmp_path, server)


def start(launch, publisher, server, app_id):
    return launch(appId=app_id, startPage="bundle.html", webOrigin=server.origin, publicKey=publisher.public_key)


def state(home, app_id):
    return json.loads((home.data / app_id / "web-bundles" / "state.json").read_text())


def bundles(home, app_id):
    return sorted(p.name for p in (home.data / app_id / "web-bundles").iterdir())


def test_staged_build_is_served_next_launch_and_confirmed(launch, home, server, publisher):
    app_id = "com.ornix.tbundle1"
    publisher.publish(2)
    # The staged event reaches only a page that listens already; on a busy
    # machine the first render can come after the update check, so the offer
    # waits for the page.
    offer = server.routes["/native/web-bundle.json"]
    listening = threading.Event()
    server.route("/native/web-bundle.json", lambda _request: offer if listening.wait(120) else Route(503))
    first = start(launch, publisher, server, app_id)
    assert first.report("served") == {"build": "built-in", "webBuild": "1 (embedded)"}
    listening.set()
    first.wait_for(r"\[ornix_chat_lib::web_bundle\]\[INFO\] web bundle 2 staged for the next launch$")
    assert first.report("staged") == {"build": 2, "version": "v2"}
    first.stop()
    assert state(home, app_id)["staged"] == 2

    second = start(launch, publisher, server, app_id)
    second.wait_for(r"\[INFO\] serving web bundle 2 \(launch 1 before confirmation\)$")
    assert second.report("served") == {"build": 2, "webBuild": "2 (update)"}
    second.wait_for(r"\[INFO\] web bundle 2 confirmed$")
    second.wait_for(r"\[INFO\] web bundle is current \(2\)$")
    second.stop()
    assert state(home, app_id) == {"active": 2, "staged": None, "confirmed": 2, "booting": None, "rejected": []}


def test_build_that_never_renders_is_rejected_at_the_third_launch(launch, home, server, publisher):
    app_id = "com.ornix.tbundle2"
    publisher.publish(2)
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"web bundle 2 staged for the next launch")
    shell.stop()

    publisher.publish(3, page=BLANK_PAGE)
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"web bundle 2 confirmed")
    shell.wait_for(r"web bundle 3 staged for the next launch")
    shell.stop()

    for attempt in (1, 2):
        shell = start(launch, publisher, server, app_id)
        shell.wait_for(rf"serving web bundle 3 \(launch {attempt} before confirmation\)$")
        assert shell.report("served") == {"build": 3}
        shell.stop()
        assert state(home, app_id)["booting"] == {"build": 3, "attempts": attempt}

    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"\[WARN\] web bundle 3 never rendered, rejecting it$")
    shell.wait_for(r"serving web bundle 2 \(launch 1 before confirmation\)$")
    assert shell.report("served") == {"build": 2, "webBuild": "2 (update)"}
    shell.wait_for(r"web bundle 2 confirmed")
    shell.wait_for(r"web bundle is current \(2\)$")  # the rejected offer is not taken again
    shell.stop()
    assert state(home, app_id)["rejected"] == [3]
    assert bundles(home, app_id) == ["2", "state.json"]


def test_kill_during_an_update_leaves_a_build_that_renders(launch, home, server, publisher):
    app_id = "com.ornix.tbundle3"
    publisher.publish(2)
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"web bundle 2 staged for the next launch")
    shell.stop()

    publisher.publish(4)
    arrived = threading.Event()
    release = threading.Event()
    archive = publisher.archive

    def stalling(handler):
        # Half the archive, then nothing until the test is over.
        handler.send_response(200)
        handler.send_header("Content-Type", "application/gzip")
        handler.send_header("Content-Length", str(len(archive)))
        handler.end_headers()
        handler.wfile.write(archive[: len(archive) // 2])
        handler.wfile.flush()
        arrived.set()
        release.wait(30)
        raise ConnectionAbortedError("test over")

    server.route("/native/web-4.tar.gz", stalling)
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"web bundle 2 confirmed")
    assert arrived.wait(20), "the archive was never requested"
    shell.proc.send_signal(signal.SIGKILL)
    shell.proc.wait(10)
    release.set()
    # What a kill in the middle of unpacking leaves behind.
    partial = home.data / app_id / "web-bundles" / "4.partial"
    (partial / "assets").mkdir(parents=True, exist_ok=True)
    (partial / "assets" / "half.js").write_text("/* cut")

    publisher.publish(2)  # the origin is back to the build already served
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"serving web bundle 2 \(launch 1 before confirmation\)$")
    assert shell.report("served") == {"build": 2, "webBuild": "2 (update)"}
    shell.wait_for(r"web bundle 2 confirmed")
    shell.stop()
    assert bundles(home, app_id) == ["2", "state.json"]
    assert state(home, app_id)["confirmed"] == 2


def test_publisher_tool_reports_the_shells_error_texts(tmp_path, server, publisher):
    publisher.publish(2)
    out = tmp_path / "out-2"
    envelope, archive = out / "web-bundle.json", out / "web-2.tar.gz"

    def verify(key, archive_path):
        r = subprocess.run([str(TOOL), "verify", "--public-key", key, str(envelope), str(archive_path)],
                           capture_output=True, text=True)
        return r.returncode, r.stderr.strip()

    other = subprocess.run([str(TOOL), "keygen", "--out", str(tmp_path / "other.key")], check=True,
                           capture_output=True, text=True).stdout.strip()
    assert verify(other, archive) == (1, "ornix-bundle: manifest signature does not verify")
    tampered = tmp_path / "tampered.tar.gz"
    data = bytearray(archive.read_bytes())
    data[len(data) // 2] ^= 1
    tampered.write_bytes(bytes(data))
    assert verify(publisher.public_key, tampered) == (1, "ornix-bundle: archive does not match the signed manifest")
    assert verify("not-a-key", archive) == (1, "ornix-bundle: invalid public key")

    again = subprocess.run([str(TOOL), "keygen", "--out", str(publisher.key)], capture_output=True, text=True)
    assert again.returncode == 1 and again.stdout == ""  # an existing key is never replaced
    inside = subprocess.run([str(TOOL), "pack", str(tmp_path / "build-2"), "--key", str(publisher.key), "--url",
                             "/x.tar.gz", "--out", str(tmp_path / "build-2" / "publish")], capture_output=True)
    assert inside.returncode == 1
