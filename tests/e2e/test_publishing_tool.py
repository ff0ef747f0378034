"""The publisher's tool against the mistakes publishers make: what pack
leaves out or refuses (and names), what verify refuses with the shell's own
texts, and the live dry run against a loopback update origin."""

import hashlib
import io
import json
import os
import tarfile

import pytest

from conftest import Route
from publishing import TOOL, Publisher, sign_with_openssl, tool, write_build


@pytest.fixture
def publisher(tmp_path, server):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built")
    return Publisher(tmp_path, server)


def names_in(archive):
    with tarfile.open(archive) as tar:
        return sorted(tar.getnames())


def mistake_key_inside(build, pub):
    (build / "publisher.key").write_bytes(pub.key.read_bytes())
    return {"key": build / "publisher.key"}


def mistake_other_key(build, pub):
    (build / "assets").mkdir()
    (build / "assets" / "deploy.pem").write_text("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n")


def mistake_link_outside(build, pub):
    (build / "secrets.txt").symlink_to(pub.key)


def mistake_broken_link(build, pub):
    (build / "app.js").symlink_to("assets/index-1234.js")


def mistake_link_loop(build, pub):
    (build / "assets").mkdir()
    (build / "assets" / "again").symlink_to("..")


def mistake_fifo(build, pub):
    os.mkfifo(build / "pipe")


def mistake_no_root(build, pub):
    (build / "index.html").write_text('<!doctype html><div id="app"></div><!-- <div id="root"> -->')


def mistake_no_index(build, pub):
    (build / "index.html").unlink()


def mistake_no_description(build, pub):
    (build / "native-build.json").unlink()


def mistake_no_bridge(build, pub):
    (build / "native-build.json").write_text('{"build": 7, "version": "v7"}')


def mistake_url_elsewhere(build, pub):
    return {"url": "https://cdn.example.net/web-7.tar.gz"}


def mistake_out_inside(build, pub):
    # Run from the build folder, with a relative --out that does not exist yet.
    return {"out": "publish", "cwd": build}


# (what goes wrong, the error that names it)
REFUSED = [
    (mistake_key_inside, "the signing key {build}/publisher.key lies inside {build} and would be published with it"),
    (mistake_other_key, "assets/deploy.pem is a private key; keep keys outside every build folder"),
    (mistake_link_outside, "secrets.txt links outside the build folder (to {key})"),
    (mistake_broken_link, "app.js links to assets/index-1234.js, which does not exist; remove the link"),
    (mistake_link_loop, "assets/again links to a folder that contains it; remove the link"),
    (mistake_fifo, "pipe is not a file or a folder"),
    (mistake_no_root, '{build}/index.html has no element with id "root"'),
    (mistake_no_index, "{build} has no index.html"),
    (mistake_no_description, "{build} has no native-build.json"),
    (mistake_no_bridge, "{build}/native-build.json has no minBridge"),
    (mistake_url_elsewhere, "--url https://cdn.example.net/web-7.tar.gz: shells would refuse it "
                            "(\"archive must be served from the web origin\")"),
    (mistake_out_inside, "--out publish lies inside {build}, so the archive would pack itself"),
]


@pytest.mark.parametrize("mistake,error", REFUSED, ids=[m.__name__[8:] for m, _ in REFUSED])
def test_pack_refuses_a_mistake_and_names_it(tmp_path, publisher, mistake, error):
    build, out = tmp_path / "build", tmp_path / "publish"
    write_build(build, 7)
    options = {"key": publisher.key, "url": "/native/web-7.tar.gz", "out": out}
    options.update(mistake(build, publisher) or {})
    cwd = options.pop("cwd", None)
    args = [a for name, value in options.items() for a in (f"--{name}", value)]
    status, stdout, stderr = tool("pack", build, *args, cwd=cwd)
    assert status == 1, stdout
    assert error.format(build=build, key=publisher.key) in stderr
    for folder in (out, build / "publish"):
        assert not (folder / "web-bundle.json").exists() and not (folder / "web-7.tar.gz").exists()


