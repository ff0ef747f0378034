"""What the desktop tells the window and what the person chose, in the real
window: the colour scheme from the desktop's settings portal (a stand-in on
the test's session bus) reaches the page's prefers-color-scheme and the
theme commands; print settings and the window's size stick across
launches; a notification server that starts late is offered to the page."""

import json
import os
import subprocess
import time

import dbus
import dbus.bus
import pytest

from conftest import WAIT
from desktops import SettingsPortal, Steps, close_x_window, pdf_page, settings_portal  # noqa: F401 (fixture)
from test_notifications import NotificationServer
from test_rendering import main_window, window_colours

NAME = "org.freedesktop.Notifications"
A4 = (595, 842)
A5_LANDSCAPE = (595, 420)


def test_the_page_follows_the_desktops_colour_scheme(launch, settings_portal, server):
    Steps(server)
    settings_portal.start()  # prefers dark
    shell = launch(startPage="desktop.html", webOrigin=server.origin)
    start = shell.report("start")
    # The first document opens dark: its load waited for the portal's answer.
    assert start["dark"] is True
    assert start["theme"] == {"ok": "dark"}
    shell.wait_for(r"\[framework::theme\]\[INFO\] colour scheme: the desktop's settings portal says dark$")

    settings_portal.command("set", 2)  # prefers light
    # The engine's media query changes on its own schedule, near the event.
    assert shell.report("theme1")["payload"] == {"theme": "light"}
    assert shell.report("media1") is False

    # Only the portal's owner is heard; a forged signal changes nothing, and
    # the next real change is the next event.
    settings_portal.command("forge", 1)
    settings_portal.command("raw", "<'dark'>")  # no documented value: no preference, GTK's own (light)
    settings_portal.command("set", 1)
    assert shell.report("theme2")["payload"] == {"theme": "dark"}
    assert shell.report("media2") is True

    # The portal goes away: GTK's own setting (light under a bare X server).
    settings_portal.stop()
    assert shell.report("theme3")["payload"] == {"theme": "light"}
    assert shell.report("media3") is False
    shell.wait_for(r"colour scheme: no settings portal answers; following GTK's own setting$")
    assert not shell.matching(r"\[test\] theme4=")
    assert shell.alive()


def wait_for_background(window, rgb, timeout=WAIT):
    """Waits until the window's commonest colour is `rgb` (hex)."""
    deadline = time.monotonic() + timeout
    seen = "nothing readable"
    while True:
        colours = window_colours(window)
        if colours:
            seen = colours.most_common(1)[0][0][::-1].hex()  # the X server's 32-bit pixels are BGRx
            if seen == rgb:
                return
        if time.monotonic() > deadline:
            raise AssertionError(f"the window's background stayed {seen}, expected {rgb}")
        time.sleep(0.5)


def test_where_the_page_paints_nothing_the_window_shows_the_desktops_colours(launch, settings_portal):
    # As before the page's first frame: a dark desktop never sees a white window.
    settings_portal.start()  # prefers dark
    shell = launch(startPage="unpainted.html")
    assert shell.report("start") is True
    window = main_window(shell.proc.pid)
    wait_for_background(window, "15181e")
    settings_portal.command("set", 2)  # prefers light
    wait_for_background(window, "ffffff")


def test_a_flood_of_colour_scheme_changes_ends_in_the_newest(launch, settings_portal, server):
    steps = Steps(server)
    settings_portal.start()  # prefers dark
    shell = launch(startPage="desktop.html", webOrigin=server.origin)
    assert shell.report("start")["dark"] is True
    # Whoever owns the portal's name sends a thousand changes at once: the
    # window is restyled and the page told a few times, not a thousand.
    settings_portal.command("flood", "1000 2")
    # The flood alternates, so the page may hear a light between two darks:
    # it has ended when the window is light, the page's newest event says so,
    # and nothing changed while the window was asked again.
    deadline = time.monotonic() + WAIT
    asked, settled, events = 0, 0, []
    while settled < 2:
        assert time.monotonic() < deadline, f"the flood never ended light: {events[-3:]}"
        before = shell.matching(r"\[test\] theme\d+=")
        asked += 1
        steps.do("window")
        light = shell.report(f"window{asked}")["theme"] == {"ok": "light"}
        events = shell.matching(r"\[test\] theme\d+=")
        last_light = bool(events) and json.loads(events[-1].split("=", 1)[1])["payload"] == {"theme": "light"}
        settled = settled + 1 if light and last_light and events == before else 0
        time.sleep(0.2)
    assert len(events) <= 20
    assert shell.alive()


