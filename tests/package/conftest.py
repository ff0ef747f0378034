"""Fixtures for the package checks: the Debian package that the build
folder's CPack configuration wrote (CTest's package_build) and its files
unpacked into a temporary root, as dpkg would unpack them."""

import os
import subprocess
from pathlib import Path

import pytest

APP_ID = os.environ.get("ORNIX_APP_ID", "")
VERSION = os.environ.get("ORNIX_VERSION", "")
BUILD_DIR = Path(os.environ.get("ORNIX_BUILD_DIR", ""))
PACKAGE_DIR = Path(os.environ.get("ORNIX_PACKAGE_DIR", ""))


@pytest.fixture(scope="session")
def deb():
    if not (APP_ID and VERSION and PACKAGE_DIR.name):
        pytest.fail("the package settings are not set (run through CTest)")
    debs = sorted(PACKAGE_DIR.glob(f"ornix-chat_{VERSION}_*.deb"))
    assert len(debs) == 1, f"expected one package in {PACKAGE_DIR}, found {debs}"
    return debs[0]


@pytest.fixture(scope="session")
def root(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "--extract", str(deb), str(root)], check=True)
    return root


def read_entry(path):
    """The keys of a desktop entry's or D-Bus service file's one group."""
    lines = Path(path).read_text().splitlines()
    assert lines[0].startswith("[") and lines[0].endswith("]")
    assert not any(line.startswith("[") for line in lines[1:]), "one group only"
    return dict(line.split("=", 1) for line in lines[1:] if line and not line.startswith("#"))


def start_session_bus(tmp_path, service_dirs, env):
    """A private session bus listening in tmp_path whose activatable services come
    from service_dirs (busconfig elements). Activated services get env. Returns the
    daemon and its address; the caller ends the daemon."""
    config = tmp_path / "bus.conf"
    config.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={tmp_path}</listen>
  {service_dirs}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
    bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    return bus, address
