"""The Debian package as a user's system and a software centre see it: its
control data, exactly which files it installs with which modes, lintian, the
desktop entry, the D-Bus activation file, the metainfo and the icons; and the
installed path that a plain `cmake --install` writes into the entry."""

import json
import os
import struct
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from conftest import APP_ID, BUILD_DIR, VERSION, read_entry

ICON_SIZES = {"32x32": 32, "64x64": 64, "128x128": 128, "256x256": 256, "128x128@2": 256}


def expected_files():
    files = {
        "./usr/bin/ornix-chat": "-rwxr-xr-x",
        "./usr/bin/ornix-bundle": "-rwxr-xr-x",
        f"./usr/share/applications/{APP_ID}.desktop": "-rw-r--r--",
        f"./usr/share/dbus-1/services/{APP_ID}.service": "-rw-r--r--",
        f"./usr/share/metainfo/{APP_ID}.metainfo.xml": "-rw-r--r--",
        f"./usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg": "-rw-r--r--",
        "./usr/share/doc/ornix-chat/copyright": "-rw-r--r--",
        "./usr/share/doc/ornix-chat/changelog.gz": "-rw-r--r--",
    }
    for folder in ICON_SIZES:
        files[f"./usr/share/icons/hicolor/{folder}/apps/{APP_ID}.png"] = "-rw-r--r--"
    return files


def test_control_data_names_the_shell_and_the_libraries_it_links(deb):
    def field(name):
        return subprocess.run(["dpkg-deb", "--field", str(deb), name], check=True, capture_output=True,
                              text=True).stdout.strip()

    arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True, text=True).stdout.strip()
    assert (field("Package"), field("Version"), field("Architecture")) == ("ornix-chat", VERSION, arch)
    assert field("Section") == "net" and field("Maintainer")
    # Computed from the executables by dpkg-shlibdeps, with versions.
    depends = {d.split(" ")[0]: d for d in field("Depends").split(", ")}
    for library in ("libgtk-4-1", "libwebkitgtk-6.0-4", "libcurl4", "libarchive13", "libpulse0", "libssl3", "libc6"):
        assert library in depends, f"{library} missing from {sorted(depends)}"
        assert "(>= " in depends[library]


def test_the_package_holds_exactly_the_installed_files_owned_by_root(deb):
    listing = subprocess.run(["dpkg-deb", "--contents", str(deb)], check=True, capture_output=True,
                             text=True).stdout.splitlines()
    files, dirs = {}, []
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", line
        if mode.startswith("d"):
            dirs.append((mode, path))
        else:
            files[path] = mode
    assert files == expected_files()
    assert all(mode == "drwxr-xr-x" for mode, _ in dirs), dirs


def test_lintian_finds_no_errors(deb):
    result = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit", str(deb)],
                            capture_output=True, text=True)
    print(result.stdout, result.stderr)
    assert result.returncode == 0
    assert not [line for line in result.stdout.splitlines() if line.startswith("E:")]


def test_desktop_entry_names_the_installed_executable_icon_and_scheme(root):
    path = root / "usr/share/applications" / f"{APP_ID}.desktop"
    subprocess.run(["desktop-file-validate", str(path)], check=True)
    entry = read_entry(path)
    assert {k: entry.get(k) for k in ("Type", "Name", "Exec", "Icon", "StartupWMClass", "MimeType", "DBusActivatable",
                                      "Terminal")} == {
        "Type": "Application",
        "Name": "ORNIX Chat",
        "Exec": "/usr/bin/ornix-chat %U",
        "Icon": APP_ID,
        "StartupWMClass": APP_ID,
        "MimeType": f"x-scheme-handler/{APP_ID};",
        "DBusActivatable": "true",
        "Terminal": "false",
    }
    assert "Network" in entry["Categories"].split(";") and entry["Keywords"].endswith(";")


def test_dbus_activation_starts_the_installed_executable_as_a_service(root):
    service = read_entry(root / "usr/share/dbus-1/services" / f"{APP_ID}.service")
    assert service == {"Name": APP_ID, "Exec": "/usr/bin/ornix-chat --gapplication-service"}


