"""Web builds against faults, as a matrix over the real executable and a
loopback update origin.

A preloaded library (tests/fault) sees every file-system call on the bundles
directory. A first run of each scenario records the calls of the launch's
selection and the confirmation of its render ("launch"), of an update's
download and staging from the built-in build ("update"), and of an update
assembled from the served build's files and the objects it lacks
("differential"; a failure there must fall back to the archive in the same
check). Then, for every call site, one case fails
that call (ENOSPC where a call can run out of room, else EIO), and for every
call that changes the disk another case kills the process just before it (a
kill before a call that changes nothing leaves the same disk as a kill before
the next one that does). After each case the next launch must render a build
that was never rejected, find "state.json" readable and still listing the
rejected build, have written nothing outside the bundles directory, and stage
a good update again.

A call site is a function and the kind of path it touches; calls on the files
inside a build and directory listings count once per kind, calls on the state
and on whole build directories at each occurrence (so the selection's save
and the staging's save are separate sites). The sanitizer build runs every
fourth case."""

import hashlib
import json
import os
import shutil
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import BINARY, Home, LoopbackServer, Shell, unique_app_id
from publishing import TOOL, Publisher, write_build

FAULT_LIBRARY = os.environ.get("ORNIX_FAULT_LIBRARY", "")
SANITIZED = os.environ.get("ORNIX_SANITIZED") == "1"
LAUNCH_TIMEOUT = 120
REJECTED = 9  # listed as rejected in every scenario; it must stay so
NEXT = 8  # the good update every verifying launch must stage

# Calls that can run out of room fail with ENOSPC, the others with EIO.
WRITING = {"create", "write", "fsync", "syncfs", "close", "mkdir", "rename", "link"}
# Calls that change what is on the disk.
MUTATING = {"create", "write", "fchmod", "futimens", "rename", "mkdir", "unlink", "rmdir", "link"}
# Names of the files the scenarios write; none may turn up outside the bundles.
OURS = {"state.json", "state.json.tmp", "native-build.json", "index.html", "test.js", "half.js",
        ".ornix-files.json", "update-check.json", "update-check.json.tmp"}
UPDATE_OUTCOME = (r"\[ornix_chat_lib::web_bundle\]\[(INFO|WARN)\] web bundle "
                  r"(\d+ staged for the next launch|is current|update check failed)")


class Origin:
    """Packed builds (once) and one loopback origin per case."""

    def __init__(self, tmp: Path):
        tmp.mkdir(parents=True)
        self.server = LoopbackServer()
        self.publisher = Publisher(tmp, self.server)
        self.files = {}
        for build in (5, 7, NEXT):
            self.publisher.publish(build)
            self.files[build] = dict(self.server.routes)

    def serve(self, build):
        """A new origin offering `build` (None: no manifest)."""
        server = LoopbackServer()
        if build is not None:
            server.routes.update(self.files[build])
        return server

    def close(self):
        self.server.close()


def prepare_launch(bundles: Path):
    """A staged build 4 over a confirmed 2, a rejected 9, a leftover partial directory."""
    write_build(bundles / "2", 2)
    write_build(bundles / "4", 4)
    (bundles / "12.partial" / "assets").mkdir(parents=True)
    (bundles / "12.partial" / "assets" / "half.js").write_text("/* cut")
    state = {"active": 2, "staged": 4, "confirmed": 2, "booting": None, "rejected": [REJECTED]}
    (bundles / "state.json").write_text(json.dumps(state))


def prepare_update(bundles: Path):
    """Nothing downloaded yet but a rejected 9; the origin offers 5."""
    bundles.mkdir(parents=True)
    (bundles / "state.json").write_text(json.dumps({"rejected": [REJECTED]}))


def write_index(directory: Path, build):
    """The index staging leaves beside a build's files."""
    files = []
    for p in sorted(directory.rglob("*")):
        if p.is_file() and p.name != ".ornix-files.json":
            data = p.read_bytes()
            files.append({"path": p.relative_to(directory).as_posix(), "size": len(data),
                          "sha256": hashlib.sha256(data).hexdigest(), "encoding": "identity", "storedSize": len(data)})
    (directory / ".ornix-files.json").write_text(json.dumps({"format": 1, "build": build, "files": files}))


def prepare_differential(bundles: Path):
    """Build 5 served and confirmed with its index; the origin offers 7, which shares its test.js."""
    write_build(bundles / "5", 5)
    write_index(bundles / "5", 5)
    state = {"active": 5, "confirmed": 5, "rejected": [REJECTED]}
    (bundles / "state.json").write_text(json.dumps(state))


SCENARIOS = {
    # how the bundles directory starts, and the build offered during the faulty launch
    "launch": (prepare_launch, None),
    "update": (prepare_update, 5),
    "differential": (prepare_differential, 7),
}


