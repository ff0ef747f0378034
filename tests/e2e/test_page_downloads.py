"""Backend files in the real window: saved into a private Downloads folder
under names that never overwrite, announced by the notice, revealed through
a file manager on the private session bus; pages open in the browser."""

import subprocess
import sys
import time
from pathlib import Path
from urllib.parse import unquote, urlparse

import pytest

from conftest import HERE, Route

PDF = b"%PDF-1.4 test bytes"


@pytest.fixture
def file_manager(tmp_path):
    record = tmp_path / "shown.txt"
    record.touch()
    proc = subprocess.Popen([sys.executable, str(HERE / "file_manager.py"), str(record)],
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    yield record
    proc.terminate()
    proc.wait(5)


def wait_lines(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = path.read_text().splitlines()
        if lines:
            return lines
        time.sleep(0.1)
    return []


def backend(server):
    server.route("/v1/file-assets/t1/report.pdf", Route(200, PDF, content_type="application/pdf"))
    server.route("/v1/file-assets/t2/report.pdf", Route(200, PDF + b"2", content_type="application/pdf"))
    server.route("/v1/file-assets/t3/page", Route(200, "<p>a page</p>", content_type="text/html; charset=utf-8"))
    server.route("/v1/file-assets/t4/x", Route(200, b"umlaut", content_type="application/pdf", headers={
        "Content-Disposition": "attachment; filename*=UTF-8''Gr%C3%BC%C3%9Fe.pdf",
        "Access-Control-Expose-Headers": "Content-Disposition",
    }))


def test_backend_files_land_in_downloads_with_a_notice(launch, home, server, file_manager):
    home.register_url_handler()
    backend(server)
    shell = launch(startPage="page_downloads.html", webOrigin=server.origin)
    r = shell.report("downloads")

    assert r["first"] == {"text": "Saved to Downloads: report.pdf", "button": "Show", "display": "flex"}
    assert r["second"]["text"] == "Saved to Downloads: report (1).pdf"
    assert r["named"]["text"] == "Saved to Downloads: Grüße.pdf"
    assert r["kept"]["text"] == "Saved to Downloads: kept.html"
    assert (home.downloads / "report.pdf").read_bytes() == PDF
    assert (home.downloads / "report (1).pdf").read_bytes() == PDF + b"2"
    assert (home.downloads / "Grüße.pdf").read_bytes() == b"umlaut"
    assert (home.downloads / "kept.html").read_text() == "<p>a page</p>"

    # An HTML answer to a new tab is a page: the browser gets it.
    home.wait_opened(lambda u: u == f"{server.origin}/v1/file-assets/t3/page?sig=three")
    assert sorted(p.name for p in home.downloads.iterdir()) == ["Grüße.pdf", "kept.html", "report (1).pdf",
                                                                 "report.pdf"]

    shown = wait_lines(file_manager)
    assert len(shown) == 1, shown
    method, uri = shown[0].split(" ", 1)
    assert method == "ShowItems"
    assert Path(unquote(urlparse(uri).path)) == home.downloads / "kept.html"

    started = shell.matching(r"\[ornix_chat_lib::shell\]\[INFO\] download started: ")
    assert started and all("sig=" not in line for line in started)
    assert shell.matching(r"download finished: report \(1\)\.pdf success=true$")


def test_the_notice_speaks_german_on_a_german_page(launch, home, server):
    backend(server)
    shell = launch(startPage="page_downloads_de.html", webOrigin=server.origin)
    r = shell.report("downloads")
    assert r["first"] == {"text": "Gespeichert in Downloads: report.pdf", "button": "Anzeigen", "display": "flex"}
