"""Links in the real window: what leaves the app goes to the system's
handler (a recorder registered in a private XDG configuration), what stays
changes the path in place, and what the page handled itself is left alone."""

import subprocess

from conftest import Route

FRAME = """<!doctype html><html><body style="margin:0;height:100vh"><script>
parent.postMessage({ready: true}, '*');
document.addEventListener('click', () => {
  const opened = window.open('https://example.com/from-frame?q=1');
  parent.postMessage({clicked: {noWindow: opened === null}}, '*');
});
</script></body></html>"""


def test_links_leave_or_stay_as_a_browser_would(launch, home, server):
    home.register_url_handler()
    shell = launch(startPage="page_links.html", webOrigin=server.origin)
    r = shell.report("links")

    start = "ornix://localhost/page_links.html"
    assert r["start"] == start
    # "#top" was left to the web view, which only moved to the fragment.
    assert r["afterExternal"] == {"href": start + "#top", "marker": "first document"}
    assert r["blank"] == {
        "href": "ornix://localhost/other/path?tab=2#part",
        "pops": ["/other/path?tab=2#part"],
        "marker": "first document",
    }
    assert r["stubBefore"] == {"closed": False, "href": "about:blank", "opener": None}
    assert r["stubAfter"] == {"closed": True, "href": "https://example.com/later"}
    assert r["unparsable"] is None

    home.wait_opened(lambda u: u == "https://example.com/later")
    opened = home.opened_urls()
    assert sorted(opened) == sorted([
        "https://example.com/elsewhere?q=1",
        "mailto:someone@example.com",
        f"{server.origin}/v1/billing/portal?from=app",
        "https://example.com/later",
    ]), opened
    assert shell.alive()
    # The service page was opened in the browser, never fetched by the window.
    assert not any("/v1/billing" in p or "/v1/middle" in p for p in server.paths())


def test_window_open_in_a_subframe_goes_to_the_browser(launch, home, server):
    home.register_url_handler()
    server.route("/frame.html", Route(200, FRAME, content_type="text/html"))
    shell = launch(startPage="page_frame_open.html", webOrigin=server.origin)
    assert shell.report("ready") is True
    # A real click, so the engine lets the frame open a window at all.
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(shell.proc.pid)],
                           capture_output=True, text=True, timeout=120, check=True)
    window = found.stdout.split()[0]
    subprocess.run(["xdotool", "mousemove", "--window", window, "400", "300", "click", "1"], check=True, timeout=60)
    assert shell.report("clicked") == {"noWindow": True}
    home.wait_opened(lambda u: u == "https://example.com/from-frame?q=1")
    assert shell.alive()