def start(home: Home, app_id, origin, public_key, fault_env=None):
    env = home.env()
    env["ORNIX_TEST_CONFIG"] = json.dumps({"appId": app_id, "startPage": "bundle.html", "webOrigin": origin,
                                           "publicKey": public_key})
    env["ORNIX_TEST_UPDATE_DELAY_MS"] = "300"
    if fault_env:
        env.update(fault_env)
        env["LD_PRELOAD"] = FAULT_LIBRARY
        # The library comes before the sanitizer's runtime; that is fine here.
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
    return Shell(env, binary=BINARY)


def wait_or_died(shell: Shell, pattern):
    """The matching line, or None when the process ended without it."""
    try:
        return shell.wait_for(pattern, timeout=LAUNCH_TIMEOUT)
    except AssertionError:
        if shell.alive():
            raise
        return None


def faulty_launch(case_dir: Path, origin: Origin, scenario, fault_env):
    """Runs one launch of `scenario` with the fault; returns the home, app id and log."""
    prepare, offered = SCENARIOS[scenario]
    home = Home(case_dir / "home")
    app_id = unique_app_id()
    bundles = home.data / app_id / "web-bundles"
    prepare(bundles)
    env = {"ORNIX_FAULT_DIR": str(bundles), **fault_env}
    server = origin.serve(offered)
    shell = start(home, app_id, server.origin, origin.publisher.public_key, env)
    try:
        # The page renders (or the process died), a build being tried is
        # confirmed, and the update check ends.
        if wait_or_died(shell, r"\[INFO\] page rendered at ") is not None:
            if shell.matching(r"\[INFO\] serving web bundle "):
                wait_or_died(shell, r"\[INFO\] web bundle \d+ confirmed$")
            wait_or_died(shell, UPDATE_OUTCOME)
    finally:
        shell.stop()
        server.close()
    return home, app_id, shell


def written_outside(home: Home, app_id):
    """Files of a web build or of the state that lie outside the bundles
    directory, and entries of the data directory beside it other than the
    engine's own."""
    data = home.data / app_id
    bundles = data / "web-bundles"
    stray = [str(p) for p in home.root.rglob("*") if p.name in OURS and bundles not in p.parents]
    stray += [str(p) for p in data.iterdir() if p.name not in ("web-bundles", "webkit", "webkit-cache")]
    return stray


def verify_next_launch(home: Home, app_id, origin: Origin):
    """The launch after a fault: what must hold, as a list of complaints."""
    problems = []
    server = origin.serve(NEXT)
    shell = start(home, app_id, server.origin, origin.publisher.public_key)
    try:
        served = shell.report("served", timeout=LAUNCH_TIMEOUT)
        shell.wait_for(r"\[INFO\] page rendered at ", timeout=LAUNCH_TIMEOUT)
        shell.wait_for(rf"web bundle {NEXT} staged for the next launch$", timeout=LAUNCH_TIMEOUT)
    except AssertionError as e:
        problems.append(f"next launch: {str(e).splitlines()[0]}\n" + "\n".join(shell.lines[-25:]))
        served = None
    finally:
        shell.stop()
        server.close()
    bundles = home.data / app_id / "web-bundles"
    try:
        state = json.loads((bundles / "state.json").read_text())
    except (OSError, ValueError) as e:
        problems.append(f"state.json unreadable: {e}")
        state = {}
    if REJECTED not in state.get("rejected", []):
        problems.append(f"the rejected build is forgotten: {state}")
    if served is not None and served.get("build") in state.get("rejected", []) + [REJECTED]:
        problems.append(f"served a rejected build: {served}")
    if state.get("staged") != NEXT:
        problems.append(f"the good update is not staged: {state}")
    if stray := written_outside(home, app_id):
        problems.append(f"written outside the bundles directory: {stray}")
    return problems


def record(tmp: Path, origin: Origin, scenario):
    """The calls of a fault-free run: [(function, class, occurrence, path)]."""
    log = tmp / f"record-{scenario}.log"
    home, app_id, shell = faulty_launch(tmp / f"record-{scenario}", origin, scenario, {"ORNIX_FAULT_LOG": str(log)})
    assert log.exists(), "no call recorded; last lines:\n" + "\n".join(shell.lines[-30:])
    calls = [tuple(line.split(" ", 3)) for line in log.read_text().splitlines()]
    return calls, home, app_id, shell


def phases(calls, scenario):
    """The recorded calls of the paths under test, each with its path's name."""
    if scenario in ("update", "differential"):
        # The selection is the launch scenario's; the update starts where it
        # keeps the manifest's validators, or else where the first partial
        # directory is touched.
        first = next(i for i, (_, cls, _, path) in enumerate(calls)
                     if cls.startswith("N.partial") or path.startswith("update-check.json"))
        return [(scenario, *call) for call in calls[first:]]
    # The confirmation is the launch's second save of the state.
    saves = [i for i, (f, cls, _, _) in enumerate(calls) if (f, cls) == ("create", "state.json.tmp")]
    confirmation = saves[1] if len(saves) > 1 else len(calls)
    return [("selection" if i < confirmation else "confirmation", *call) for i, call in enumerate(calls)]