@pytest.mark.parametrize("scheme,version,dark", [(1, 1, True), (0, 2, False)])
def test_old_portals_and_no_preference(launch, server, scheme, version, dark):
    Steps(server)
    portal = SettingsPortal(scheme=scheme, version=version)
    portal.start()
    try:
        shell = launch(startPage="desktop.html", webOrigin=server.origin)
        start = shell.report("start")
        assert start["dark"] is dark
        assert start["theme"] == {"ok": "dark" if dark else "light"}
    finally:
        portal.stop()


def test_print_settings_are_the_next_prints_defaults_also_after_a_restart(launch, home, server, tmp_path):
    steps = Steps(server)
    kept = home.data / "com.ornix.tprint" / "print-settings.json"

    def print_dir(name):
        folder = tmp_path / name
        folder.mkdir()
        return folder

    choice = {"printer": "Print to File", "paper": {"name": "iso_a5", "widthMm": 148, "heightMm": 210},
              "orientation": "landscape"}
    prints = print_dir("first")
    # The first print: the person picks A5, landscape.
    shell = launch(startPage="desktop.html", webOrigin=server.origin, appId="com.ornix.tprint",
                   env={"ORNIX_TEST_PRINT_DIR": str(prints), "ORNIX_TEST_PRINT_CHOICE": json.dumps(choice)})
    shell.report("start")
    steps.do("print")
    assert pdf_page(prints / "print-1.pdf") == A5_LANDSCAPE
    # The next print of the same run starts from that choice.
    steps.do("print")
    assert pdf_page(prints / "print-2.pdf") == A5_LANDSCAPE
    deadline = time.monotonic() + WAIT
    while not kept.exists():
        assert time.monotonic() < deadline, "the print settings were never kept"
        time.sleep(0.1)
    assert json.loads(kept.read_text())["orientation"] == "landscape"
    shell.stop()

    # After a restart too.
    prints = print_dir("restarted")
    shell = launch(startPage="desktop.html", webOrigin=server.origin, appId="com.ornix.tprint",
                   env={"ORNIX_TEST_PRINT_DIR": str(prints)})
    shell.report("start")
    steps.do("print")
    assert pdf_page(prints / "print-1.pdf") == A5_LANDSCAPE
    shell.stop()

    # A kept file that is no record is ignored, left as it is (also after a
    # print), and the print starts from the system's defaults.
    kept.unlink()
    os.mkfifo(kept)
    prints = print_dir("hostile")
    shell = launch(startPage="desktop.html", webOrigin=server.origin, appId="com.ornix.tprint",
                   env={"ORNIX_TEST_PRINT_DIR": str(prints)})
    shell.report("start")
    steps.do("print")
    assert pdf_page(prints / "print-1.pdf") == A4
    shell.wait_for(r"\[ornix_chat_lib::shell\]\[WARN\] ignoring print-settings.json: it is not a regular file; "
                   r"it is left as it is$")
    assert kept.is_fifo()


def window_of(shell):
    out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(shell.proc.pid)],
                         capture_output=True, text=True, timeout=60, check=True).stdout.split()
    return out[0]


def window_size(window):
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                              timeout=30, check=True).stdout
    values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
    return int(values["WIDTH"]), int(values["HEIGHT"])


