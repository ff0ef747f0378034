"""The bootstrap script in the real window: log forwarding with its
de-duplication and cut, backend service links sent to the web deployment,
request logging and the render signal."""

import time

from conftest import Route

GIF = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")


def test_log_forwarding_and_service_links(launch, server):
    server.route("/v1/files/1", Route(200, '{"ok":true}', content_type="application/json"))
    server.route("/v1/file-assets/prop/pic.gif", Route(200, GIF, content_type="image/gif"))
    server.route("/v1/file-assets/attr/pic.gif", Route(200, GIF, content_type="image/gif"))
    cached = {"Cache-Control": "public, max-age=3600"}
    server.route("/v1/file-assets/cached/a.bin", Route(200, b"a", headers=cached, content_type="application/octet-stream"))
    server.route("/v1/plain/b.bin", Route(200, b"b", headers=cached, content_type="application/octet-stream"))

    def slow(_request):
        time.sleep(1)
        return Route(200, b"late")

    server.route("/v1/slow", slow)
    shell = launch(startPage="page_log.html", webOrigin=server.origin)
    done = shell.report("done")
    assert done["images"] == ["load", "load", "error", "error"]
    resources = [l.split("[WARN] ", 1)[1] for l in shell.matching(r"\[webview\]\[WARN\] \[resource\] ")]
    assert sorted(resources) == sorted([
        f"[resource] img {server.origin}/v1/file-assets/\u2026",
        "[resource] img /not-an-image.png",  # the page's own origin is left out
    ])

    noise = [l.split("[webview][WARN] ", 1)[1] for l in shell.matching(r"\[webview\]\[WARN\] \[console\] repeated noise")]
    assert noise == ["[console] repeated noise"] * 3 + ["[console] repeated noise (x100)", "[console] repeated noise (x200)"]

    long_line = shell.wait_for(r"\[webview\]\[ERROR\] \[console\] LLL")
    message = long_line.split("[webview][ERROR] ", 1)[1]
    assert message == ("[console] " + "L" * 5000)[:4000]

    paths = server.paths()
    assert "/v1/files/1?page=2" in paths
    assert not any(p.startswith("/api/") for p in paths)
    assert "/v1/file-assets/prop/pic.gif?sig=a" in paths
    assert "/v1/file-assets/attr/pic.gif?sig=b" in paths
    # File assets skip the cache; other responses with a max-age are reused.
    assert paths.count("/v1/file-assets/cached/a.bin?sig=c") == 2
    assert paths.count("/v1/plain/b.bin") == 1

    net = [l.split("[WARN] ", 1)[1] for l in shell.matching(r"\[webview\]\[WARN\] \[net\] ")]
    assert f"[net] GET {server.origin}/v1/missing -> 404" in net
    assert net.count(f"[net] GET {server.origin}/v1/missing -> 404") == 1
    assert not any("/v1/slow" in l for l in net)
    assert not any("secret" in l or "token123" in l for l in shell.lines)

    boot = shell.wait_for(r"\[webview\]\[INFO\] \[boot\] ")
    assert boot.endswith("[boot] ornix://localhost/page_log.html secureContext=true shell=1.0.0")
    # No element with id "root": the page never reports a render.
    assert not shell.matching(r"page rendered at")


def test_render_signal_waits_for_an_element_in_root(launch):
    shell = launch(startPage="page_root.html")
    shell.report("text")
    assert not shell.matching(r"page rendered at")
    shell.report("done")
    rendered = shell.matching(r"\[INFO\] page rendered at ")
    assert len(rendered) == 1, rendered
    assert rendered[0].endswith("page rendered at /page_root.html")
