"""Notifications in the real window on a private session bus: a notification
server that records what it is asked shows the page's notifications, and its
click comes back to the page as an event and a queue entry."""

import json
import subprocess
import time
from pathlib import Path

import dbus
import pytest

SERVER = Path(__file__).resolve().parents[2] / "src" / "adapters" / "testing" / "notification_server.py"


def control(method, *args):
    """Calls the test server's control object on the session bus."""
    bus = dbus.SessionBus()
    obj = bus.get_object("org.freedesktop.Notifications", "/test")
    return obj.get_dbus_method(method, "org.ornix.TestNotifications")(*args)


@pytest.fixture
def notification_server():
    proc = subprocess.Popen(["/usr/bin/python3", str(SERVER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    yield proc
    proc.stdin.close()
    proc.terminate()
    proc.wait(5)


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