def test_the_window_opens_as_large_as_it_was_left(launch, home, server):
    Steps(server)
    kept = home.data / "com.ornix.tsize" / "window-state.json"
    shell = launch(startPage="desktop.html", webOrigin=server.origin, appId="com.ornix.tsize")
    shell.report("start")
    window = window_of(shell)
    first = window_size(window)
    # The person makes the window smaller.
    subprocess.run(["xdotool", "windowsize", "--sync", window, str(first[0] - 300), str(first[1] - 200)],
                   check=True, timeout=60)
    wanted = (first[0] - 300, first[1] - 200)
    deadline = time.monotonic() + WAIT
    while True:
        state = json.loads(kept.read_text()) if kept.exists() else None
        if state and (state["width"], state["height"]) != (1280, 840):
            break
        assert time.monotonic() < deadline, f"the window's size was never kept: {state}"
        time.sleep(0.2)
    shell.stop()  # killed as a session ends: what was kept is what counts

    shell = launch(startPage="desktop.html", webOrigin=server.origin, appId="com.ornix.tsize")
    shell.report("start")
    assert window_size(window_of(shell)) == wanted
    shell.stop()

    # Resized and closed at once, before the size settled: the size it was
    # closed at is kept, although the process ends right after the close.
    shell = launch(startPage="desktop.html", webOrigin=server.origin, appId="com.ornix.tsize")
    shell.report("start")
    window = window_of(shell)
    closed_at = (wanted[0] + 100, wanted[1] + 50)
    subprocess.run(["xdotool", "windowsize", "--sync", window, str(closed_at[0]), str(closed_at[1])],
                   check=True, timeout=60)
    close_x_window(window)
    assert shell.proc.wait(WAIT) == 0
    state = json.loads(kept.read_text())
    assert (state["width"], state["height"]) == closed_at

    # A record with sizes no window has is ignored and left as it is.
    kept.write_text('{"width": 99999, "height": 700, "maximized": false}')
    shell = launch(startPage="desktop.html", webOrigin=server.origin, appId="com.ornix.tsize")
    shell.report("start")
    assert window_size(window_of(shell)) == first
    shell.wait_for(r"ignoring window-state.json: \"width\" is not a whole number from 1 to 32768; it is left as it is$")
    assert json.loads(kept.read_text())["width"] == 99999


def test_a_notification_server_that_starts_late_is_offered_to_the_page(launch, server):
    steps = Steps(server)
    late = NotificationServer()
    try:
        shell = launch(startPage="desktop.html", webOrigin=server.origin)
        assert "notifications" not in shell.report("start")["capabilities"]
        steps.do("permission")
        assert shell.report("permission1") == {"ok": "denied"}

        late.start()
        assert shell.report("caps1")[-1] == "notifications"
        steps.do("permission")
        assert shell.report("permission2") == {"ok": "granted"}
        steps.do("notify")
        assert shell.report("notify1") == {"ok": None}

        # A reload is described with the server there from the start.
        late.stop()
        assert "notifications" not in shell.report("caps2")
        late.start()
        assert "notifications" in shell.report("caps3")

        # A server that comes and goes many times (a crashing one, restarted
        # by the session): the page ends up told what is there now.
        late.stop()
        flapping = dbus.SessionBus(private=True)
        for _ in range(50):
            assert flapping.request_name(NAME) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
            flapping.release_name(NAME)
        flapping.close()
        late.start()
        deadline = time.monotonic() + WAIT
        while True:
            caps = shell.matching(r"\[test\] caps\d+=")
            if "notifications" in json.loads(caps[-1].split("=", 1)[1]):
                break
            assert time.monotonic() < deadline, f"the server is there, the page was not told: {caps[-1]}"
            time.sleep(0.2)
        # ... and was told a few times, not a hundred (each telling swaps the
        # page's start script and sends an event).
        assert len(caps) <= 20
        steps.do("permission")
        assert shell.report("permission3") == {"ok": "granted"}
        steps.do("notify")
        assert shell.report("notify2") == {"ok": None}
        assert shell.alive()
    finally:
        late.stop()
