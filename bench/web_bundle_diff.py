#!/usr/bin/env python3
"""Benchmark of fetching only what changed, side by side with the whole archive,
printed as bytes, times and ratios from one run:

  (a) two builds of the real web client (web/) that differ in one source file
  (b) a synthetic build of 100 MiB in 4,000 files, 1 % of them changed

For each, the shell's update check from the manifest to the staged build
(bench/web_bundle_update, the shell's own code) against nginx serving
HTTP/2 over TLS on loopback, once with the served build as the base (the
differential path) and once without a base (the whole archive), both
directly and through a proxy of the benchmark's own that adds 25 ms each way
(50 ms round trip). Bytes are what nginx says it sent ($bytes_sent, headers
included). Then an unchanged manifest asked again: the bytes of its 304.

Targets: bytes fetched <= 1.1 x (the lacking objects as stored + the file
list); wall time of (b) <= 0.3 x the whole archive's; a 304 <= 1 KiB.

  bench/web_bundle_diff.py [--build build/bench] [--keep DIR] [--only a|b] [--runs N] [--reuse]

--reuse takes the builds and the packed release that an earlier run left in
--keep DIR as they are (packing case b takes minutes); --runs sets how many
runs each figure is the median of.

Before each timed run the shell's folder, just copied into place, is written
to the disk (sync): an installation's served build has been on the disk since
it was staged, and the staging's flush would otherwise also write the
benchmark's own copy of it. --dirty-base leaves the copy unwritten, as runs
before this option did.
"""

import argparse
import asyncio
import hashlib
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORDS = ("function const return export import default class this props state render value "
         "async await promise window document element style color margin padding flex grid "
         "message conversation project file research memory template canvas").split()
DELAY = 0.025  # each way


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DelayProxy:
    """A TCP proxy that holds every piece DELAY seconds in each direction."""

    def __init__(self, target_port):
        self.port = free_port()
        self.target = target_port
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        threading.Thread(target=self._run, args=(started,), daemon=True).start()
        started.wait()

    def _run(self, started):
        asyncio.set_event_loop(self.loop)

        async def pipe(reader, writer):
            queue = asyncio.Queue()

            async def send():
                while True:
                    at, data = await queue.get()
                    await asyncio.sleep(max(0.0, at - self.loop.time()))
                    if data is None:
                        writer.close()
                        return
                    writer.write(data)
                    await writer.drain()

            sender = self.loop.create_task(send())
            while True:
                data = await reader.read(65536)
                await queue.put((self.loop.time() + DELAY, data or None))
                if not data:
                    break
            await sender

        async def handle(client_reader, client_writer):
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target)
            await asyncio.gather(pipe(client_reader, up_writer), pipe(up_reader, client_writer),
                                 return_exceptions=True)

        server = self.loop.run_until_complete(asyncio.start_server(handle, "127.0.0.1", self.port))
        started.set()
        self.loop.run_forever()
        server.close()