def test_metainfo_validates_and_describes_this_release(root):
    path = root / "usr/share/metainfo" / f"{APP_ID}.metainfo.xml"
    result = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", str(path)], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    component = ET.parse(path).getroot()
    assert component.get("type") == "desktop-application"
    assert component.findtext("id") == APP_ID
    assert component.findtext("name") == "ORNIX Chat"
    assert component.find("launchable[@type='desktop-id']").text == f"{APP_ID}.desktop"
    assert component.findtext("provides/mediatype") == f"x-scheme-handler/{APP_ID}"
    assert component.find("releases/release").get("version") == VERSION
    assert component.find("content_rating").get("type") == "oars-1.1"
    image = component.find("screenshots/screenshot[@type='default']/image")
    # Published beside the web client (see README, Install).
    assert image.text.endswith("/desktop/main-window.png")


def test_icons_are_the_drawing_and_pngs_of_their_folder_size(root):
    apps = root / "usr/share/icons/hicolor"
    svg = ET.parse(apps / "scalable/apps" / f"{APP_ID}.svg").getroot()
    assert svg.tag == "{http://www.w3.org/2000/svg}svg" and svg.get("viewBox")
    for folder, pixels in ICON_SIZES.items():
        data = (apps / folder / "apps" / f"{APP_ID}.png").read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", folder
        assert struct.unpack(">II", data[16:24]) == (pixels, pixels), folder


@pytest.mark.parametrize("program, status, says", [("ornix-chat", 0, "--help-gapplication"),
                                                   ("ornix-bundle", 0, "ornix-bundle COMMAND --help")])
def test_the_packaged_executables_start(root, tmp_path, program, status, says):
    # Stripped, and linked against the system's libraries only; asked for
    # their usage, neither needs a display or touches the home.
    env = dict(os.environ, HOME=str(tmp_path))
    env.pop("DISPLAY", None)
    result = subprocess.run([str(root / "usr/bin" / program), "--help"], capture_output=True, text=True, env=env)
    assert result.returncode == status and says in result.stdout + result.stderr
    assert not any(tmp_path.iterdir())


@pytest.mark.parametrize("prefix, destdir", [
    ("prefix", None),
    ("/opt/ornix", "stage"),
    # What the shell and the desktop entry format would read as quoting or
    # variables (CMake itself installs under no prefix with a backslash).
    ('My Apps $HOME "q" `x`', None),
])
def test_install_writes_the_executable_path_of_its_prefix(tmp_path, prefix, destdir):
    env = dict(os.environ)
    if destdir is None:
        prefix = str(tmp_path / prefix)
        installed = Path(prefix)
    else:
        env["DESTDIR"] = str(tmp_path / destdir)
        installed = tmp_path / destdir / prefix.lstrip("/")
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", prefix], check=True, env=env,
                   capture_output=True)
    program = f"{prefix}/bin/ornix-chat"
    assert (installed / "bin/ornix-chat").is_file()
    desktop = installed / "share/applications" / f"{APP_ID}.desktop"
    subprocess.run(["desktop-file-validate", str(desktop)], check=True)
    service = read_entry(installed / "share/dbus-1/services" / f"{APP_ID}.service")
    # Both Exec lines split as GLib's shell parser does (D-Bus has a copy of
    # it); GIO offers the entry only when the program it names exists.
    script = """
import json, sys
from gi.repository import Gio, GLib
entry = GLib.KeyFile()
entry.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
desktop_argv = GLib.shell_parse_argv(entry.get_string("Desktop Entry", "Exec"))[1]
try:
    offered = Gio.DesktopAppInfo.new_from_filename(sys.argv[1]) is not None
except TypeError:  # the constructor returned no entry
    offered = False
print(json.dumps([desktop_argv, GLib.shell_parse_argv(sys.argv[2])[1], offered]))
"""
    desktop_argv, service_argv, offered = json.loads(subprocess.run(
        ["/usr/bin/python3", "-c", script, str(desktop), service["Exec"]], check=True, capture_output=True,
        text=True).stdout)
    assert desktop_argv == [program, "%U"]
    assert service_argv == [program, "--gapplication-service"]
    # Under DESTDIR the program is not yet where the entry names it.
    assert offered == (destdir is None)


def test_install_refuses_a_prefix_that_no_desktop_entry_can_name(tmp_path):
    # GIO reads "%%" in the program's path as is and would never offer the entry.
    result = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(tmp_path / "100%")],
                            capture_output=True, text=True)
    assert result.returncode != 0
    assert "a desktop entry cannot name a program whose path holds a line break or %" in result.stderr