def test_pack_leaves_out_secrets_and_metadata_follows_inner_links_and_prints_its_key(tmp_path, publisher):
    build, out = tmp_path / "build", tmp_path / "publish"
    write_build(build, 7)
    (build / ".git").mkdir()
    (build / ".git" / "config").write_text("[remote]\n  url = https://token@example.com/repo\n")
    (build / ".env").write_text("API_SECRET=1")
    (build / ".env.production").write_text("API_SECRET=2")
    (build / "assets").mkdir()
    (build / "assets" / "index-abc.js").write_text("console.log('app')")
    (build / "assets" / "index.js").symlink_to("index-abc.js")
    status, stdout, stderr = tool("pack", build, "--key", publisher.key, "--url", "/native/web-7.tar.gz", "--out", out)
    assert status == 0, stderr
    for left_out in (".git (version-control metadata)", ".env (environment settings", ".env.production ("):
        assert f"left out {left_out}" in stderr
    assert names_in(out / "web-7.tar.gz") == ["assets", "assets/index-abc.js", "assets/index.js", "index.html",
                                              "native-build.json", "test.js"]
    with tarfile.open(out / "web-7.tar.gz") as tar:
        assert tar.getmember("assets/index.js").isfile()
        assert tar.extractfile("assets/index.js").read() == b"console.log('app')"
    assert f"signed with public key {publisher.public_key} (key id " in stdout
    status, printed, _ = tool("pubkey", publisher.key)
    assert (status, printed.strip()) == (0, publisher.public_key)

    # A key file others can read draws a warning.
    publisher.key.chmod(0o644)
    write_build(tmp_path / "build8", 8)
    _, _, stderr = tool("pack", tmp_path / "build8", "--key", publisher.key, "--url", "/w8.tar.gz", "--out", out)
    assert f"{publisher.key} can be read by other users" in stderr


def test_pack_refuses_new_content_under_a_published_build_number(tmp_path, publisher):
    build, out = tmp_path / "build", tmp_path / "publish"
    write_build(build, 7)
    pack = ("pack", build, "--key", publisher.key, "--url", "/native/web-7.tar.gz", "--out", out)
    assert tool(*pack)[0] == 0
    archive = (out / "web-7.tar.gz").read_bytes()
    os.utime(build / "index.html", (1, 1))
    assert tool(*pack)[0] == 0  # the same files again: the same archive, signed again
    assert (out / "web-7.tar.gz").read_bytes() == archive

    (build / "index.html").write_text('<div id="root">changed</div>')
    status, _, stderr = tool(*pack)
    assert status == 1
    assert f"{out}/web-7.tar.gz already holds build 7 with other content" in stderr
    assert (out / "web-7.tar.gz").read_bytes() == archive
    assert sorted(p.name for p in out.iterdir()) == ["objects", "web-7.files.json", "web-7.tar.gz", "web-bundle.json"]

    write_build(tmp_path / "older", 6)
    status, _, stderr = tool("pack", tmp_path / "older", "--key", publisher.key, "--url", "/w6.tar.gz", "--out", out)
    assert status == 1 and "already offers build 7, newer than build 6" in stderr


@pytest.mark.parametrize("args,error", [
    (("--expires", "2001-01-01T00:00:00Z"), "--expires 2001-01-01T00:00:00Z lies in the past"),
    (("--expires", "soon"), "--expires: `soon` is not an RFC 3339 date and time"),
    (("--rollout", "0"), "--rollout 0: give a whole percentage of installations from 1 to 100"),
    (("--rollout", "150"), "--rollout 150: give a whole percentage"),
    (("--colour", "blue"), "unknown option --colour for pack"),
    (("--key",), "--key is given twice"),
    # Not UTF-8 (the manifest is JSON text), and a terminal escape.
    (("--url", "/w\udcff.tar.gz"), "--url /w\ufffd.tar.gz: give a URL of printable UTF-8 text"),
    (("--url", "/w\x1b[31m.tar.gz"), "--url /w\\x1B[31m.tar.gz: give a URL of printable UTF-8 text"),
])
def test_pack_usage_errors(tmp_path, publisher, args, error):
    write_build(tmp_path / "build", 7)
    extra = (*args, publisher.key) if args == ("--key",) else args
    url = () if args[0] == "--url" else ("--url", "/w.tar.gz")
    status, _, stderr = tool("pack", tmp_path / "build", "--key", publisher.key, *url, "--out", tmp_path / "out",
                             *extra)
    assert status == 2 and error in stderr, stderr
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


def test_help_explains_every_option():
    status, stdout, _ = tool("--help")
    assert status == 0
    for command in ("keygen", "pubkey", "pack", "verify", "resign"):
        assert f"  {command} " in stdout
    expected = {
        "keygen": ["--out"],
        "pack": ["--key", "--url", "--out", "--origin", "--expires", "--rollout", "--no-root-check",
                 "resolved against the update origin"],
        "verify": ["--key", "--origin", "--current", "Exit status"],
        "resign": ["--key", "--expires", "--rollout", "--trust", "--out"],
        "pubkey": ["KEYFILE"],
    }
    for command, words in expected.items():
        status, stdout, _ = tool(command, "--help")
        assert status == 0
        for word in words:
            assert word in stdout, (command, word)


# ---- verify -----------------------------------------------------------------


