"""The rendering path the shell chooses before the toolkit starts. Xvfb offers
no direct rendering, so the software path is the one taken here: the window
must still show the page, the user's own settings must win, and the
applications the shell opens must not inherit what it set for itself."""

import ctypes
import ctypes.util
import os
import re
import subprocess
import time
from collections import Counter
from pathlib import Path

import pytest

SOFTWARE_LINE = (r"\[framework::render\]\[INFO\] rendering: software path \(X server without direct rendering\): "
                 r"GTK cairo renderer, GTK OpenGL off, WebKit hardware acceleration off, DMA-BUF renderer off$")
# What the shell sets on that path; GTK's OpenGL switch is GDK_DISABLE=gl from GTK 4.16 on.
OURS = ("GSK_RENDERER", "GDK_DEBUG", "GDK_DISABLE", "WEBKIT_DISABLE_DMABUF_RENDERER")


class XImage(ctypes.Structure):
    # The leading members of Xlib's XImage, unchanged since X11R6.
    _fields_ = [(name, ctypes.c_int) for name in ("width", "height", "xoffset", "format")] + \
               [("data", ctypes.c_void_p)] + \
               [(name, ctypes.c_int) for name in ("byte_order", "bitmap_unit", "bitmap_bit_order", "bitmap_pad",
                                                  "depth", "bytes_per_line", "bits_per_pixel")]


def main_window(pid):
    out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(pid)],
                         capture_output=True, text=True, timeout=60, check=True).stdout.split()
    return int(out[0])


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)


def _xlib():
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XGetImage.restype = ctypes.POINTER(XImage)
    xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                               ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    xlib.XFree.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    # Xlib's own handler ends the process on an error, such as asking for the
    # pixels of a window that is not shown at that moment.
    xlib.XSetErrorHandler(_ERROR_HANDLER)
    return xlib


