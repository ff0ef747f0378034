"""The audio level in the real window: a private sound server whose default
sink is a null sink plays a tone of amplitude 0.5, and the page's meter sees
it; also while the desktop changes under it (another default output, an
unplugged output, a restarted or stalled server), and never through a
microphone."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from desktops import write_tone


class SoundServer:
    """A PulseAudio daemon of the test's own, reached through PULSE_SERVER,
    that can be killed, paused and started again on the same socket."""

    def __init__(self, modules):
        self.root = Path(tempfile.mkdtemp(prefix="ornix-pulse-"))
        self.socket = self.root / "native"
        self.server = f"unix:{self.socket}"
        self.modules = modules
        self.proc = None
        self.tone = write_tone(self.root / "tone.raw")

    def start(self):
        self.socket.unlink(missing_ok=True)  # left behind by a killed server
        args = ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--system=false",
                "--disable-shm=yes", "--log-target=stderr", "--log-level=error"]
        for module in self.modules:
            args += ["-L", module]
        # The socket last: once it is there, every module is loaded.
        args += ["-L", f"module-native-protocol-unix auth-anonymous=1 socket={self.socket}"]
        env = dict(os.environ, HOME=str(self.root), XDG_RUNTIME_DIR=str(self.root))
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not self.socket.exists():
            assert time.monotonic() < deadline and self.proc.poll() is None, "pulseaudio did not start"
            time.sleep(0.05)

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.resume()
            self.proc.terminate()
            self.proc.wait(10)
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self):
        return dict(os.environ, PULSE_SERVER=self.server)

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env(), check=True, capture_output=True, text=True,
                              timeout=60).stdout

    def play(self, sink):
        subprocess.run(["pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                        f"--device={sink}", str(self.tone)], env=self.env(), check=True, timeout=60)

    def captured_sources(self):
        """(name, is a monitor) of every source the shell records from."""
        outputs = json.loads(self.pactl("--format=json", "list", "source-outputs"))
        sources = {s["index"]: s for s in json.loads(self.pactl("--format=json", "list", "sources"))}
        found = []
        for output in outputs:
            if output["properties"].get("application.name") != "ORNIX Chat":
                continue
            source = sources.get(output["source"], {})
            found.append((source.get("name"), source.get("properties", {}).get("device.class") == "monitor"))
        return found


@pytest.fixture
def sound_server():
    """(PULSE_SERVER value, tone file) of a server whose one output is "ornix_test"."""
    server = SoundServer(["module-null-sink sink_name=ornix_test rate=48000 channels=2"])
    server.start()
    yield server.server, server.tone
    server.close()


@pytest.fixture
def desktop_sound():
    """Two outputs, "ornix_a" (the default) and "ornix_b", and a microphone
    that always hears a tone of amplitude 0.5."""
    server = SoundServer(["module-null-sink sink_name=ornix_a rate=48000 channels=2",
                          "module-null-sink sink_name=ornix_b rate=48000 channels=2",
                          "module-sine-source source_name=ornix_mic rate=48000 frequency=440"])
    server.start()
    server.pactl("set-default-sink", "ornix_a")
    server.pactl("set-default-source", "ornix_mic")
    yield server
    server.close()


LEVEL = re.compile(r"\[test\] level=([0-9.]+)$")


def levels(shell, since):
    return [float(m.group(1)) for line in shell.lines[since:] if (m := LEVEL.search(line))]


def play_until_heard(shell, sound, sink, timeout=120):
    """Plays the tone on `sink` until the page's meter reports it."""
    since = len(shell.lines)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sound.play(sink)
        time.sleep(0.5)  # the page reports every few polls
        heard = [v for v in levels(shell, since) if v > 0.3]
        if heard:
            assert abs(max(heard) - 0.5) < 0.02
            return
    raise AssertionError(f"the meter never heard the tone on {sink}: {levels(shell, since)[-20:]}")


def wait_quiet(shell, timeout=120):
    """Waits for a silent report of the meter; returns the index after it."""
    shell.wait_for(r"\[test\] level=0$", timeout=timeout, start=len(shell.lines))
    return len(shell.lines)


def test_meter_follows_a_tone_on_the_default_sink(launch, sound_server):
    server, tone = sound_server
    shell = launch(startPage="audio.html", env={"PULSE_SERVER": server})
    assert shell.report("silence") == 0
    assert shell.report("start") == {"first": {"ok": None}, "again": {"ok": None}}
    subprocess.run(["pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                    "--device=ornix_test", str(tone)], env=dict(os.environ, PULSE_SERVER=server),
                   check=True, timeout=30)
    assert abs(shell.report("tone") - 0.5) < 0.02
    assert shell.report("stop") == [{"ok": None}, {"ok": None}]


def test_without_a_sound_server_start_fails_with_minus_three(launch, tmp_path):
    shell = launch(startPage="audio.html", env={"PULSE_SERVER": f"unix:{tmp_path}/none"})
    assert shell.report("start") == {"err": "system audio tap failed to start (OSStatus -3)"}
    assert shell.report("stop") == {"ok": None}


def test_the_meter_follows_the_desktop_and_never_hears_the_microphone(launch, desktop_sound):
    sound = desktop_sound
    shell = launch(startPage="audio_follow.html", env={"PULSE_SERVER": sound.server})
    assert shell.report("start") == {"ok": None}
    assert sound.captured_sources() == [("ornix_a.monitor", True)]
    play_until_heard(shell, sound, "ornix_a")

    # The user picks another output.
    sound.pactl("set-default-sink", "ornix_b")
    play_until_heard(shell, sound, "ornix_b")

    # The captured output is unplugged: the meter goes quiet instead of
    # turning into a microphone, and then follows the remaining output.
    owner = next(s["owner_module"] for s in json.loads(sound.pactl("--format=json", "list", "sinks"))
                 if s["name"] == "ornix_b")
    since = wait_quiet(shell)
    sound.pactl("unload-module", str(owner))
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        assert all(monitor for _, monitor in sound.captured_sources()), sound.captured_sources()
    shell.wait_for(r"\[test\] level=", start=len(shell.lines))
    assert set(levels(shell, since)) <= {0.0}, "the meter heard the microphone"
    play_until_heard(shell, sound, "ornix_a")

    # The sound server crashes and comes back.
    sound.kill()
    shell.wait_for(r"\[ornix_chat_lib::audio_tap\]\[INFO\] system audio: the sound server went away; reconnecting$")
    sound.start()
    shell.wait_for(r"\[ornix_chat_lib::audio_tap\]\[INFO\] system audio: reconnected to the sound server$")
    default = sound.pactl("get-default-sink").strip()
    play_until_heard(shell, sound, default)
    assert sound.captured_sources() == [(default + ".monitor", True)]
    assert shell.alive()


def test_a_stalled_sound_server_never_freezes_the_window(launch, desktop_sound):
    sound = desktop_sound
    sound.pause()
    shell = launch(startPage="audio_stall.html", env={"PULSE_SERVER": sound.server})
    seen = shell.report("while-starting")
    assert seen == {"peak": {"ok": 0}, "logged": {"ok": None}, "startSettled": False}
    assert shell.report("start") == {"err": "system audio tap failed to start (OSStatus -3)"}
    sound.resume()
    assert shell.report("restarted") == {"ok": None}
    deadline = time.monotonic() + 120
    while not shell.matching(r"\[test\] tone="):
        assert time.monotonic() < deadline, "the meter never heard the tone after the server came back"
        sound.play("ornix_a")
    assert abs(shell.report("tone") - 0.5) < 0.02