def packed(publisher, tmp_path, build=7, *pack_args):
    src, out = tmp_path / f"src-{build}", tmp_path / f"pub-{build}"
    write_build(src, build)
    tool("pack", src, "--key", publisher.key, "--url", f"/native/web-{build}.tar.gz", "--out", out, *pack_args,
         check=True)
    return out / "web-bundle.json", out / f"web-{build}.tar.gz"


def resigned(publisher, envelope, members):
    """The envelope with its manifest changed and signed again by other means."""
    manifest = json.loads(json.loads(envelope.read_text())["manifest"])
    manifest.update(members)
    text = json.dumps(manifest).encode()
    out = envelope.with_name(f"forged-{len(list(envelope.parent.glob('forged-*')))}.json")
    out.write_text(json.dumps({"manifest": text.decode(),
                               "signature": sign_with_openssl(publisher.key, text, envelope.parent)}))
    return out


def test_verify_refuses_what_shells_refuse(tmp_path, server, publisher):
    envelope, archive = packed(publisher, tmp_path)
    (tmp_path / "other").mkdir()
    other = Publisher(tmp_path / "other", server)
    cases = [
        # (files, options, status, text)
        ((envelope, archive), ("--key", publisher.public_key), 0, "a shell serving build 0 stages build 7"),
        ((envelope, archive), ("--key", publisher.public_key, "--current", "7"), 3,
         "a shell serving build 7 takes nothing: build 7 is not newer"),
        ((envelope, archive), ("--key", other.public_key), 1, "manifest signature does not verify (key ids checked: "),
        ((envelope, archive), ("--key", f"{other.public_key},{publisher.public_key}"), 0, "stages build 7"),
        ((resigned(publisher, envelope, {"expires": "2001-01-01T00:00:00Z"}), archive),
         ("--key", publisher.public_key), 1, "manifest expired at 2001-01-01T00:00:00Z; renew it"),
        ((resigned(publisher, envelope, {"url": "https://cdn.example.net/web-7.tar.gz"}), archive),
         ("--key", publisher.public_key), 1, "archive must be served from the web origin"),
        ((resigned(publisher, envelope, {"minBridge": 2}), archive), ("--key", publisher.public_key), 3,
         "takes nothing: build 7 needs bridge 2 and this app has 1; it waits for an app update"),
        ((resigned(publisher, envelope, {"build": 70}), archive), ("--key", publisher.public_key), 1,
         "bundle content does not match the manifest"),
        ((envelope, envelope), ("--key", publisher.public_key), 1, "archive does not match the signed manifest"),
        ((envelope, archive), ("--key", "not-a-key"), 2, "--key not-a-key: give public keys"),
        ((envelope,), ("--key", publisher.public_key), 2, "verify takes web-bundle.json and the archive"),
    ]
    for files, options, status, text in cases:
        got, stdout, stderr = tool("verify", *options, *files)
        assert (got, text in stdout + stderr) == (status, True), (files, options, stdout, stderr)


def test_verify_compares_with_what_the_origin_publishes(tmp_path, server, publisher):
    publisher.publish(8)  # what the origin serves now
    older, older_archive = packed(publisher, tmp_path, 7)
    status, _, stderr = tool("verify", "--key", publisher.public_key, "--origin", server.origin, older, older_archive)
    assert status == 1 and f"build 7 is older than build 8, which {server.origin} publishes now" in stderr

    (tmp_path / "changed").mkdir()
    write_build(tmp_path / "changed" / "src", 8)
    (tmp_path / "changed" / "src" / "extra.js").write_text("1")
    tool("pack", tmp_path / "changed" / "src", "--key", publisher.key, "--url", "/native/web-8.tar.gz", "--out",
         tmp_path / "changed" / "out", check=True)
    status, _, stderr = tool("verify", "--key", publisher.public_key, "--origin", server.origin,
                             tmp_path / "changed" / "out" / "web-bundle.json",
                             tmp_path / "changed" / "out" / "web-8.tar.gz")
    assert status == 1 and f"{server.origin} already publishes build 8 with another archive" in stderr

    newer, newer_archive = packed(publisher, tmp_path, 9)
    status, stdout, stderr = tool("verify", "--key", publisher.public_key, "--origin", server.origin, newer,
                                  newer_archive, "--current", "8")
    assert status == 0, stderr
    assert "a shell serving build 8 stages build 9 for its next launch" in stdout


def live(server, publisher, *options):
    return tool("verify", "--origin", server.origin + "/", "--key", publisher.public_key, *options)


