"""The system audio meter on a desktop whose sound server is PipeWire (with
WirePlumber and pipewire-pulse, as Debian 12's GNOME runs it), beside the
PulseAudio runs of test_audio.py: it hears a 0.5 tone on the default output,
follows another default output, and comes back when the sound server dies
and starts again."""

from desktops import PipeWireSound, pipewire  # noqa: F401 (fixture)
from test_audio import play_until_heard


def test_the_meter_follows_the_default_output_on_pipewire(launch, pipewire):
    sound = pipewire
    shell = launch(startPage="audio_follow.html", env=sound.env())
    assert shell.report("start") == {"ok": None}
    play_until_heard(shell, sound, PipeWireSound.SINK)

    # The person picks another output.
    sound.pactl("load-module", "module-null-sink", "sink_name=ornix_pw_b", "rate=48000", "channels=2")
    sound.wait_default("ornix_pw_b")
    play_until_heard(shell, sound, "ornix_pw_b")

    # The sound server crashes and comes back.
    sound.kill()
    shell.wait_for(r"\[ornix_chat_lib::audio_tap\]\[INFO\] system audio: the sound server went away; reconnecting$")
    sound.start()
    shell.wait_for(r"\[ornix_chat_lib::audio_tap\]\[INFO\] system audio: reconnected to the sound server$")
    play_until_heard(shell, sound, PipeWireSound.SINK)
    assert shell.alive()
