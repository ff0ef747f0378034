"""The real window's main journeys on Wayland, under GNOME's compositor
(mutter) started headless by the test, beside the same journeys on the bare
X server of the other files: start and render (read from the window's own
drawing), the command bridge and what Wayland cannot know, the desktop's
colour scheme, a deep link to the running instance, a notification shown
and clicked, printing, the maximised state kept for the next start, an
update staged and confirmed, and the compositor going away."""

import json
import re
import time

import pytest

from conftest import WAIT
from desktops import SettingsPortal, Steps, WaylandCompositor, pdf_page, snapshot_colours
from publishing import TOOL, Publisher
from test_deep_link import second_launch
from test_notifications import NotificationServer, control, recorded_calls


@pytest.fixture
def wayland():
    # Larger than the window, so that the compositor leaves its size alone.
    compositor = WaylandCompositor(size="1600x1000")
    compositor.start()
    yield compositor
    compositor.close()


def on_wayland(launch, wayland, tmp_path, **config):
    env = dict(wayland.env(), ORNIX_TEST_SNAPSHOT=str(tmp_path / f"snapshot-{time.monotonic_ns()}.png"))
    env.update(config.pop("env", {}))
    shell = launch(env=env, **config)
    shell.snapshot = env["ORNIX_TEST_SNAPSHOT"]
    return shell


def test_the_window_starts_draws_and_answers_truthfully(launch, wayland, server, tmp_path):
    steps = Steps(server)
    portal = SettingsPortal(scheme=1)  # the desktop prefers dark
    portal.start()
    try:
        shell = on_wayland(launch, wayland, tmp_path, startPage="desktop.html", webOrigin=server.origin)
        start = shell.report("start")
        shell.wait_for(r"\[framework::render\]\[INFO\] rendering: software path \(no hardware render node\)")
        # The command bridge works; what Wayland keeps from applications is
        # said to be unknown, never made up.
        assert start["position"] == {"err": "window positions are not known on this display"}
        assert start["cursor"] == {"err": "the pointer position is not known on this display"}
        assert start["primary"] == {"ok": None}
        assert start["monitors"] == {"ok": 1}
        assert start["size"]["ok"]["inner"]["width"] == 1280
        assert start["theme"] == {"ok": "dark"} and start["dark"] is True

        # Drawn, in the desktop's dark colours: the page's dark background
        # (#123) is what most of the window shows.
        colours, _ = snapshot_colours(shell, shell.snapshot)
        assert colours.most_common(1)[0][0] == bytes([0x11, 0x22, 0x33])

        portal.command("set", 2)
        assert shell.report("theme1")["payload"] == {"theme": "light"}
        assert shell.report("media1") is False
        steps.do("window")
        assert shell.report("window1")["position"]["err"] == "window positions are not known on this display"
        assert shell.alive()
    finally:
        portal.stop()


def test_a_deep_link_reaches_the_running_instance(launch, wayland, tmp_path):
    shell = on_wayland(launch, wayland, tmp_path, startPage="deeplink.html")
    assert shell.report("load") == {"ok": []}
    link = f"{shell.app_id}://auth/callback?code=c1&state=s1"
    second_launch(lambda **kw: launch(env=wayland.env(), **kw), shell, link)
    assert shell.report("signal1") == {"ok": [link]}


def test_a_notification_is_shown_and_its_click_reaches_the_page(launch, wayland, server, tmp_path):
    steps = Steps(server)
    notifications = NotificationServer()
    notifications.start()
    try:
        shell = on_wayland(launch, wayland, tmp_path, startPage="desktop.html", webOrigin=server.origin)
        assert "notifications" in shell.report("start")["capabilities"]
        steps.do("notify")
        assert shell.report("notify1") == {"ok": None}
        shown = recorded_calls()[-1]
        assert shown["summary"] == "Answer ready"
        control("Click", shown["id"], "default")
        assert shell.report("opened1") == {"ok": [{"url": "https://chat.example/c/9", "notificationId": "n1"}]}
    finally:
        notifications.stop()


def test_printing_and_the_maximised_window_kept_for_the_next_start(launch, wayland, home, server, tmp_path):
    steps = Steps(server)
    prints = tmp_path / "prints"
    prints.mkdir()
    app_id = "com.ornix.twlkeep"
    kept = home.data / app_id / "window-state.json"
    shell = on_wayland(launch, wayland, tmp_path, startPage="desktop.html", webOrigin=server.origin, appId=app_id,
                       env={"ORNIX_TEST_PRINT_DIR": str(prints)})
    assert shell.report("start")["state"]["ok"]["maximized"] is False
    steps.do("print")
    assert pdf_page(prints / "print-1.pdf") == (595, 842)

    steps.do("maximize")
    assert shell.report("maximize1") == {"ok": None}
    deadline = time.monotonic() + WAIT
    while not (kept.exists() and json.loads(kept.read_text())["maximized"]):
        assert time.monotonic() < deadline, "the maximised state was never kept"
        time.sleep(0.2)
    shell.stop()

    shell = on_wayland(launch, wayland, tmp_path, startPage="desktop.html", webOrigin=server.origin, appId=app_id)
    assert shell.report("start")["state"]["ok"]["maximized"] is True


def test_an_update_is_staged_and_confirmed(launch, wayland, home, server, tmp_path):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built")
    publisher = Publisher(tmp_path, server)
    publisher.publish(2)
    app_id = "com.ornix.twlupdate"
    config = dict(appId=app_id, startPage="bundle.html", webOrigin=server.origin, publicKey=publisher.public_key)
    first = on_wayland(launch, wayland, tmp_path, **config)
    first.wait_for(r"\[ornix_chat_lib::web_bundle\]\[INFO\] web bundle 2 staged for the next launch$")
    first.stop()
    second = on_wayland(launch, wayland, tmp_path, **config)
    assert second.report("served") == {"build": 2, "webBuild": "2 (update)"}
    second.wait_for(r"\[INFO\] web bundle 2 confirmed$")


def test_a_compositor_that_goes_away_is_logged(launch, wayland, home, tmp_path):
    shell = on_wayland(launch, wayland, tmp_path, startPage="desktop.html")
    shell.report("start")
    wayland.kill()
    # No toolkit window outlives its display: the shell says why it ends.
    shell.proc.wait(WAIT)
    shell._reader.join(WAIT)
    assert shell.proc.returncode != 0
    line = r"\[framework::toolkit\]\[WARN\] Gdk: Error reading events from display: "
    assert any(re.search(line, text) for text in shell.lines), shell.lines[-5:]
    assert any(re.search(line, text) for text in home.log_file(shell.app_id).read_text().splitlines())