def test_live_dry_run_fetches_as_a_shell_does(tmp_path, server, publisher):
    publisher.publish(7, pack_args=("--rollout", "25"))
    status, stdout, stderr = live(server, publisher)
    assert status == 0, stderr
    assert f"url: {server.origin}/native/web-7.tar.gz" in stdout
    assert "rollout: 25% of installations" in stdout
    assert "stages build 7 for its next launch when its rollout bucket (0 to 99) is below 25" in stdout
    # The manifest, the archive, then the file list and every object it names.
    paths = server.paths()
    assert paths[:3] == ["/native/web-bundle.json", "/native/web-7.tar.gz", "/native/web-7.files.json"], paths
    objects = {f["sha256"] for f in publisher.objects(7)}
    assert {p.split("/")[-1].split(".")[0] for p in paths[3:]} == objects, paths
    assert f"file list: 3 files; all {len(objects)} objects served and matching" in stdout
    assert live(server, publisher, "--current", "7")[0] == 3

    # A release uploaded without one of its objects is incomplete.
    page = next(f for f in publisher.objects(7) if f["path"] == "index.html")
    name = page["sha256"] + (".br" if page["encoding"] == "br" else "")
    # Other bytes under an object's name are not repaired by uploading only
    # the names the origin lacks: the advice says to overwrite and purge.
    for route, other_bytes in ((Route(404, b"gone"), False), (Route(200, b"not the page"), True)):
        publisher.serve(7)
        server.route(f"/native/objects/{name}", route)
        got, stdout, stderr = live(server, publisher)
        assert got == 1 and "the release is incomplete: 1 of" in stderr, stderr
        assert f"object {name}" in stderr
        assert ("the origin holds other bytes under this name" in stderr) == other_bytes, stderr
        assert ("overwriting the objects named above" in stderr and "purge any CDN" in stderr) == other_bytes, stderr

    def served(route_path, route):
        server.route(route_path, route)
        return live(server, publisher)

    archive = publisher.archive
    cases = [
        ("/native/web-7.tar.gz", Route(200, archive[:-10], content_type="application/gzip"), 1,
         "archive does not match the signed manifest"),
        ("/native/web-7.tar.gz", Route(404, b"gone"), 1, "archive: HTTP status 404"),
        ("/native/web-bundle.json", Route(200, b"<html>", content_type="text/html"), 3,
         "is served as text/html, not JSON: shells take it for a page and take nothing; serve it as application/json"),
        ("/native/web-bundle.json", Route(404, b""), 3, "/native/web-bundle.json is not there (404): shells take nothing"),
        ("/native/web-bundle.json", Route(500, b""), 1, "manifest: HTTP status 500"),
        ("/native/web-bundle.json", Route(200, b"{}", content_type="application/json"), 1,
         "manifest: missing field `manifest`"),
    ]
    for route_path, route, status, text in cases:
        publisher.serve(7)
        got, stdout, stderr = served(route_path, route)
        assert (got, text in stdout + stderr) == (status, True), (route_path, stdout, stderr)

    # An archive whose page is not at its root.
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in (("dist/index.html", b"<div id=root></div>"),
                           ("dist/native-build.json", b'{"build":7,"minBridge":1}')):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    nested = buf.getvalue()
    server.route("/nested.tar.gz", Route(200, nested, content_type="application/gzip"))
    manifest = {"build": 7, "version": "v7", "url": "nested.tar.gz", "sha256": hashlib.sha256(nested).hexdigest(),
                "size": len(nested), "minBridge": 1}
    publisher.serve_signed(manifest)
    got, _, stderr = live(server, publisher)
    assert (got, "bundle has no native-build.json" in stderr) == (1, True), stderr


def test_resign_renews_the_expiry_and_changes_the_rollout_of_the_signed_build_only(tmp_path, server, publisher):
    envelope, archive = packed(publisher, tmp_path, 7, "--expires", "2d")
    before = json.loads(json.loads(envelope.read_text())["manifest"])
    status, stdout, stderr = tool("resign", envelope, "--key", publisher.key, "--expires", "60d", "--rollout", "10")
    assert status == 0, stderr
    after = json.loads(json.loads(envelope.read_text())["manifest"])
    assert after["expires"] > before["expires"] and after["rollout"] == 10
    assert {k: v for k, v in after.items() if k not in ("expires", "rollout")} == \
        {k: v for k, v in before.items() if k != "expires"}
    status, stdout, _ = tool("verify", "--key", publisher.public_key, envelope, archive)
    assert status == 0 and "rollout: 10% of installations" in stdout

    # A manifest altered by someone else is not signed again.
    doc = json.loads(envelope.read_text())
    doc["manifest"] = doc["manifest"].replace('"build":7', '"build":70')
    envelope.write_text(json.dumps(doc))
    status, _, stderr = tool("resign", envelope, "--key", publisher.key)
    assert status == 1 and "manifest signature does not verify under the key of" in stderr
