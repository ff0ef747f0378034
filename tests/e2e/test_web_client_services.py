"""The real web client in the real window with the desktop's services: the
answer-ready notification on the private session bus (shown only while the
user looks elsewhere, and its click leads to the conversation), and the
recording screen's system audio meter against a private sound server."""

import json
import os
import re
import subprocess
import time

import dbus
import pytest

from conftest import unique_app_id
from test_audio import sound_server  # noqa: F401  (fixture)
from test_notifications import control, notification_server, recorded_calls  # noqa: F401  (fixture)
from test_web_client import DEV_TOKEN, SIGNED_IN, Backend, scenario


@pytest.fixture
def backend(app_id):
    # Without push delivery, switching notifications on keeps them on this device.
    b = Backend("--dev-token", DEV_TOKEN, "--app-id", app_id, "--push-disabled")
    yield b
    b.close()


@pytest.fixture
def app_id():
    return unique_app_id()


def summary_of(text):
    """What the notification's body should say for an answer this short."""
    return re.sub(r"\s+", " ", text).strip()


def dev_answer(content):
    return (f'You wrote: "{content}".\n\nThis answer comes from the development backend and arrives '
            "in small pieces, so you can watch it stream.")


class ElsewhereWindow:
    """Another application's window that takes the keyboard focus, as when the
    user switches away (there is no window manager: the focus is set directly)."""

    def __init__(self):
        self.proc = subprocess.Popen(["xmessage", "-name", "ornix-elsewhere", "-geometry", "+0+0", "elsewhere"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def focus(self):
        wid = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--classname", "ornix-elsewhere"],
                             capture_output=True, text=True, timeout=10, check=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True, timeout=10)

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


@pytest.fixture
def elsewhere():
    w = ElsewhereWindow()
    yield w
    w.close()


FIRST = "hello while watching"
SECOND = "hello from afar"

# Switches app notifications on, asks one question while the window has the
# focus, waits until the window has lost it, asks another, and then leaves the
# conversation so that the notification's click has somewhere to lead.
NOTIFY_FLOW = """async (d) => {
  const waitUntil = (pred, timeout = 15000) => new Promise((resolve, reject) => {
    const start = Date.now();
    (function poll() {
      if (pred()) return resolve();
      if (Date.now() - start > timeout) return reject(new Error('timed out'));
      setTimeout(poll, 50);
    })();
  });
  const ask = async (text) => {
    await d.click('#nav-chat');
    await d.waitPath('/chat');
    await d.type('#chat-input', text);
    await d.click('#chat-send');
    await waitUntil(() => location.pathname.startsWith('/chat/'));
    const id = decodeURIComponent(location.pathname.slice('/chat/'.length));
    await waitUntil(() => {
      const messages = document.querySelector('#messages');
      return messages && messages.dataset.conversation === id &&
        messages.querySelector('[data-testid=message-assistant]') &&
        !messages.querySelector('[data-testid=message-streaming]');
    });
    return id;
  };

  await d.waitPath('/settings');
  await d.waitFor('#notifications-state[data-state="off"]');
  await d.click('#notifications-switch');
  await d.waitFor('#notifications-state[data-state="on"]');
  d.report('switched-on', true);

  d.report('focused-before-first', document.hasFocus());
  const first = await ask(%(first)s);
  d.report('first', { id: first, focused: document.hasFocus() });

  await waitUntil(() => !document.hasFocus());
  d.report('unfocused', true);
  const second = await ask(%(second)s);
  d.report('second', { id: second, focused: document.hasFocus() });
  await d.click('#nav-settings');
  await d.waitPath('/settings');
  d.report('left', true);
}""" % {"first": json.dumps(FIRST), "second": json.dumps(SECOND)}


def test_an_answer_ready_while_looking_elsewhere_is_notified_and_its_click_opens_the_chat(
        launch, backend, app_id, notification_server, elsewhere):  # noqa: F811
    shell = launch(web=True, appId=app_id, webOrigin=backend.origin, startPage="settings",
                   script=SIGNED_IN + scenario(NOTIFY_FLOW))
    assert shell.report("switched-on") is True
    assert shell.report("focused-before-first") is True, "the window did not have the focus at start"
    first = shell.report("first", timeout=30)
    assert first["focused"] is True

    elsewhere.focus()
    assert shell.report("unfocused") is True
    second = shell.report("second", timeout=30)
    assert second["focused"] is False
    assert second["id"] != first["id"]
    shell.report("left")
    # The driver reports paths by polling: let it see the page away from the
    # conversation before the click takes it back there.
    asked = next(i for i, line in enumerate(shell.lines) if "[test] second=" in line)
    shell.wait_for(r"\[test\] path=\"/settings\"", start=asked)

    # Only the answer that arrived unseen was announced; the one the user
    # watched came first, so its notice would be in the record before this one.
    deadline = time.monotonic() + 10
    while not (calls := recorded_calls()) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert [(c["summary"], c["body"]) for c in calls] == [("Answer ready", summary_of(dev_answer(SECOND)))]
    assert calls[0]["replaces_id"] == 0

    start = len(shell.lines)
    control("Click", dbus.UInt32(calls[0]["id"]), "default")
    shell.wait_for(r"\[test\] path=" + re.escape(json.dumps("/chat/" + second["id"])), start=start)
    assert not shell.matching(r"\[test\] scenario-error=")


def test_the_recording_meter_follows_system_audio(launch, backend, sound_server):  # noqa: F811
    server, tone = sound_server
    shell = launch(web=True, webOrigin=backend.origin, startPage="record", env={"PULSE_SERVER": server},
                   script=SIGNED_IN + scenario("""async (d) => {
                     await d.waitPath('/record');
                     d.report('system-audio-checked', (await d.waitFor('#record-system-audio')).checked);
                     await d.click('#record-start');
                     const bar = await d.waitFor('[data-testid=system-audio-bar][data-width]');
                     // A few polls of silence first.
                     await new Promise((r) => setTimeout(r, 500));
                     d.report('silent-width', Number(bar.dataset.width));
                     // The bar rises with the tone and falls back once it has ended.
                     let widest = 0;
                     let width = 0;
                     const start = Date.now();
                     await new Promise((resolve) => {
                       (function poll() {
                         width = Number(document.querySelector('[data-testid=system-audio-bar]').dataset.width);
                         if (width > widest) {
                           if (widest === 0) d.report('moved', width);
                           widest = width;
                         }
                         if ((widest > 0 && width < widest / 2) || Date.now() - start > 20000) return resolve();
                         setTimeout(poll, 30);
                       })();
                     });
                     d.report('meter', { widest, width });
                   }"""))
    assert shell.report("system-audio-checked") is True
    assert shell.report("silent-width") == 0
    subprocess.run(["pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                    "--device=ornix_test", str(tone)], env=dict(os.environ, PULSE_SERVER=server),
                   check=True, timeout=30)
    assert shell.report("moved") > 0
    meter = shell.report("meter")
    # A tone of amplitude 0.5 shows as the square root: about 71 % of the track.
    assert 65 <= meter["widest"] <= 75, meter
    assert meter["width"] < meter["widest"] / 2, meter
    assert not shell.matching(r"system-audio-error|scenario-error")


def test_without_a_sound_server_the_recording_says_what_to_start(launch, backend, tmp_path):
    shell = launch(web=True, webOrigin=backend.origin, startPage="record",
                   env={"PULSE_SERVER": f"unix:{tmp_path}/no-sound-server"},
                   script=SIGNED_IN + scenario("""async (d) => {
                     await d.waitPath('/record');
                     await d.click('#record-start');
                     const error = await d.waitFor('#system-audio-error');
                     d.report('error', error.textContent);
                     d.report('controls', ['record-start', 'record-starting', 'record-pause', 'record-stop']
                       .filter((id) => document.getElementById(id)));
                   }"""))
    assert shell.report("error") == ("Could not capture system audio: no sound server is running. Start PulseAudio "
                                     "or PipeWire (a desktop session usually does), then try again.")
    # The recording never started: it can only be started again.
    assert shell.report("controls") == ["record-start"]
    # The shell's own text is in the log.
    shell.wait_for(r"\[webview\]\[WARN\] \[console\] systemAudio failed: system audio tap failed to start "
                   r"\(OSStatus -3\)")
    assert not shell.matching(r"scenario-error")
