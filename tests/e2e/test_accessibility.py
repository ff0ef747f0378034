"""What a screen reader finds of the real window over AT-SPI: the window
itself with its title and the web view inside it, so nothing in the shell
turns accessibility off or hides the page's part. (Whether the page's own
controls appear under it is the system GTK's matter: GTK 4.8 has no bridge
for them; see the README.)"""

import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from conftest import WAIT  # noqa: E402


def find_application(name_part, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and name_part in (app.get_name() or ""):
                return app
        assert time.monotonic() < deadline, "the application never appeared on the accessibility bus"
        time.sleep(0.5)


def walk(node, depth=0, limit=12):
    yield node, depth
    if depth >= limit:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child, depth + 1, limit)


def test_the_window_and_its_web_view_are_there_for_screen_readers(launch):
    # The accessibility bus on, as on a desktop (run.sh turns it off for the other files).
    shell = launch(startPage="desktop.html", env={"NO_AT_BRIDGE": None, "GTK_A11Y": None})
    shell.report("start")
    app = find_application(shell.app_id)
    deadline = time.monotonic() + WAIT
    while True:
        nodes = [(n.get_role_name(), n.get_name(), n.get_state_set().contains(Atspi.StateType.VISIBLE))
                 for n, _ in walk(app)]
        frames = [n for n in nodes if n[0] == "frame" and n[1] == "ORNIX Chat"]
        if frames and len(nodes) > 2:
            break
        assert time.monotonic() < deadline, f"no window for screen readers: {nodes}"
        time.sleep(0.5)
    # Nothing under the window is hidden from assistive technology.
    assert all(visible for role, _, visible in nodes if role != "application"), nodes
