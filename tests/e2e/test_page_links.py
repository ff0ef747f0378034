"""Links in the real window: what leaves the app goes to the system's
handler (a recorder registered in a private XDG configuration), what stays
changes the path in place, and what the page handled itself is left alone."""

from conftest import Route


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
