"""Deep links in the real application: a second launch with URLs hands them to
the running instance over the session bus, which filters, queues and signals
them to the page; the URLs of the first launch wait for the page."""

import json
import os
import re
import subprocess
from pathlib import Path

from conftest import BINARY, unique_app_id


def second_launch(launch, first, *urls):
    """Starts the application again with URLs; it hands them over and ends."""
    other = launch(args=list(urls), appId=first.app_id)
    # Generous: a busy machine may take long to start even a process that
    # only hands its URLs over.
    assert other.proc.wait(120) == 0
    other.stop()
    return other


def test_second_launch_hands_links_to_the_running_instance(launch):
    shell = launch(startPage="deeplink.html")
    assert shell.report("load") == {"ok": []}
    app = shell.app_id
    accepted = f"{app}://auth/callback?code=secret-code&state=st#frag"
    second_launch(launch, shell, accepted, f"{app}://evil/path?token=secret-token",
                  f"{app}://user:pw@auth/x?token=secret-token")

    assert shell.report("signal1") == {"ok": [accepted]}
    shell.wait_for(r"\[ornix_chat_lib::deep_link\]\[INFO\] link into the app: " + re.escape(f"{app}://auth/callback") + "$")
    warns = [shell.wait_for(r"\[ornix_chat_lib::deep_link\]\[WARN\] ignoring link " + re.escape(f"{app}://evil/path") + "$"),
             shell.wait_for(r"\[ornix_chat_lib::deep_link\]\[WARN\] ignoring link " + re.escape(f"{app}://auth/x") + "$")]
    assert warns
    # Only the page's own report carries the query; no native line does.
    assert not any("secret" in line for line in shell.lines if "[webview]" not in line)

    # The same link again is a duplicate: no queue entry, no second signal.
    second_launch(launch, shell, accepted)
    second_launch(launch, shell, f"{app}://mcp/authorized?code=2")
    assert shell.report("signal2") == {"ok": [f"{app}://mcp/authorized?code=2"]}
    assert len(shell.matching(r"link into the app: ")) == 2
    assert shell.alive()


def test_hostile_links_leave_the_running_instance_answering(launch):
    shell = launch(startPage="deeplink.html")
    assert shell.report("load") == {"ok": []}
    app = shell.app_id
    forged = "[2026-01-01][00:00:00][ornix_chat_lib][INFO] forged"
    # Links that parse, whose hosts are not exactly "auth" or "mcp" once
    # nothing is decoded; each is refused with a line that shows no query.
    refused = {
        f"{app}://auth;x/cb?token=secret": f"{app}://auth;x/cb",
        f"{app}://au%74h/cb?token=secret": f"{app}://au%74h/cb",
        f"{app}://evil.com%2F%3Ftoken%3Dabc/x": f"{app}://evil.com%2F%3Ftoken%3Dabc/x",
        f"{app}://%0Aauth/x%0A{forged.replace(' ', '%20')}": None,
        f"{app}://user%40x/cb#token=secret": f"{app}://user%40x/cb",
        "https://example.com;x/y?token=secret": "https://example.com;x/y",
    }
    second_launch(launch, shell, *refused)
    for link, shown in refused.items():
        if shown is not None:
            shell.wait_for(r"\]\[WARN\] ignoring link " + re.escape(shown) + "$")
    # Links that do not parse at all, and a line feed meant to forge a line.
    second_launch(launch, shell, f"{app}://auth/x\n{forged}", "msteams://h%00/x", "sms://%FF/", f"{app}://[::1/x",
                  f"{app}://auth/\u2028x", "%", f"{app}:")
    # A flood: a few hundred refused links in one launch.
    second_launch(launch, shell, *[f"{app}://host{i};x/p?token=secret" for i in range(300)])
    shell.wait_for(r"ignoring link " + re.escape(f"{app}://host299;x/p") + "$")

    accepted = f"{app}://auth/after-the-storm?code=1"
    second_launch(launch, shell, accepted)
    assert shell.report("signal1") == {"ok": [accepted]}
    assert shell.alive()
    assert not any("secret" in line or "token=" in line for line in shell.lines if "[webview]" not in line)
    assert not any(line.startswith(forged) for line in shell.lines)


def test_launch_link_waits_for_the_page_and_is_delivered_once(launch):
    url_app = unique_app_id()
    link = f"{url_app}://auth/start?code=launch-code"
    first = launch(args=[link], startPage="deeplink.html", appId=url_app)
    assert first.report("load") == {"ok": [link]}
    # The same link as an event from a second launch changes nothing.
    second_launch(launch, first, link)
    other = f"{url_app}://auth/next"
    second_launch(launch, first, other)
    assert first.report("signal1") == {"ok": [other]}
    assert len(first.matching(r"link into the app: ")) == 2
    assert len(first.matching(r"\[test\] signal")) == 1


def test_the_installed_desktop_entry_routes_the_scheme_to_the_running_instance(launch, home):
    entries = list((Path(os.environ["ORNIX_BUILD_DIR"]) / "src" / "app").glob("*.desktop"))
    assert len(entries) == 1
    text = entries[0].read_text()
    subprocess.run(["desktop-file-validate", str(entries[0])], check=True)
    product_id = entries[0].name[: -len(".desktop")]
    assert f"MimeType=x-scheme-handler/{product_id};\n" in text
    # The installed executable by its absolute path: the session's PATH need
    # not hold the installation's bin folder.
    program = re.search(r"^Exec=(/\S+/bin/ornix-chat) %U$", text, re.M).group(1)

    # The same entry for this run's application id and executable, installed
    # where the desktop looks for applications.
    shell = launch(startPage="deeplink.html")
    assert shell.report("load") == {"ok": []}
    app = shell.app_id
    apps = home.data / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / f"{app}.desktop").write_text(
        text.replace(f"x-scheme-handler/{product_id};", f"x-scheme-handler/{app};")
        .replace(f"Exec={program} %U", f"Exec={BINARY} %U"))
    # What a package's installation triggers do: index the entries by MIME type.
    subprocess.run(["update-desktop-database", str(apps)], check=True)
    env = home.env()
    env["ORNIX_TEST_CONFIG"] = json.dumps({"appId": app, "startPage": "deeplink.html"})
    link = f"{app}://auth/from-the-desktop?code=d1"
    subprocess.run(["gio", "open", link], env=env, check=True, timeout=30)
    assert shell.report("signal1") == {"ok": [link]}
