"""The shell's spine in the real window: start-up, the command bridge with its
access rules, and the window's navigation rules."""

import json
import re
import time

from conftest import Route

FOREIGN_PAGE = """<!doctype html><script>
(async () => {
  const names = ['native_log', 'native_take_open_urls', 'native_web_ready', 'native_nope',
                 'plugin:opener|open_url', 'plugin:log|log', 'plugin:deep-link|get_current'];
  const out = {};
  for (const name of names) {
    try {
      const r = await fetch('ipc://localhost/' + encodeURIComponent(name),
                            {method: 'POST', body: JSON.stringify({level: 'error', message: 'from outside',
                                                                  href: '/', url: 'https://example.com/'})});
      out[name] = {status: r.status, body: await r.json()};
    } catch (e) {
      out[name] = {error: String(e)};
    }
  }
  parent.postMessage({acl: out}, '*');
})();
</script>"""


def test_start_line_and_log_file(launch, home):
    shell = launch()
    shell.report("index")
    line = shell.wait_for(r"\[ornix_chat_lib\]\[INFO\] ORNIX ")
    assert re.search(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[ornix_chat_lib\]\[INFO\] "
                     r"ORNIX linux 1\.0\.0 \(test\) web bundle (\d+ \(embedded\)|unknown)$", line), line
    # Standard output is written just before the file; give the file a moment.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        log = home.log_file(shell.app_id).read_text()
        if "[webview][INFO] [test] index=" in log:
            break
        time.sleep(0.05)
    assert "ORNIX linux 1.0.0 (test)" in log
    assert "[webview][INFO] [test] index=" in log


def test_bridge_answers_app_pages_and_refuses_everything_else(launch, server):
    server.route("/foreign.html", Route(200, FOREIGN_PAGE, content_type="text/html"))
    shell = launch(startPage="bridge.html", webOrigin=server.origin)

    native = shell.report("native")
    assert native["platform"] == "linux"
    assert native["bridgeVersion"] == 1
    assert native["webOrigin"] == server.origin
    assert native["updateOrigin"] == server.origin
    assert native["appId"] == shell.app_id
    assert native["capabilities"][:7] == ["openExternal", "downloads", "nativeLog", "webBundleUpdates",
                                          "deepLinks", "systemAudio", "print"]
    assert native["verboseLogging"] is False

    r = shell.report("bridge")
    assert r["take"] == {"ok": []}
    assert r["peak"] == {"ok": 0}
    assert r["unknown"] == {"err": "Command native_nope not found"}
    assert r["caseDiffers"] == {"err": "Command Native_Log not found"}
    for key, arg in (("badType", "level"), ("missing", "message"), ("revealNegative", "id"),
                     ("revealFraction", "id")):
        assert "err" in r[key] and f"`{arg}`" in r[key]["err"], (key, r[key])
    assert r["extra"] == {"ok": None}
    assert r["revealUnknown"] == {"err": "unknown download"}
    assert r["openFile"] == {"err": "refusing to open file URLs"}
    assert r["openerFile"]["err"].startswith("Not allowed to open url")
    assert r["logPlugin"] == {"err": "Command plugin:log|log not allowed by ACL"}
    assert r["deepLinkPlugin"] == {"err": "Command plugin:deep-link|get_current not allowed by ACL"}
    assert r["stillAnswers"] == {"ok": []}
    refused = {"status": 400, "body": "could not read the command body: commands are taken only from the page's "
                                      "bridge (window.__ORNIX_IPC__.invoke)"}
    for key, answer in r["raw"].items():
        assert answer == refused, (key, answer)
    assert sorted(r["raw"]) == ["blob", "doubleSlash", "formAsText", "formFile", "frame", "malformed", "request",
                                "text", "worker"]
    assert not shell.matching(r" ran$")
    # Names match exactly: only the one separator slash is not part of them.
    assert r["slashName"] == {"err": "Command /native_take_open_urls not found"}
    assert r["loneSurrogate"] == {"ok": None}
    assert shell.matching("\\[webview\\]\\[WARN\\] cut in a pair \ufffd$")

    foreign = shell.report("foreign")
    for name, answer in foreign.items():
        assert answer == {"status": 400, "body": f"Command {name} not allowed by ACL"}, (name, answer)
    assert not shell.matching(r"from outside")
    assert shell.alive()


def test_mailto_goes_to_the_system_and_external_loads_return_to_the_app(launch, home, server):
    home.register_url_handler()
    server.route("/away", Route(302, b"", headers={"Location": "/landing"}))
    server.route("/landing", Route(200, "<p>outside</p>", content_type="text/html"))
    shell = launch(startPage="navigate.html", webOrigin=server.origin)

    first = shell.report("load1")
    assert first == "ornix://localhost/navigate.html"
    assert shell.report("stayed") == first
    home.wait_opened(lambda u: u.startswith("mailto:someone@example.com"))
    # The redirect ends outside the app: the browser gets it, the window goes back.
    assert shell.report("load2") == first
    home.wait_opened(lambda u: u == server.origin + "/landing")
    assert shell.matching(r"\[ornix_chat_lib::shell\]\[INFO\] opening externally: mailto:\u2026$")
    assert not any("someone@example.com" in line for line in shell.lines)
