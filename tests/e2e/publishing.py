"""Web builds as a publisher makes them: pages that render (or never do), a
signing key and the update origin's files, made with ornix-bundle."""

import base64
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
  window.addEventListener('ornix:web-bundle-rejected', (event) => report('rejected', event.detail));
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


def tool(*args, check=False, cwd=None):
    """ornix-bundle with the arguments: (exit status, standard output, standard error)."""
    r = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, cwd=cwd)
    if check:
        assert r.returncode == 0, r.stderr
    return r.returncode, r.stdout, r.stderr


def sign_with_openssl(key: Path, message: bytes, tmp: Path) -> str:
    """A signature made without the tool, for manifests it would never write."""
    (tmp / "message").write_bytes(message)
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(key), "-rawin", "-in", str(tmp / "message")],
                         check=True, capture_output=True).stdout
    return base64.b64encode(sig).decode()


class Publisher:
    """A signing key and the update origin's files, made with ornix-bundle."""

    def __init__(self, tmp: Path, server, key_name="publisher.key"):
        self.tmp = tmp
        self.server = server
        self.key = tmp / key_name
        _, out, _ = tool("keygen", "--out", self.key, check=True)
        self.public_key = out.strip()
        assert (self.key.stat().st_mode & 0o777) == 0o600
        assert self.public_key not in self.key.read_text()

    def out(self, build):
        return self.tmp / f"out-{build}"

    def publish(self, build, page=RENDERING_PAGE, pack_args=()):
        """Packs the build once and makes the origin offer it."""
        out = self.out(build)
        if not out.exists():
            self._pack(build, page, out, pack_args)
        self.serve(build)

    def serve(self, build):
        """The origin offers the build as packed (or re-signed) last."""
        out = self.out(build)
        self.server.route("/native/web-bundle.json", Route(200, (out / "web-bundle.json").read_bytes(),
                                                           content_type="application/json"))
        self.archive = (out / f"web-{build}.tar.gz").read_bytes()
        self.server.route(f"/native/web-{build}.tar.gz", Route(200, self.archive, content_type="application/gzip"))
        # The file list and the objects beside the archive, as a publisher uploads them.
        self.server.route(f"/native/web-{build}.files.json",
                          Route(200, (out / f"web-{build}.files.json").read_bytes(), content_type="application/json"))
        for obj in (out / "objects").iterdir():
            if not obj.name.startswith("."):
                self.server.route(f"/native/objects/{obj.name}",
                                  Route(200, obj.read_bytes(), content_type="application/octet-stream"))

    def objects(self, build):
        """The file list's entries of a packed build."""
        return json.loads((self.out(build) / f"web-{build}.files.json").read_text())["files"]

    def resign(self, build, *args):
        tool("resign", self.out(build) / "web-bundle.json", "--key", self.key, *args, check=True)
        self.serve(build)

    def serve_signed(self, members: dict):
        """Offers a manifest the tool would refuse to write (signed all the same)."""
        text = json.dumps(members).encode()
        envelope = {"manifest": text.decode(), "signature": sign_with_openssl(self.key, text, self.tmp)}
        self.server.route("/native/web-bundle.json", Route(200, json.dumps(envelope), content_type="application/json"))

    def _pack(self, build, page, out, pack_args):
        src = self.tmp / f"build-{build}"
        write_build(src, build, page)
        tool("pack", src, "--key", self.key, "--url", f"/native/web-{build}.tar.gz", "--out", out, *pack_args,
             check=True)
        status, stdout, stderr = tool("verify", "--key", self.public_key, out / "web-bundle.json",
                                      out / f"web-{build}.tar.gz")
        assert status == 0 and f"ok: build {build}" in stdout, stderr