def window_colours(window):
    """How often each pixel value occurs in the window as the X server shows
    it, or None when it cannot be read now."""
    xlib = _xlib()
    display = xlib.XOpenDisplay(os.environ["DISPLAY"].encode())
    assert display, "cannot open the X display"
    try:
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)],
                                  capture_output=True, text=True, timeout=10).stdout
        size = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        if "WIDTH" not in size:
            return None
        width, height = int(size["WIDTH"]), int(size["HEIGHT"])
        image = xlib.XGetImage(display, window, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return None
        img = image.contents
        depth, stride, rows, columns = img.bits_per_pixel, img.bytes_per_line, img.height, img.width
        data = ctypes.string_at(img.data, stride * rows)
        xlib.XFree(img.data)
        xlib.XFree(image)
        assert depth == 32, depth
        return Counter(data[row * stride + x * 4:row * stride + x * 4 + 3]
                       for row in range(0, rows, 2) for x in range(0, columns, 2))
    finally:
        xlib.XCloseDisplay(display)


def wait_until_drawn(shell, timeout=60.0):
    """Waits until the window shows more than its background: text, lines, shades."""
    window = main_window(shell.proc.pid)
    deadline = time.monotonic() + timeout
    seen = "nothing readable"
    while True:
        colours = window_colours(window)
        if colours:
            background, count = colours.most_common(1)[0]
            others = sum(colours.values()) - count
            if len(colours) >= 4 and others >= 0.002 * sum(colours.values()):
                return colours
            seen = f"{len(colours)} colours, background {background.hex()}"
        if time.monotonic() > deadline:
            raise AssertionError(f"the window stayed blank: {seen}")
        time.sleep(0.5)


def descendants(pid):
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def web_process_environment(shell, timeout=60.0):
    """The environment the engine's web process was started with."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in descendants(shell.proc.pid):
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip().startswith("WebKitWebProces"):
                    raw = Path(f"/proc/{pid}/environ").read_bytes()
                    return dict(item.split("=", 1) for item in raw.decode(errors="replace").split("\0") if "=" in item)
            except OSError:
                continue
        time.sleep(0.2)
    raise AssertionError("no web process")


def without_rendering_settings(**env):
    """The environment changes for a launch: none of the rendering settings a
    developer may have around the suite, then `env`."""
    return {**{name: None for name in OURS + ("WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_FORCE_COMPOSITING_MODE",
                                             "WEBKIT_FORCE_DMABUF_RENDERER", "LIBGL_ALWAYS_SOFTWARE",
                                             "GALLIUM_DRIVER")}, **env}


def test_software_path_draws_the_real_client(launch):
    shell = launch(web=True, env=without_rendering_settings())
    shell.wait_for(SOFTWARE_LINE, timeout=120)
    assert len(shell.matching(r"\[framework::render\]")) == 1
    shell.wait_for(r"\[ornix_chat_lib::web_bundle\]\[INFO\] page rendered at ", timeout=120)
    wait_until_drawn(shell)
    env = web_process_environment(shell)
    assert env.get("GSK_RENDERER") == "cairo"
    assert env.get("GDK_DEBUG") == "gl-disable" or env.get("GDK_DISABLE") == "gl", env
    assert env.get("WEBKIT_DISABLE_DMABUF_RENDERER") == "1"


@pytest.mark.parametrize("settings, kept, line", [
    # Everything chosen by the user: nothing changes, GTK keeps OpenGL for its renderer.
    ({"GSK_RENDERER": "gl", "WEBKIT_DISABLE_DMABUF_RENDERER": "0", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"},
     {"GSK_RENDERER": "gl", "WEBKIT_DISABLE_DMABUF_RENDERER": "0", "GDK_DEBUG": None, "GDK_DISABLE": None},
     "nothing changed; set by the user: GSK_RENDERER, WEBKIT_DISABLE_COMPOSITING_MODE, "
     "WEBKIT_DISABLE_DMABUF_RENDERER"),
    # Compositing asked for: the DMA-BUF renderer stays, through which its frames reach the window.
    ({"WEBKIT_FORCE_COMPOSITING_MODE": "1"},
     {"GSK_RENDERER": "cairo", "WEBKIT_DISABLE_DMABUF_RENDERER": None, "GDK_DEBUG": None, "GDK_DISABLE": None},
     "GTK cairo renderer; set by the user: WEBKIT_FORCE_COMPOSITING_MODE"),
], ids=["all-set", "compositing"])
def test_what_the_user_set_wins_and_the_page_still_draws(launch, settings, kept, line):
    shell = launch(web=True, env=without_rendering_settings(**settings))
    found = shell.wait_for(r"\[framework::render\]\[INFO\] rendering: ", timeout=120)
    assert found.endswith("rendering: software path (X server without direct rendering): " + line), found
    shell.wait_for(r"page rendered at ", timeout=120)
    wait_until_drawn(shell)
    env = web_process_environment(shell)
    for name, value in kept.items():
        assert env.get(name) == value, (name, env.get(name))
    assert not shell.matching(r"GL support disabled")


def test_opened_applications_do_not_inherit_the_shells_rendering(launch, home):
    # A mail client (and browser) that writes down the rendering variables it was given.
    seen = home.root / "handler-env.txt"
    script = home.root / "record-env.sh"
    script.write_text("#!/bin/sh\n"
                      f'printf "%s" "$1" >> "{seen}"\n'
                      + "".join(f'printf " {name}=%s" "${{{name}-unset}}" >> "{seen}"\n' for name in OURS)
                      + f'echo >> "{seen}"\n')
    script.chmod(0o755)
    apps = home.data / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "ornix-test-mail.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Mail\n"
        f"Exec={script} %u\nMimeType=x-scheme-handler/mailto;x-scheme-handler/http;x-scheme-handler/https;\n"
        "NoDisplay=true\n")
    (home.config / "mimeapps.list").write_text(
        "[Default Applications]\n" + "".join(f"x-scheme-handler/{scheme}=ornix-test-mail.desktop\n"
                                             for scheme in ("mailto", "http", "https")))

    shell = launch(startPage="navigate.html", env=without_rendering_settings())
    shell.wait_for(SOFTWARE_LINE, timeout=120)
    deadline = time.monotonic() + 60
    while not (seen.exists() and seen.read_text().startswith("mailto:")):
        assert time.monotonic() < deadline, "the mail handler was never started"
        time.sleep(0.2)
    first = seen.read_text().splitlines()[0]
    assert re.match(r"^mailto:someone@example\.com\S*" + "".join(f" {name}=unset" for name in OURS) + "$",
                    first), first


RELOADS_AFTER_A_CRASH = 3  # within 5 minutes


def kill_web_processes(shell, before, timeout=120.0):
    """Kills the web processes the shell has now that are not in `before`
    (those killed earlier may linger as zombies), once there is one."""
    deadline = time.monotonic() + timeout
    while True:
        killed = []
        for pid in descendants(shell.proc.pid):
            if pid in before:
                continue
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip().startswith("WebKitWebProces"):
                    os.kill(pid, 9)
                    killed.append(pid)
            except OSError:
                continue
        if killed:
            return killed
        assert time.monotonic() < deadline, "no new web process"
        time.sleep(0.2)


def test_a_page_whose_process_dies_is_loaded_again_until_it_keeps_dying(launch):
    # A page process killed (by the system's memory killer, or an engine
    # fault) must not leave the window blank; one that dies over and over
    # (what a user meets when the engine's OpenGL cannot start at all) is
    # not reloaded for ever, and the log says why.
    shell = launch(env=without_rendering_settings())
    # Not before the page has shown: a web process killed while the engine
    # still sets it up takes the whole application down with it (the
    # engine's own abort, which no signal reaches).
    shell.report("index")
    killed = set()
    for crash in range(RELOADS_AFTER_A_CRASH + 1):
        mark = len(shell.lines)
        killed.update(kill_web_processes(shell, killed))
        if crash < RELOADS_AFTER_A_CRASH:
            shell.wait_for(r"\[framework::window\]\[ERROR\] the page's web process crashed; loading the page again$",
                           timeout=60, start=mark)
            shell.wait_for(r"\[webview\]\[INFO\] \[test\] index=", timeout=120, start=mark)
        else:
            shell.wait_for(r"\[framework::window\]\[ERROR\] the page's web process crashed again \(3 times within 5 "
                           r"minutes\); the page is not loaded again$", timeout=60, start=mark)
    assert shell.alive()

