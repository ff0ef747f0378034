"""Attacks on the main loop in the real window: a JPEG of thousands of scans,
a large image within the bounds, pop-up menus and menu bars of thousands of
items, a file manager that never answers and a local process that clicks a
tray menu thousands of times in one call. During each the window answers
another command, each hostile case gets a clear error or does its work
elsewhere, and the stall probe's longest stall per case is printed (and
compared with the target by bench/main_loop.py, not here)."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

from conftest import HERE
from test_core_commands import Watcher

STALL = re.compile(r"main loop held for (\d+) ms \((\d+) ms of its processor time\)")
CASE = re.compile(r"\[test\] case(Done)?=\"(.*)\"")


def longest_stalls(lines):
    """The longest stall the probe logged within each case's markers, and the
    most processor time the main thread spent in one stall of the case."""
    stalls, case = {}, None
    for line in lines:
        marker = CASE.search(line)
        if marker:
            case = None if marker.group(1) else marker.group(2)
            if case is not None:
                stalls.setdefault(case, (0, 0))
            continue
        held = STALL.search(line)
        if held and case is not None:
            wall, cpu = stalls[case]
            stalls[case] = (max(wall, int(held.group(1))), max(cpu, int(held.group(2))))
    return stalls


@pytest.fixture
def hanging_file_manager(tmp_path):
    record = tmp_path / "shown.txt"
    record.touch()
    proc = subprocess.Popen([sys.executable, str(HERE / "file_manager.py"), str(record), "--hang"],
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    yield record
    proc.terminate()
    proc.wait(5)


def test_the_window_answers_during_every_attack(launch, home, hanging_file_manager, tmp_path):
    home.register_url_handler()
    shown = tmp_path / "report.pdf"
    shown.write_bytes(b"%PDF-1.4")
    watcher = Watcher()
    try:
        shell = launch(startPage=f"budget.html?file={shown}", env={"ORNIX_STALL_PROBE": "1"})
        r = shell.report("budget", timeout=300)
        window = "window"

        # Refused before decoding, saying why.
        assert r["scans"]["outcome"] == {"err": "the image has 2000 scans; at most 12 are supported for an image "
                                                "of 16384 x 1024 pixels"}, r["scans"]
        # Decoded on a worker: the window answered first.
        assert r["costly"] == {"order": [window, "attack"], "width": 16384, "err": None}, r["costly"]

        # Read elsewhere, then refused by the image's own check.
        assert r["largeBody"]["outcome"] == {"err": "unsupported image format (PNG and JPEG are supported)"}, \
            r["largeBody"]
        assert window in r["largeBody"]["order"]

        assert r["bigPayload"]["outcome"] == {"err": "invalid args `payload` for command `emit`: the payload has "
                                                     "more than 1048576 bytes as JSON"}, r["bigPayload"]
        assert window in r["bigPayload"]["order"]

        too_many = "a menu shown as a pop-up holds at most 64 items; this one has {}"
        assert r["popupHuge"]["outcome"] == {"err": too_many.format(4096)}
        assert window in r["popupHuge"]["order"]
        assert r["popupBig"] == {"err": too_many.format(65)}
        assert r["popupFits"]["outcome"] == {"ok": None} and window in r["popupFits"]["order"]
        assert r["barBig"] == {"err": "a menu shown in a menu bar holds at most 64 items; this one has 65"}
        assert r["barFits"] == {"ok": None}
        assert r["barGrow"] == {"err": "invalid args `items` for command `insert`: a menu shown in a menu bar holds "
                                       "at most 64 items"}
        assert r["bigGrows"] == {"ok": None}  # never shown, so the general limit

        # The file manager never answers; the window does, and the folder
        # opens once the file manager's time is up.
        assert r["reveal"]["order"] == [window, "attack"], r["reveal"]
        assert r["reveal"]["outcome"] == {"ok": None}
        assert hanging_file_manager.read_text().startswith("ShowItems file://")
        home.wait_opened(lambda url: url in (str(tmp_path), f"file://{tmp_path}"))
        assert r["revealMissing"] == {"err": f"No such file or directory: {shown}.gone"}

        # 4,096 clicks on a check item in one call: one activation, one page
        # event; the plain item clicked next arrives after it. The panel
        # reads the whole menu of 256 items of 1 KB first.
        tray = shell.report("tray")
        assert "ok" in tray["created"], tray
        assert tray["tooLong"] == {"err": "a menu shown in the tray holds at most 256 items; this one has 257"}
        assert tray["grows"] == {"err": "invalid args `items` for command `insert`: a menu shown in the tray holds "
                                        "at most 256 items"}
        assert watcher.read()["registered"]["path"].startswith("/StatusNotifierItem/")
        layout = watcher.ask(op="layout")
        ids = {item.get("label"): item["id"] for item in layout["items"]}
        group = watcher.ask(op="event_group", id=ids["Check"], count=4096)
        assert group == {"ok": [[]]}, group
        plain = watcher.ask(op="call", object="menu", interface="com.canonical.dbusmenu", method="Event",
                            signature="(isvu)", args=[ids["Plain"], "clicked", {"variant": "i", "value": 0}, 0])
        assert plain == {"ok": []}, plain
        assert shell.report("trayClicks") == {"check": 1, "plain": 1}

        # The largest image as the icon, read again and again: scaled to the
        # tray's size once.
        assert shell.report("trayIcon") == {"ok": None}
        for _ in range(20):
            props = watcher.ask(op="props")
            assert props["IconPixmap"] == [[256, 16, 256 * 16 * 4]], props["IconPixmap"]
        assert watcher.ask(op="call", object="item", interface="org.kde.StatusNotifierItem", method="Activate",
                           signature="(ii)", args=[0, 0]) == {"ok": []}
        shell.wait_for(r'caseDone="tray icon of 16384 x 1024 read 20 times"')
        assert shell.alive()
    finally:
        watcher.stop()

    report_stalls(shell)


def report_stalls(shell):
    """Prints each case's longest stall, and adds it to bench/main_loop.py's report."""
    stalls = longest_stalls(shell.lines)
    print("\nlongest main-loop stall per case (ms, and ms of the main thread's processor time):")
    for case, (wall, cpu) in stalls.items():
        print(f"  {wall:6d} {cpu:6d}  {case}")
    if os.environ.get("ORNIX_STALL_REPORT"):
        with open(os.environ["ORNIX_STALL_REPORT"], "a", encoding="utf-8") as out:
            for case, (wall, cpu) in stalls.items():
                out.write(f"{wall}\t{cpu}\t{case}\n")


def plant_served_build(home, app_id, files):
    """A downloaded build the next launch serves as it stands (state.json names
    it active and confirmed), holding `files` beside its page and helpers."""
    bundles = home.data / app_id / "web-bundles"
    build = bundles / "2"
    build.mkdir(parents=True)
    (build / "native-build.json").write_text(json.dumps({"build": 2, "version": "v2", "minBridge": 1}))
    shutil.copy(HERE / "pages" / "test.js", build / "test.js")
    for name, write in files.items():
        write(build / name)
    (bundles / "state.json").write_text(json.dumps({"active": 2, "staged": None, "confirmed": 2, "booting": None,
                                                    "rejected": []}))
    return build


def sparse_with_marks(size):
    """A sparse file of `size` bytes, marked at every MiB and at its end, so
    that a piece lost, doubled or out of place changes its digest."""
    def write(path):
        with open(path, "wb") as f:
            f.truncate(size)
            for offset in range(0, size - 64, 1 << 20):
                f.seek(offset)
                f.write(hashlib.sha256(str(offset).encode()).digest())
            f.seek(size - 32)
            f.write(hashlib.sha256(b"end").digest())
    return write


def open_files(pid, name):
    """The shell's descriptors open on a file called `name`."""
    fds = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").endswith("/" + name):
                fds.append(fd)
        except OSError:
            pass
    return fds


