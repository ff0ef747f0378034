"""Printing in the real window: a print window written with document.write
prints its own document only; window.print prints the app. The test build
prints to PDF files, read back with pdftotext."""

import subprocess
import time

from conftest import Route


def pdf_text(path, timeout=30.0):
    """The text of a finished PDF (the print job writes it in the background)."""
    deadline = time.monotonic() + timeout
    last = ""
    while time.monotonic() < deadline:
        if path.exists() and path.stat().st_size > 0:
            done = subprocess.run(["pdftotext", "-layout", str(path), "-"], capture_output=True, text=True)
            if done.returncode == 0 and done.stdout.strip():
                return done.stdout
            last = done.stderr
        time.sleep(0.2)
    raise AssertionError(f"no readable PDF at {path}: {last}")


def test_print_window_prints_its_document_and_window_print_the_app(launch, server, tmp_path):
    server.route("/v1/step", Route(200, '{"go":false}', content_type="application/json"))
    prints = tmp_path / "prints"
    prints.mkdir()
    shell = launch(startPage="page_print.html", webOrigin=server.origin, env={"ORNIX_TEST_PRINT_DIR": str(prints)})
    r = shell.report("handout")
    assert r["styles"] == [
        ":host,.ornix-print-body{margin:0} .ornix-print-body { padding: 1cm } :host { font: 14pt serif } "
        ".tbody-row{color:red} body>p{color:blue}"
    ]
    assert r["content"] == "Handout WombatOnly the handout is printed."
    assert r["hostDisplay"] == "none"  # invisible on screen
    assert r["appVisible"] == "block"

    handout = pdf_text(prints / "print-1.pdf")
    assert "Handout Wombat" in handout
    assert "Only the handout is printed." in handout
    assert "Quokka" not in handout

    server.route("/v1/step", Route(200, '{"go":true}', content_type="application/json"))
    assert shell.report("app") == {"printView": False, "printStyle": False}
    app = pdf_text(prints / "print-2.pdf")
    assert "Quokka" in app
    assert "Wombat" not in app
    assert not shell.matching(r"print failed")
