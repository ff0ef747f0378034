"""Deep links in the real application: a second launch with URLs hands them to
the running instance over the session bus, which filters, queues and signals
them to the page; the URLs of the first launch wait for the page."""

import re

from conftest import unique_app_id


def second_launch(launch, first, *urls):
    """Starts the application again with URLs; it hands them over and ends."""
    other = launch(args=list(urls), appId=first.app_id)
    assert other.proc.wait(20) == 0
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