def sites(calls, scenario):
    """The cases of a scenario: (site, action). A site is a call in one path
    ("function class occurrence" as the library counts); calls that repeat
    within a path on the same kind of file (each file of a build, each read
    of one file) are one site, while the state file and the bundles directory
    keep every occurrence (a save flushes the directory, and so does staging
    before it)."""
    cases, seen, kills = [], set(), {}
    for phase, function, cls, occurrence, _ in phases(calls, scenario):
        each = cls in (".", "state.json.tmp", "state.json") and function not in ("read", "readdir")
        key = (phase, function, cls, occurrence if each else None)
        if key in seen:
            continue
        seen.add(key)
        site = f"{function} {cls} {occurrence}"
        cases.append((site, "ENOSPC" if function in WRITING else "EIO"))
        if function in MUTATING:
            # A kill before the first and before the last change of each kind
            # of file: the disk between two of them differs only in how far
            # the same files got.
            kills.setdefault((phase, cls), []).append(site)
    for sites_of_kind in kills.values():
        cases += [(site, "kill") for site in dict.fromkeys([sites_of_kind[0], sites_of_kind[-1]])]
    return cases


@pytest.fixture
def origin(tmp_path):
    if not TOOL.exists() or not Path(FAULT_LIBRARY).exists():
        pytest.fail("ornix-bundle or the fault library is not built")
    o = Origin(tmp_path / "origin")
    yield o
    o.close()


def test_the_differential_path_links_the_served_builds_files(tmp_path, origin):
    calls, _, _, shell = record(tmp_path, origin, "differential")
    assert shell.matching(r"web bundle 7 assembled from 1 files at hand and 2 fetched objects"), shell.lines[-20:]
    order = [(f, path) for f, _, _, path in calls]
    assert ("link", "7.partial/test.js") in order, order
    assert not any(f == "create" and path == "7.partial/test.js" for f, path in order)


def test_staging_flushes_the_build_before_the_state_names_it(tmp_path, origin):
    calls, _, _, shell = record(tmp_path, origin, "update")
    assert any(line.endswith("web bundle 5 staged for the next launch") for line in shell.lines), shell.lines[-20:]
    order = [(f, path) for f, _, _, path in calls]
    flush = order.index(("syncfs", "5.partial"))
    into_place = order.index(("rename", "5.partial"))
    last_file_write = max(i for i, (f, path) in enumerate(order) if f == "write" and path.startswith("5.partial/"))
    saved = max(i for i, (f, path) in enumerate(order) if f == "rename" and path == "state.json.tmp")
    assert last_file_write < flush < into_place < saved, order
    # The rename into place is itself flushed before the state is written.
    assert ("fsync", ".") in order[into_place:saved], order[into_place:saved]


def test_every_fault_on_the_update_path_leaves_launches_that_render(tmp_path, origin):
    cases = []
    for scenario in SCENARIOS:
        calls, _, _, _ = record(tmp_path, origin, scenario)
        cases += [(scenario, site, action) for site, action in sites(calls, scenario)]
    run = cases[::4] if SANITIZED else cases
    print(f"fault matrix: {len({(c[0], c[1]) for c in cases})} call sites x (failure, kill where the call "
          f"changes the disk) = {len(cases)} cases; running {len(run)}", flush=True)

    failures = []
    lock = threading.Lock()

    def one(index_case):
        index, (scenario, site, action) = index_case
        case_dir = tmp_path / f"case{index}"
        started = time.monotonic()
        home, app_id, faulty = faulty_launch(case_dir, origin, scenario,
                                             {"ORNIX_FAULT_SITE": site, "ORNIX_FAULT_ACTION": action})
        problems = []
        # A failure of the differential path falls back to the archive in the same check.
        if scenario == "differential" and action != "kill" and not faulty.matching(r"web bundle 7 staged for the next "
                                                                                  r"launch$"):
            problems.append("no fallback to the archive:\n" + "\n".join(faulty.lines[-25:]))
        problems += verify_next_launch(home, app_id, origin)
        with lock:
            print(f"case {index}: [{scenario}] {action} at {site}: {'FAILED' if problems else 'ok'} "
                  f"({time.monotonic() - started:.1f} s)", flush=True)
            if problems:
                failures.append(f"[{scenario}] {action} at {site}:\n  " + "\n  ".join(problems))
        if not problems:
            shutil.rmtree(case_dir, ignore_errors=True)

    with ThreadPoolExecutor(max_workers=2) as pool:
        list(pool.map(one, enumerate(run)))
    assert not failures, f"{len(failures)} of {len(run)} cases failed:\n" + "\n".join(failures)
