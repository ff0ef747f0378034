"""Web builds over the air in the real window: a signed build is staged from
a loopback update origin, served at the next launch and confirmed when its
page renders; a build that never renders is rolled back at the third launch
and the page hears of it; a kill in the middle of an update leaves a build
that renders; rotated keys, expired manifests and staged rollouts."""

import hashlib
import json
import os
import re
import signal
import subprocess
import threading

import pytest

from publishing import BLANK_PAGE, TOOL, Publisher, sign_with_openssl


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
    first = start(launch, publisher, server, app_id)
    assert first.report("served") == {"build": "built-in", "webBuild": "1 (embedded)"}
    staged = first.wait_for(r"\[ornix_chat_lib::web_bundle\]\[INFO\] web bundle 2 staged for the next launch$")
    assert staged
    # Also when the page loads only after the staging, as on a busy machine.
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
    assert shell.report("rejected") == {"build": 3}  # the page that replaced it hears of it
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

    def stalling(body, content_type):
        def answer(handler):
            # Half the body, then nothing until the test is over.
            handler.send_response(200)
            handler.send_header("Content-Type", content_type)
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body[: len(body) // 2])
            handler.wfile.flush()
            arrived.set()
            release.wait(150)
            raise ConnectionAbortedError("test over")
        return answer

    # Whichever way the shell fetches the build, the body it waits for stalls.
    server.route("/native/web-4.tar.gz", stalling(publisher.archive, "application/gzip"))
    for path, route in list(server.routes.items()):
        if path.startswith("/native/objects/"):
            server.route(path, stalling(route.body, "application/octet-stream"))
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"web bundle 2 confirmed")
    assert arrived.wait(120), "the build was never requested"
    shell.proc.send_signal(signal.SIGKILL)
    shell.proc.wait(10)
    release.set()
    # What a kill in the middle of unpacking leaves behind (the assembly's own is there already).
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
    status, error = verify(other, archive)
    assert status == 1 and error.startswith("ornix-bundle: manifest signature does not verify (key ids checked: ")
    tampered = tmp_path / "tampered.tar.gz"
    data = bytearray(archive.read_bytes())
    data[len(data) // 2] ^= 1
    tampered.write_bytes(bytes(data))
    assert verify(publisher.public_key, tampered) == (1, "ornix-bundle: archive does not match the signed manifest")
    status, error = verify("not-a-key", archive)  # a mistyped key is the publisher's mistake, not the manifest's
    assert status == 2 and error.startswith("ornix-bundle: --public-key not-a-key: give public keys (base64 of 32 bytes)")

    again = subprocess.run([str(TOOL), "keygen", "--out", str(publisher.key)], capture_output=True, text=True)
    assert again.returncode == 1 and again.stdout == ""  # an existing key is never replaced
    inside = subprocess.run([str(TOOL), "pack", str(tmp_path / "build-2"), "--key", str(publisher.key), "--url",
                             "/x.tar.gz", "--out", str(tmp_path / "build-2" / "publish")], capture_output=True)
    assert inside.returncode == 1


MAX_ARCHIVE_BYTES = 150 * 1024 * 1024


def test_publisher_tool_refuses_an_archive_over_the_shells_size_cap(tmp_path, server, publisher):
    build = tmp_path / "big"
    build.mkdir()
    (build / "index.html").write_text("<div id=root></div>")
    (build / "native-build.json").write_text(json.dumps({"build": 7, "version": "big", "minBridge": 1}))
    with open(build / "media.bin", "wb") as f:  # incompressible, so the archive stays above the cap
        for _ in range(151):
            f.write(os.urandom(1024 * 1024))
    out = tmp_path / "out-big"
    packed = subprocess.run([str(TOOL), "pack", str(build), "--key", str(publisher.key), "--url", "/w.tar.gz",
                             "--out", str(out)], capture_output=True, text=True)
    assert packed.returncode == 1
    assert re.fullmatch(r"ornix-bundle: archive too large \(\d+ bytes\): shells refuse archives above 157286400 "
                        r"bytes; leave large media out of the build", packed.stderr.strip()), packed.stderr
    assert not (out / "web-bundle.json").exists() and not (out / "web-7.tar.gz").exists()

    # A manifest signed by other means that announces more than the cap.
    publisher.publish(2)
    archive = tmp_path / "out-2" / "web-2.tar.gz"
    for size, error in ((MAX_ARCHIVE_BYTES + 1, f"archive too large ({MAX_ARCHIVE_BYTES + 1} bytes)"),
                        (MAX_ARCHIVE_BYTES, "archive does not match the signed manifest")):
        manifest = json.dumps({"build": 2, "version": "v2", "url": "/native/web-2.tar.gz",
                               "sha256": hashlib.sha256(archive.read_bytes()).hexdigest(), "size": size,
                               "minBridge": 1}).encode()
        envelope = tmp_path / "forged.json"
        envelope.write_text(json.dumps({"manifest": manifest.decode(),
                                        "signature": sign_with_openssl(publisher.key, manifest, tmp_path)}))
        r = subprocess.run([str(TOOL), "verify", "--public-key", publisher.public_key, str(envelope), str(archive)],
                           capture_output=True, text=True)
        assert (r.returncode, r.stderr.strip()) == (1, f"ornix-bundle: {error}")


def test_rotated_keys_and_a_staged_rollout(launch, home, server, tmp_path):
    app_id = "com.ornix.tbundle4"
    (tmp_path / "old").mkdir()
    (tmp_path / "new").mkdir()
    old, new = Publisher(tmp_path / "old", server), Publisher(tmp_path / "new", server)
    keys = f"{old.public_key}, {new.public_key}"  # shipped during a rotation: [old, new]

    def start_shell():
        return launch(appId=app_id, startPage="bundle.html", webOrigin=server.origin, publicKey=keys)

    # The bucket an earlier launch of this installation drew.
    bucket = home.data / app_id / "rollout.json"
    bucket.parent.mkdir(parents=True)
    bucket.write_text('{"bucket": 50}')

    new.publish(2, pack_args=("--rollout", "1"))
    shell = start_shell()
    shell.wait_for(r"\[INFO\] web bundle 2 is rolled out to 1% of installations, not yet to this one \(bucket 50\)$")
    shell.wait_for(r"\[INFO\] web bundle is current \(1\)$")
    shell.stop()

    new.resign(2, "--rollout", "100")
    shell = start_shell()
    shell.wait_for(r"web bundle 2 staged for the next launch$")
    shell.stop()

    shell = start_shell()
    shell.wait_for(r"serving web bundle 2 \(launch 1 before confirmation\)$")
    assert shell.report("served") == {"build": 2, "webBuild": "2 (update)"}
    shell.wait_for(r"web bundle 2 confirmed$")
    shell.stop()
    assert json.loads(bucket.read_text()) == {"bucket": 50}


def test_named_pipes_in_place_of_the_records_are_named_and_left(launch, home, server, publisher):
    """A pipe with no writer where a record belongs would wait for ever if
    opened plainly: the window renders, the update check ends, the log names
    each pipe and nothing is written over it."""
    app_id = "com.ornix.tbundle6"
    data = home.data / app_id
    (data / "web-bundles").mkdir(parents=True)
    os.mkfifo(data / "rollout.json")
    publisher.publish(2, pack_args=("--rollout", "50"))
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"\[WARN\] rollout bucket not read: .*/rollout\.json is not a regular file; it is left as it is, "
                   r"and this run counts as the last bucket$")
    shell.wait_for(r"\[INFO\] web bundle 2 is rolled out to 50% of installations, not yet to this one \(bucket 99\)$")
    shell.wait_for(r"\[INFO\] web bundle is current \(1\)$")
    assert shell.report("served") == {"build": "built-in", "webBuild": "1 (embedded)"}
    shell.stop()
    assert (data / "rollout.json").is_fifo()

    os.mkfifo(data / "web-bundles" / "state.json.fifo")
    (data / "web-bundles" / "state.json").unlink()
    os.rename(data / "web-bundles" / "state.json.fifo", data / "web-bundles" / "state.json")
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"\[ERROR\] web bundles disabled: .*/web-bundles/state\.json is not a regular file; "
                   r"it is left as it is$")
    assert shell.report("served") == {"build": "built-in", "webBuild": "1 (embedded)"}
    shell.stop()
    assert (data / "web-bundles" / "state.json").is_fifo()
    assert not (data / "web-bundles" / "state.json.tmp").exists()


