"""Web builds as a publisher makes them: pages that render (or never do), a
signing key and the update origin's files, made with ornix-bundle."""

import json
import os
import shutil
import subprocess
from pathlib import Path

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


def write_build(directory: Path, build, page=RENDERING_PAGE):
    """The files of a web build: its page, the test helpers and its description."""
    directory.mkdir(parents=True)
    (directory / "index.html").write_text(page.format(build=build))
    shutil.copy(HERE / "pages" / "test.js", directory / "test.js")
    (directory / "native-build.json").write_text(json.dumps({"build": build, "version": f"v{build}", "minBridge": 1}))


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
        write_build(src, build, page)
        subprocess.run([str(TOOL), "pack", str(src), "--key", str(self.key), "--url", f"/native/web-{build}.tar.gz",
                        "--out", str(out)], check=True, capture_output=True)
        check = subprocess.run([str(TOOL), "verify", "--public-key", self.public_key, str(out / "web-bundle.json"),
                                str(out / f"web-{build}.tar.gz")], capture_output=True, text=True)
        assert check.returncode == 0 and f"ok: build {build}" in check.stdout, check.stderr
