"""The audio level in the real window: a private sound server whose default
sink is a null sink plays a tone of amplitude 0.5, and the page's meter sees it."""

import math
import os
import shutil
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest


@pytest.fixture
def sound_server():
    root = Path(tempfile.mkdtemp(prefix="ornix-pulse-"))
    socket = root / "native"
    env = dict(os.environ, HOME=str(root), XDG_RUNTIME_DIR=str(root))
    proc = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--system=false",
         "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
         "-L", f"module-native-protocol-unix auth-anonymous=1 socket={socket}",
         "-L", "module-null-sink sink_name=ornix_test rate=48000 channels=2"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 10
    while not socket.exists():
        assert time.monotonic() < deadline and proc.poll() is None, "pulseaudio did not start"
        time.sleep(0.05)
    tone = root / "tone.raw"
    with tone.open("wb") as f:
        for k in range(48000 * 2):
            v = 0.5 * math.sin(2 * math.pi * 1000 * k / 48000)
            f.write(struct.pack("<ff", v, v))
    server = f"unix:{socket}"
    yield server, tone
    proc.terminate()
    proc.wait(5)
    shutil.rmtree(root, ignore_errors=True)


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