def test_an_expired_manifest_is_refused(launch, home, server, publisher):
    app_id = "com.ornix.tbundle5"
    publisher.publish(2)
    manifest = json.loads(json.loads((publisher.out(2) / "web-bundle.json").read_text())["manifest"])
    manifest["expires"] = "2001-02-03T04:05:06Z"
    publisher.serve_signed(manifest)  # replayed long after it expired
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"\[WARN\] web bundle update check failed: manifest expired at 2001-02-03T04:05:06Z$")
    shell.stop()
    assert state(home, app_id)["staged"] is None
    assert "/native/web-2.tar.gz" not in server.paths()

    # A shell built to require an expiry refuses a manifest without one.
    del manifest["expires"]
    publisher.serve_signed(manifest)
    shell = launch(appId=app_id, startPage="bundle.html", webOrigin=server.origin, publicKey=publisher.public_key,
                   requireExpiry=True)
    shell.wait_for(r"\[WARN\] web bundle update check failed: manifest has no expiry date, which this app requires$")
    shell.stop()
    assert state(home, app_id)["staged"] is None


# The real web client: an update staged while it runs shows a short notice.
NOTICE_SCENARIO = """(() => {
  const report = (key, value) => window.__ORNIX_IPC__.invoke('native_log',
      {level: 'info', message: '[test] ' + key + '=' + JSON.stringify(value)});
  const poll = () => {
    const notice = document.querySelector('#update-staged');
    if (notice) report('notice', notice.textContent); else setTimeout(poll, 100);
  };
  if (location.protocol === 'ornix:') poll();
})();"""


def test_the_web_client_says_when_an_update_is_staged(launch, server, publisher):
    publisher.publish(2)
    shell = launch(web=True, webOrigin=server.origin, publicKey=publisher.public_key, script=NOTICE_SCENARIO)
    shell.wait_for(r"web bundle 2 staged for the next launch$")
    assert "applies the next time you start ORNIX Chat" in shell.report("notice")
