"""Notifications in the real window on a private session bus: a notification
server that records what it is asked shows the page's notifications, and its
click comes back to the page as an event and a queue entry; also when the
server starts after the shell and when it restarts between show and click."""

import json
import time
from pathlib import Path

import dbus
import pytest

from desktops import ReadyService

SERVER = Path(__file__).resolve().parents[2] / "src" / "adapters" / "testing" / "notification_server.py"


def control(method, *args):
    """Calls the test server's control object on the session bus."""
    bus = dbus.SessionBus()
    obj = bus.get_object("org.freedesktop.Notifications", "/test")
    return obj.get_dbus_method(method, "org.ornix.TestNotifications")(*args)


class NotificationServer(ReadyService):
    """The recording notification server on the test's session bus; it can
    be ended and started again (a new instance numbers from 1 again)."""

    def __init__(self):
        super().__init__("/usr/bin/python3", SERVER)


@pytest.fixture
def notification_server():
    server = NotificationServer()
    server.start()
    yield server.proc
    server.stop()


@pytest.fixture
def notification_server_later():
    """The server, not started yet."""
    server = NotificationServer()
    yield server
    server.stop()


def notify_as_other_application(summary):
    """Another application's notification; its id on the server."""
    bus = dbus.SessionBus()
    obj = bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
    return int(obj.Notify("Other", dbus.UInt32(0), "", summary, "", dbus.Array([], signature="s"),
                          dbus.Dictionary({}, signature="sv"), -1, dbus_interface="org.freedesktop.Notifications"))


def recorded_calls():
    return json.loads(str(control("Calls")))


def test_show_replace_and_click_reach_the_page(launch, notification_server):
    shell = launch(startPage="notifications.html")
    assert "notifications" in shell.report("capabilities")
    calls = shell.report("calls")
    assert calls["permission"] == {"ok": "granted"}
    assert calls["request"] == {"ok": "granted"}
    assert calls["show"] == {"ok": None}
    assert calls["replace"] == {"ok": None}
    assert calls["push"] == {"err": "remote notifications are not supported on this platform"}
    assert calls["taken"] == {"ok": []}

    notify = recorded_calls()
    assert [c["summary"] for c in notify] == ["Answer ready", "Answer ready"]
    assert notify[0]["replaces_id"] == 0 and notify[1]["replaces_id"] == notify[0]["id"]
    assert notify[0]["actions"][0] == "default"
    assert "sound-name" in notify[0]["hints"]
    # The desktop shows the application's icon and ties the notification to its entry.
    assert notify[0]["app_icon"] == shell.app_id and notify[0]["hints"]["desktop-entry"] == shell.app_id

    control("Close", dbus.UInt32(notify[0]["id"] + 100), dbus.UInt32(2))  # someone else's notification
    control("Click", dbus.UInt32(notify[0]["id"]), "default")
    opened = shell.report("opened1")
    assert opened == {"ok": [{"url": "https://chat.example/c/1", "notificationId": "conv-1"}]}
    line = shell.wait_for(r"\[test\] opened1=")
    assert '[{"url":"https://chat.example/c/1","notificationId":"conv-1"}]' in line  # member order kept
    shell.wait_for(r"\[ornix_chat_lib::notifications\]\[INFO\] notification opened$")
    shell.wait_for(r"\[ornix_chat_lib::notifications\]\[WARN\] APNs registration failed: "
                   r"remote notifications are not supported on this platform$")

    # A dismissal reports nothing.
    control("Close", dbus.UInt32(notify[0]["id"]), dbus.UInt32(2))
    control("Click", dbus.UInt32(notify[0]["id"]), "default")  # closed: no longer ours
    time.sleep(0.5)
    assert not shell.matching(r"\[test\] opened2=")
    assert len(shell.matching(r"notification opened$")) == 1


def test_without_a_notification_server_nothing_is_offered(launch):
    shell = launch(startPage="notifications.html")
    assert "notifications" not in shell.report("capabilities")
    calls = shell.report("calls")
    assert calls["permission"] == {"ok": "denied"}
    assert calls["request"] == {"ok": "denied"}
    assert calls["show"] == {"err": "notifications are not available"}
    assert calls["push"] == {"err": "notifications are not available"}


def test_a_server_that_starts_late_and_restarts_is_followed(launch, server, notification_server_later):
    server.route("/v1/step", 200, "wait")
    shell = launch(startPage="notifications_follow.html", webOrigin=server.origin)
    assert "notifications" not in shell.report("capabilities")

    # The server starts after the shell: notifications work, clicks are
    # heard, and push registration answers at once.
    notification_server_later.start()
    first = shell.report("first")
    assert first == {"show": {"ok": None},
                     "push": {"err": "remote notifications are not supported on this platform"}}
    notify = recorded_calls()
    assert notify[0]["hints"]["desktop-entry"] == shell.app_id  # the installed entry is <app id>.desktop
    control("Click", dbus.UInt32(notify[0]["id"]), "default")
    assert shell.report("opened1") == {
        "ok": [{"url": "https://chat.example/c/1", "notificationId": "conv-1"}]}

    # The server restarts between show and click. The new instance numbers
    # from 1 again: another application's notification 1 is not ours.
    notification_server_later.stop()
    notification_server_later.start()
    theirs = notify_as_other_application("Someone else's")
    assert theirs == notify[0]["id"]
    control("Click", dbus.UInt32(theirs), "default")
    server.route("/v1/step", 200, "again")
    again = shell.report("again")
    assert again == {"taken": {"ok": []}, "show": {"ok": None}}
    ours = recorded_calls()[-1]
    assert ours["body"] == "Again" and ours["replaces_id"] == 0  # theirs stays on screen
    control("Click", dbus.UInt32(ours["id"]), "default")
    assert shell.report("opened2") == {
        "ok": [{"url": "https://chat.example/c/1", "notificationId": "conv-1"}]}
    assert not shell.matching(r"\[test\] opened3=")


def test_a_server_that_never_answers_holds_only_the_notifications(launch, notification_server):
    """Every Notify call is kept unanswered: the shell's other work that runs
    on workers (here an image decode) goes on, and notifications beyond the
    waiting limit are refused at once instead of piling up."""
    control("Hang")
    shell = launch(startPage="notifications_hang.html")
    decoded = shell.report("decoded")
    refused = "too many notifications are waiting for the notification server (64)"
    assert decoded["image"] == [1, 1], decoded
    # When the decode answered, no notification had been answered but refused ones.
    assert all(answer == refused for answer in decoded["before"]), decoded
    assert shell.report("refused") == [refused] * 6  # and still none shown or failed
    assert shell.alive()