class Nginx:
    """nginx serving `root` at /native/ over HTTP/2 and TLS, with its own CA."""

    def __init__(self, tmp: Path, root: Path):
        self.dir = tmp / "nginx"
        self.dir.mkdir()
        self.ca = self.dir / "ca.pem"
        key, cert = self.dir / "key.pem", self.dir / "cert.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        shutil.copy(cert, self.ca)
        self.port = free_port()
        self.log = self.dir / "access.log"
        (self.dir / "nginx.conf").write_text(f"""
daemon off; worker_processes 1; pid {self.dir}/nginx.pid; error_log {self.dir}/error.log;
events {{ worker_connections 256; }}
http {{
  log_format bench '$request_uri $status $bytes_sent $request_length'; access_log {self.log} bench;
  client_body_temp_path {self.dir}; proxy_temp_path {self.dir}; fastcgi_temp_path {self.dir};
  uwsgi_temp_path {self.dir}; scgi_temp_path {self.dir};
  types {{ application/json json; application/gzip gz; }} default_type application/octet-stream;
  gzip on; gzip_types application/json; gzip_min_length 1024;
  server {{
    listen 127.0.0.1:{self.port} ssl http2;
    ssl_certificate {cert}; ssl_certificate_key {key};
    location /native/ {{ alias {root}/; etag on; }}
    location /native/objects/ {{ alias {root}/objects/; add_header Cache-Control "public, max-age=31536000, immutable"; }}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"),
                                      "-e", str(self.dir / "error.log")])
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        sys.exit("nginx did not start: " + (self.dir / "error.log").read_text())

    def mark(self):
        return len(self.log.read_text().splitlines()) if self.log.exists() else 0

    def sent_since(self, mark):
        """[(uri, status, bytes sent, request bytes)] since `mark`."""
        rows = []
        for line in self.log.read_text().splitlines()[mark:]:
            uri, status, sent, got = line.split()
            rows.append((uri, int(status), int(sent), int(got)))
        return rows

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def synthetic_build(root: Path, build: int, rng: random.Random, changed=frozenset()):
    """4,000 files of about 100 MiB of script-like text; the files in `changed` differ."""
    root.mkdir(parents=True)
    (root / "index.html").write_text('<!doctype html><div id="root"></div><script src="/assets/main.js"></script>')
    (root / "native-build.json").write_text(json.dumps({"build": build, "version": "bench", "minBridge": 1}))
    for i in range(3998):
        d = root / "assets" / f"chunk{i % 40:02d}"
        d.mkdir(parents=True, exist_ok=True)
        local = random.Random(i * 7919)
        n = local.randint(6000, 46000)
        words, size = [], 0
        while size < n:
            w = local.choice(WORDS) + (str(local.randint(0, 99999)) if local.random() < 0.3 else "")
            words.append(w)
            size += len(w) + 1
        text = " ".join(words)
        if i in changed:
            text += f" /* build {build} */"
        (d / f"m{i}.js").write_text(text)


def web_client_builds(tmp: Path):
    """Two builds of the real web client, the second with one source file changed."""
    src = tmp / "web"
    shutil.copytree(ROOT / "web", src, ignore=shutil.ignore_patterns("node_modules", "dist"))
    (src / "node_modules").symlink_to(ROOT / "web" / "node_modules")
    outs = []
    for build in (2000, 2001):
        if build == 2001:
            target = next(p for p in sorted((src / "src").rglob("*.tsx")) if "test" not in p.name)
            text = target.read_text()
            marker = next(line for line in text.splitlines() if "'" in line and "import" not in line)
            target.write_text(text.replace(marker, marker.replace("'", "'\u200b", 1), 1))
        out = tmp / f"web-{build}"
        env = dict(os.environ, ORNIX_WEB_BUILD_NUMBER=str(build))
        subprocess.run(["npx", "vite", "build", "--outDir", str(out), "--emptyOutDir"], cwd=src, env=env, check=True,
                       capture_output=True)
        outs.append(out)
    return outs


def files_of(build_dir: Path):
    return {p.relative_to(build_dir).as_posix(): p.read_bytes() for p in build_dir.rglob("*") if p.is_file()}


def lay_out_shell(bundles: Path, base_dir: Path, base_build: int, with_index: bool):
    """A shell serving `base_build` (and, with its index, able to use it as a base)."""
    if bundles.exists():
        shutil.rmtree(bundles)
    served = bundles / str(base_build)
    shutil.copytree(base_dir, served)
    if with_index:
        files = [{"path": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                  "encoding": "identity", "storedSize": len(data)} for path, data in sorted(files_of(base_dir).items())]
        (served / ".ornix-files.json").write_text(json.dumps({"format": 1, "build": base_build, "files": files}))
    (bundles / "state.json").write_text(json.dumps({"active": base_build, "confirmed": base_build}))


def run_case(name, tool, update, tmp, base_dir, new_dir, base_build, new_build, nginx, proxy, key, out, runs=3,
             reuse=False, dirty_base=False):
    pub = subprocess.run([str(tool), "pubkey", str(key)], check=True, capture_output=True, text=True).stdout.strip()
    started = time.perf_counter()
    for build, src in ((base_build, base_dir), (new_build, new_dir)) if not reuse else ():
        subprocess.run([str(tool), "pack", str(src), "--key", str(key), "--url", f"native/web-{build}.tar.gz",
                        "--origin", f"https://127.0.0.1:{nginx.port}/", "--out", str(out), "--expires", "2d"],
                       check=True, capture_output=True)
    pack_seconds = time.perf_counter() - started
    base_list = {f["sha256"] for f in json.loads((out / f"web-{base_build}.files.json").read_text())["files"]}
    new_list = json.loads((out / f"web-{new_build}.files.json").read_text())["files"]
    lacking = {f["sha256"]: f["storedSize"] for f in new_list if f["sha256"] not in base_list}
    list_bytes = (out / f"web-{new_build}.files.json").stat().st_size
    archive_bytes = (out / f"web-{new_build}.tar.gz").stat().st_size
    floor = sum(lacking.values()) + list_bytes  # until the list's bytes on the wire are known
    print(f"\n({name}) {len(new_list)} files; {len(lacking)} changed contents, {sum(lacking.values())} bytes as "
          f"stored; file list {list_bytes} bytes; archive {archive_bytes} bytes; packing both took "
          f"{pack_seconds:.1f} s")
    results = {}
    for link, port in (("loopback", nginx.port), ("+50 ms RTT", proxy.port)):
        for path, with_index in (("differential", True), ("whole archive", False)):
            times, sent = [], None
            for _ in range(runs):
                bundles = tmp / "shell" / "web-bundles"
                lay_out_shell(bundles, base_dir, base_build, with_index)
                if not dirty_base:
                    os.sync()
                mark = nginx.mark()
                r = subprocess.run([str(update), pub, f"https://127.0.0.1:{port}/", str(bundles), str(nginx.ca)],
                                   capture_output=True, text=True)
                got = json.loads(r.stdout.strip().splitlines()[-1])
                if got["outcome"] != "staged":
                    sys.exit(f"{name} {path}: {got['outcome']}\n{r.stderr}")
                times.append(got["seconds"])
                last_log = got.get("log", [])
                time.sleep(0.2)  # nginx writes its log line after the response
                rows = nginx.sent_since(mark)
                sent = sum(row[2] for row in rows)
                # What the path itself fetched: both ask for the same manifest first.
                beyond_manifest = sum(row[2] for row in rows if not row[0].endswith("/web-bundle.json"))
                # The list as fetched: the origin compresses it on the way.
                list_sent = [row[2] for row in rows if row[0].endswith(".files.json")]
                if list_sent:
                    floor = sum(lacking.values()) + list_sent[0]
            t = sorted(times)[len(times) // 2]
            results[(link, path)] = (t, sent, beyond_manifest)
            print(f"  {link:11} {path:14} {sent:>11} bytes  {t * 1000:8.0f} ms (median of {runs}; "
                  f"{' '.join(f'{x * 1000:.0f}' for x in times)})")
            for at, line in last_log:
                print(f"      at {at * 1000:6.0f} ms: {line}")
        d, f = results[(link, "differential")], results[(link, "whole archive")]
        print(f"  {link:11} differential / whole: bytes {d[1] / f[1]:.3f}, time {d[0] / f[0]:.2f}; "
              f"bytes beyond the manifest / (lacking objects + list as fetched) = {d[2] / floor:.3f} "
              f"(target <= 1.1)")

    # The same manifest asked again: the shell kept its validators.
    bundles = tmp / "shell" / "web-bundles"
    subprocess.run([str(update), pub, f"https://127.0.0.1:{nginx.port}/", str(bundles), str(nginx.ca)],
                   capture_output=True, check=True)
    mark = nginx.mark()
    r = subprocess.run([str(update), pub, f"https://127.0.0.1:{nginx.port}/", str(bundles), str(nginx.ca)],
                       capture_output=True, text=True)
    time.sleep(0.2)
    rows = nginx.sent_since(mark)
    print(f"  unchanged manifest: {rows} -> {json.loads(r.stdout)['outcome']}; response {rows[0][2]} bytes, "
          f"request {rows[0][3]} bytes (target <= 1024 together)" if rows else "  no request")
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--keep")
    ap.add_argument("--only", choices=("a", "b"), help="run one of the two cases")
    ap.add_argument("--runs", type=int, default=3, help="runs per figure (the median is shown)")
    ap.add_argument("--reuse", action="store_true", help="take the builds and release left in --keep DIR")
    ap.add_argument("--dirty-base", action="store_true",
                    help="do not write the shell's copied served build to the disk before each run")
    args = ap.parse_args()
    build = Path(args.build)
    tool, update = build / "src" / "tools" / "ornix-bundle", build / "bench" / "web_bundle_update"
    for exe in (tool, update):
        if not exe.exists():
            sys.exit(f"{exe} is missing: cmake --build --preset bench --target ornix-bundle web_bundle_update")
    if not shutil.which("nginx"):
        sys.exit("nginx is missing: scripts/deps.sh installs it")
    tmp = Path(args.keep or tempfile.mkdtemp(prefix="ornix-diff-bench-"))
    # nginx started by root serves as "nobody", which must read the builds.
    tmp.chmod(0o755)
    tmp.mkdir(parents=True, exist_ok=True)
    key = tmp / "publisher.key"
    if not key.exists():
        subprocess.run([str(tool), "keygen", "--out", str(key)], check=True, capture_output=True)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores (figures from a busy machine are noisy)")
    try:
        for name in ("a", "b"):
            if args.only and name != args.only:
                continue
            case = tmp / f"case-{name}"
            out = case / "publish"
            reuse = args.reuse and name == "b" and (out / "web-3001.files.json").exists()
            if reuse:
                base_dir, new_dir = case / "base", case / "new"
                for leftover in ("nginx", "shell"):
                    shutil.rmtree(case / leftover, ignore_errors=True)
                nginx = Nginx(case, out)
                proxy = DelayProxy(nginx.port)
                try:
                    run_case(name, tool, update, case, base_dir, new_dir, 3000, 3001, nginx, proxy, key, out,
                             args.runs, reuse=True, dirty_base=args.dirty_base)
                finally:
                    nginx.close()
                continue
            # The objects of an earlier run are kept: packing reuses them as a publisher does.
            for leftover in ("base", "new", "nginx", "shell", "web", "web-2000", "web-2001"):
                shutil.rmtree(case / leftover, ignore_errors=True)
            case.mkdir(exist_ok=True)
            if name == "a":
                base_dir, new_dir = web_client_builds(case)
                base_build, new_build = 2000, 2001
            else:
                rng = random.Random(1)
                changed = frozenset(rng.sample(range(3998), 40))
                base_dir, new_dir = case / "base", case / "new"
                synthetic_build(base_dir, 3000, rng)
                synthetic_build(new_dir, 3001, rng, changed)
                base_build, new_build = 3000, 3001
            for old in out.glob("web-*"):
                old.unlink()
            nginx = Nginx(case, out)
            proxy = DelayProxy(nginx.port)
            try:
                run_case(name, tool, update, case, base_dir, new_dir, base_build, new_build, nginx, proxy, key, out,
                         args.runs, dirty_base=args.dirty_base)
            finally:
                nginx.close()
    finally:
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
