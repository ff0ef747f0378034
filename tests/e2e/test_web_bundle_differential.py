"""Web builds that download only what changed, in the real window against a
loopback origin: a release fetched as the objects the shell lacks and served
at the next launch, a missing object falling back to the archive, an origin
too busy for an object not asked for the archive, a manifest that has not
changed answered with 304, and a wait the origin asks for honoured across
launches."""

import json
import re

import pytest

from conftest import Route
from publishing import TOOL, Publisher

OBJECTS = "/native/objects/"


@pytest.fixture
def publisher(tmp_path, server):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built")
    return Publisher(tmp_path, server)


def start(launch, publisher, server, app_id):
    return launch(appId=app_id, startPage="bundle.html", webOrigin=server.origin, publicKey=publisher.public_key)


def fetched(server, since=0):
    """What the shell asked the origin for from request `since` on."""
    return [r["path"] for r in server.requests[since:]]


def test_a_release_is_fetched_as_the_objects_it_lacks_and_served(launch, home, server, publisher):
    app_id = "com.ornix.tdiff1"
    # From the built-in build: its test.js is the same file, so only the page and the description are fetched.
    publisher.publish(2)
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"\[INFO\] web bundle 2 assembled from 1 files at hand and 2 fetched objects \(\d+ bytes\) in \d+\.\d\d s taking and \d+\.\d\d s fetching$")
    shell.wait_for(r"web bundle 2 staged for the next launch$")
    shell.stop()
    paths = fetched(server)
    assert "/native/web-2.tar.gz" not in paths, paths
    assert "/native/web-2.files.json" in paths
    assert len([p for p in paths if p.startswith(OBJECTS)]) == 2, paths

    publisher.publish(3)
    mark = len(server.requests)
    shell = start(launch, publisher, server, app_id)
    assert shell.report("served") == {"build": 2, "webBuild": "2 (update)"}
    shell.wait_for(r"web bundle 2 confirmed$")
    # From the build being served.
    shell.wait_for(r"\[INFO\] web bundle 3 assembled from 1 files at hand and 2 fetched objects")
    shell.wait_for(r"web bundle 3 staged for the next launch$")
    shell.stop()
    paths = fetched(server, mark)
    assert "/native/web-3.tar.gz" not in paths, paths
    changed = {f["sha256"] for f in publisher.objects(3)} - {f["sha256"] for f in publisher.objects(2)}
    assert sorted(p.split("/")[-1].split(".")[0] for p in paths if p.startswith(OBJECTS)) == sorted(changed)

    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"serving web bundle 3 \(launch 1 before confirmation\)$")
    assert shell.report("served") == {"build": 3, "webBuild": "3 (update)"}
    shell.wait_for(r"web bundle 3 confirmed$")
    shell.stop()


def test_a_missing_object_falls_back_to_the_archive(launch, home, server, publisher):
    app_id = "com.ornix.tdiff2"
    publisher.publish(2)
    page = next(f for f in publisher.objects(2) if f["path"] == "index.html")
    name = page["sha256"] + (".br" if page["encoding"] == "br" else "")
    del server.routes[OBJECTS + name]  # uploaded the manifest, forgot an object
    shell = start(launch, publisher, server, app_id)
    warning = shell.wait_for(r"\[WARN\] web bundle 2: object [0-9a-f]{64}(\.br)?: HTTP status 404; "
                             r"fetching the whole archive$")
    assert name in warning
    shell.wait_for(r"web bundle 2 staged for the next launch$")
    shell.stop()
    assert "/native/web-2.tar.gz" in fetched(server)
    assert not (home.data / app_id / "web-bundles" / "2.partial").exists()

    shell = start(launch, publisher, server, app_id)
    assert shell.report("served") == {"build": 2, "webBuild": "2 (update)"}
    shell.wait_for(r"web bundle 2 confirmed$")
    shell.stop()


def test_an_origin_too_busy_for_an_object_is_not_asked_for_the_archive(launch, home, server, publisher):
    app_id = "com.ornix.tdiff4"
    publisher.publish(2)
    page = next(f for f in publisher.objects(2) if f["path"] == "index.html")
    name = page["sha256"] + (".br" if page["encoding"] == "br" else "")
    server.route(OBJECTS + name, Route(503, b"busy", headers={"Retry-After": "3600"}))
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"\[WARN\] web bundle update check failed: object [0-9a-f]{64}(\.br)?: HTTP status 503 "
                   r"\(the update origin asks to wait until \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)$")
    shell.stop()
    assert "/native/web-2.tar.gz" not in fetched(server)
    bundles = home.data / app_id / "web-bundles"
    assert not (bundles / "2.partial").exists()
    memo = json.loads((bundles / "update-check.json").read_text())
    assert memo["waitUntil"] - memo["waitNoted"] == 3600


def test_an_unchanged_manifest_costs_a_304_and_a_requested_wait_is_kept(launch, home, server, publisher):
    app_id = "com.ornix.tdiff3"
    publisher.publish(2)
    manifest = server.routes["/native/web-bundle.json"]
    etag = '"release-2"'
    answers = []

    def conditional(handler):
        if handler.headers.get("If-None-Match") == etag:
            answers.append(304)
            return Route(304, b"", headers={"ETag": etag})
        answers.append(200)
        return Route(200, manifest.body, headers={"ETag": etag, "Cache-Control": "max-age=60"},
                     content_type="application/json")

    server.route("/native/web-bundle.json", conditional)
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"web bundle 2 staged for the next launch$")
    shell.stop()

    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"web bundle 2 confirmed$")
    shell.wait_for(r"\[INFO\] web bundle is current \(2\)$")
    shell.stop()
    assert answers == [200, 304]

    def busy(handler):
        return Route(503, b"busy", headers={"Retry-After": "3600"})

    server.route("/native/web-bundle.json", busy)
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"\[WARN\] web bundle update check failed: manifest: HTTP status 503 \(the update origin asks "
                   r"to wait until \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)$")
    shell.stop()

    mark = len(server.requests)
    shell = start(launch, publisher, server, app_id)
    shell.wait_for(r"\[INFO\] web bundle update check skipped: the update origin asked to wait until ")
    shell.wait_for(r"web bundle 2 confirmed$")
    shell.stop()
    assert "/native/web-bundle.json" not in fetched(server, mark)
    memo = json.loads((home.data / app_id / "web-bundles" / "update-check.json").read_text())
    assert memo["waitUntil"] - memo["waitNoted"] == 3600