def test_a_large_served_file_streams_while_the_window_answers(launch, home):
    """A downloaded build's file of 80 MB reaches the page whole and intact,
    read a piece at a time, while the window answers a command sent with it;
    300 fetches at once of another all arrive whole, a bounded number of
    files open at a time; a page that goes in the middle of a read leaves
    nothing open, and the next page is served."""
    app_id = "com.ornix.tserved" + os.urandom(4).hex()
    size = 80 * 1024 * 1024 + 12  # not a whole number of any piece
    build = plant_served_build(home, app_id, {
        "index.html": lambda p: shutil.copy(HERE / "pages" / "served_file.html", p),
        "small.txt": lambda p: p.write_text("small"),
        "big.bin": sparse_with_marks(size),
        "mid.bin": lambda p: p.write_bytes(os.urandom(256 * 1024 + 3)),
    })
    digest = hashlib.sha256()
    with open(build / "big.bin", "rb") as f:
        while piece := f.read(1 << 20):
            digest.update(piece)
    shell = launch(appId=app_id, startPage="index.html", env={"ORNIX_STALL_PROBE": "1"})
    served = shell.report("served", timeout=300)
    assert served == {"status": 200, "length": size,
                      "sha256": digest.hexdigest(), "order": ["window", "file"]}, served
    # 300 at once: all served, never more than the bound open at a time.
    most_open = 0
    deadline = time.monotonic() + 300
    while not shell.matching(r"\[test\] many=") and shell.alive() and time.monotonic() < deadline:
        most_open = max(most_open, len(open_files(shell.proc.pid, "mid.bin")))
        time.sleep(0.05)
    mid = (build / "mid.bin").read_bytes()
    assert shell.report("many") == [f"{len(mid)}:{hashlib.sha256(mid).hexdigest()}"]
    assert most_open <= 64, most_open
    print(f"\nat most {most_open} descriptors open on the file fetched 300 times at once")
    assert shell.report("streaming") is True
    after = shell.report("afterLeaving")
    assert after["small"] == "small" and "ok" in after["title"], after
    # Every descriptor on the file is closed: the whole read's and the one
    # the page left in the middle.
    deadline = time.monotonic() + 90
    while open_files(shell.proc.pid, "big.bin") and time.monotonic() < deadline:
        time.sleep(0.2)
    assert open_files(shell.proc.pid, "big.bin") == []
    assert shell.alive()
    with open(f"/proc/{shell.proc.pid}/status", encoding="utf-8") as status:
        peak = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
    print(f"\nthe shell's peak resident memory: {int(peak) // 1024} MB (the file: {size // (1 << 20)} MB)")
    report_stalls(shell)


def test_a_command_whose_page_is_gone_before_its_turn_runs_against_no_other_page(launch):
    """A page sends a command in a body of 60 MB and goes (a reload or a
    navigation) while the body is still read or parsed: the command is not
    run, so nothing it would make lands in the next page."""
    shell = launch(startPage="budget_reload.html")
    r = shell.report("reloaded", timeout=120)
    assert r["before"]["err"].startswith("unknown resource id"), r
    assert r["mine"]["ok"][0]["id"] == "mine", r
    shell.wait_for(r"not run: the page that called command plugin:menu\|create is gone", timeout=120)
    assert shell.alive()
