#!/usr/bin/python3
"""The velmora demo site: a small web app on loopback, served over HTTPS with the
demo's self-signed certificate.

Three listeners, all with the same content:

  https://127.0.0.1:8443  the web app's own site (localhost, www.localhost, 127.0.0.1)
  https://127.0.0.1:8444  another origin, for calls the program must refuse
  http://127.0.0.1:8080   a plain-http origin, for the same purpose

The program compiles the site origins in, so the default ports matter; the flags
exist for running a second copy by hand.

With --test every HTML page also loads /static/testhook.js, which lets the
end-to-end tests run script inside the real program's pages (see TestControl).
Without --test no such endpoint exists.

With --bench DIR (for bench/run.sh) every HTML page runs DIR/page.js inline, first
thing in its head; POST /bench/report appends the JSON it is sent, with the time it
arrived, as a line of DIR/reports.jsonl, and GET /bench/task answers DIR/task.json
(204 when there is none). While DIR/headers.json exists, pages are sent with the
headers it names (the bridge benchmark makes them cross-origin isolated that way, for
a fine-grained performance.now()). While DIR/auth-page names one of the pages
"course" or "motion", /auth answers that page instead of the sign-in page. Without
--bench there is no /bench/ path.

/course is a heavy page (many pictures, web fonts, animations, a few hundred KB of
script) whose assets demo/make_course_assets.py makes; /motion is a lesson with an
animated diagram over a long text, for the frame-rate benchmark.

Update service: when demo/update_service.py exists, it answers
/api/public/desktop-update and /updates/... (and /test/update/... in test mode)
through `handle(handler, method, path, query) -> bool`, where `handler` is the
BaseHTTPRequestHandler, `path` the URL path without the query, and `query` the
parsed query as `urllib.parse.parse_qs` gives it (name -> list of values, blank
values kept). When it has a `configure(updates_dir)` function, --updates DIR is
passed to it before the first request.
"""

from __future__ import annotations

import argparse
import collections
import html
import itertools
import json
import os
import select
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEMO_DIR = os.path.dirname(os.path.abspath(__file__))
SITE_DIR = os.path.join(DEMO_DIR, "site")
STATIC_DIR = os.path.join(SITE_DIR, "static")

# Only these ids exist in the demo; /play/<id> shows any id it is given, so the
# program's own id check is what the tests exercise.
EXPERIENCES = [
    ("3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01", "Fractions on a number line", "Maths · 15 min"),
    ("a9e4d2c7-1b3f-4c8a-8e6d-5f0b9a2c3d12", "Photosynthesis lab", "Biology · 25 min"),
    ("6c1d7e9f-2a5b-4d3c-b8e7-0f4a1c9d2e23", "Reading old maps", "Geography · 20 min"),
    ("d4b8f0a2-9c6e-4f1d-a3b5-7e2c8d0f1a34", "Build a simple circuit", "Physics · 30 min"),
]

CONTENT_TYPES = {
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".html": "text/html; charset=utf-8",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".json": "application/json",
    ".jpg": "image/jpeg",
    ".ttf": "font/ttf",
    ".woff": "font/woff",
    ".woff2": "font/woff2",
    ".txt": "text/plain; charset=utf-8",
}

# Pages that the benchmark can have /auth answer (velmora opens /auth and nothing else).
BENCH_PAGES = ("course", "motion")
COURSE_GEN_DIR = os.path.join(STATIC_DIR, "course", "gen")

TEST_HEAD = (
    "<script>window.__early = {bridge: typeof window.velmoraDesktop, "
    "shell: typeof window.__velmoraShell, readyState: document.readyState};</script>"
    '<script src="/static/testhook.js"></script>'
)

try:
    import update_service  # type: ignore[import-not-found]
except ModuleNotFoundError as missing:
    if missing.name != "update_service":
        raise
    update_service = None


class TestControl:
    """In-memory registry of the pages that run the test hook, and the jobs the
    harness sends them.

    A page long-polls /test/poll with its id and what it knows about itself; the
    harness queues script for a page with /test/eval and waits for the page's
    POST to /test/result. Everything is guarded by one condition variable, since
    each request runs on a thread of its own.
    """

    POLL_SECONDS = 10.0
    # A page that has neither a poll in flight nor polled this recently is taken
    # for gone (its window may have closed without a pagehide).
    STALE_SECONDS = 3.0

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._pages: dict[str, dict] = {}
        self._results: dict[int, dict] = {}
        self._job_ids = itertools.count(1)
        self._page_seq = itertools.count(1)
        # What pages sent to /test/beacon, in arrival order: a page's last words reach it
        # only if the browser delivers them after the page has gone.
        self._beacons: list[dict] = []

    def reset(self) -> None:
        with self._cond:
            for page in self._pages.values():
                page["gone"] = True
            self._pages.clear()
            self._results.clear()
            self._beacons.clear()
            self._cond.notify_all()

    def _live(self, page: dict, now: float) -> bool:
        if page["gone"]:
            return False
        return page["polling"] > 0 or now - page["last_seen"] < self.STALE_SECONDS

    def pages(self) -> list[dict]:
        now = time.monotonic()
        with self._cond:
            return [
                {key: page[key] for key in ("id", "seq", "href", "top", "title", "early", "origin")}
                | {"live": self._live(page, now)}
                for page in self._pages.values()
            ]

    def poll(self, page_id: str, meta: dict, peer_closed) -> dict | None:
        deadline = time.monotonic() + self.POLL_SECONDS
        with self._cond:
            page = self._pages.get(page_id)
            if page is None:
                page = {
                    "id": page_id,
                    "seq": next(self._page_seq),
                    "jobs": collections.deque(),
                    "polling": 0,
                    "gone": False,
                    "early": meta.get("early"),
                }
                self._pages[page_id] = page
            page.update(
                href=meta.get("href", ""),
                top=meta.get("top", False),
                title=meta.get("title", ""),
                origin=meta.get("origin", ""),
                last_seen=time.monotonic(),
            )
            page["polling"] += 1
            try:
                while not page["gone"]:
                    if page["jobs"]:
                        return page["jobs"].popleft()
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        return None
                    self._cond.wait(min(remaining, 0.25))
                    # Nothing else arrives on a connection that awaits its answer,
                    # so a readable socket means the page went away (navigation,
                    # reload, closed window).
                    if peer_closed():
                        page["gone"] = True
                        self._cond.notify_all()
                return None
            finally:
                page["polling"] -= 1
                page["last_seen"] = time.monotonic()

    def beacon(self, tag: str, body: str) -> None:
        with self._cond:
            self._beacons.append({"tag": tag, "body": body})

    def beacons(self) -> list[dict]:
        with self._cond:
            return list(self._beacons)

    def bye(self, page_id: str) -> None:
        with self._cond:
            page = self._pages.get(page_id)
            if page is not None:
                page["gone"] = True
                self._cond.notify_all()

    def result(self, message: dict) -> None:
        with self._cond:
            job_id = message.get("job")
            if isinstance(job_id, int):
                self._results[job_id] = message
                self._cond.notify_all()

    def evaluate(self, page_id: str, code: str, timeout: float, wait: bool) -> dict:
        deadline = time.monotonic() + timeout
        with self._cond:
            page = self._pages.get(page_id)
            if page is None or page["gone"]:
                return {"status": "gone"}
            job_id = next(self._job_ids)
            page["jobs"].append({"job": job_id, "code": code})
            self._cond.notify_all()
            if not wait:
                return {"status": "queued", "job": job_id}
            while True:
                if job_id in self._results:
                    message = self._results.pop(job_id)
                    if message.get("ok"):
                        return {"status": "ok", "value": message.get("value")}
                    return {"status": "error", "error": message.get("error", "")}
                if page["gone"]:
                    return {"status": "gone"}
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return {"status": "timeout"}
                self._cond.wait(min(remaining, 0.25))


class DemoServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, tls: ssl.SSLContext | None, app: "DemoApp") -> None:
        self.tls = tls
        self.app = app
        super().__init__(address, RequestHandler)

    def finish_request(self, request, client_address) -> None:
        # The TLS handshake runs on the request's own thread, so a client that
        # stalls during it cannot hold up the accept loop.
        if self.tls is not None:
            request.settimeout(10)
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                request.close()
                return
            request.settimeout(None)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address) -> None:
        kind = sys.exc_info()[0]
        if kind is not None and issubclass(kind, (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class DemoApp:
    def __init__(self, test_mode: bool, verbose: bool, bench_dir: str | None = None) -> None:
        self.test_mode = test_mode
        self.verbose = verbose
        self.bench_dir = bench_dir
        self.bench_lock = threading.Lock()
        self.control = TestControl() if test_mode else None
        self._templates: dict[str, str] = {}

    def template(self, name: str) -> str:
        if name not in self._templates:
            with open(os.path.join(SITE_DIR, name), encoding="utf-8") as f:
                self._templates[name] = f.read()
        return self._templates[name]

    def bench_headers(self) -> dict[str, str] | None:
        if self.bench_dir is None:
            return None
        try:
            with open(os.path.join(self.bench_dir, "headers.json"), encoding="utf-8") as f:
                return {str(name): str(value) for name, value in json.load(f).items()}
        except FileNotFoundError:
            return None

    def bench_auth_page(self) -> str | None:
        if self.bench_dir is None:
            return None
        try:
            with open(os.path.join(self.bench_dir, "auth-page"), encoding="utf-8") as f:
                name = f.read().strip()
        except FileNotFoundError:
            return None
        return name if name in BENCH_PAGES else None

    def page(self, name: str, values: dict[str, str]) -> bytes:
        text = self.template(name)
        for key, value in values.items():
            text = text.replace("{{" + key + "}}", value)
        if self.test_mode:
            text = text.replace("<head>", "<head>" + TEST_HEAD, 1)
        if self.bench_dir is not None:
            with open(os.path.join(self.bench_dir, "page.js"), encoding="utf-8") as f:
                text = text.replace("<head>", "<head><script>" + f.read() + "</script>", 1)
        return text.encode("utf-8")


def experience_list_html() -> str:
    items = []
    for exp_id, title, meta in EXPERIENCES:
        items.append(
            '<li class="experience">'
            f'<div><div class="experience-title">{html.escape(title)}</div>'
            f'<div class="experience-meta">{html.escape(meta)}</div></div>'
            f'<button class="launch" data-experience-id="{exp_id}">Open</button>'
            "</li>"
        )
    return "\n".join(items)


def course_values() -> dict[str, str]:
    """The course page's generated parts, or a note saying how to make them."""
    try:
        with open(os.path.join(COURSE_GEN_DIR, "cards.html"), encoding="utf-8") as f:
            cards = f.read()
    except FileNotFoundError:
        cards = '<p class="note">Run <code>python3 demo/make_course_assets.py</code> to make this page\'s assets.</p>'
    avatars = "\n".join(f'<li><img src="/static/course/gen/avatar-{n:02d}.png" alt=""></li>' for n in range(1, 13))
    return {"CARDS": cards, "AVATARS": avatars}


def frame_source(value: str) -> str | None:
    """Accepts a path on this server or an absolute http(s) address: nothing that
    could run script in the demo's own origin (javascript:, data:)."""
    if value.startswith("/") and not value.startswith("//"):
        return value
    parsed = urllib.parse.urlsplit(value)
    if parsed.scheme in ("http", "https") and parsed.netloc:
        return value
    return None


class RequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velmora-demo"
    # Headers and body go out in two writes; with Nagle's algorithm the body of a response on a
    # kept-alive connection waited for the client's delayed acknowledgement of the headers.
    disable_nagle_algorithm = True
    server: DemoServer

    def log_message(self, format: str, *args) -> None:  # noqa: A002 (BaseHTTPRequestHandler's name)
        if self.server.app.verbose:
            super().log_message(format, *args)

    # Replies ---------------------------------------------------------------

    def reply(self, status: int, body: bytes = b"", content_type: str = "text/plain; charset=utf-8",
              headers: dict[str, str] | None = None) -> None:
        self.send_response(status)
        if body or status not in (HTTPStatus.NO_CONTENT, HTTPStatus.NOT_MODIFIED):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        # "?history=keep" on a page lets the browser keep it in its back/forward cache, as most
        # real sites do; everything else is never stored.
        if not getattr(self, "history_keep", False):
            self.send_header("Cache-Control", "no-store")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def reply_json(self, value, status: int = HTTPStatus.OK, headers: dict[str, str] | None = None) -> None:
        self.reply(status, json.dumps(value).encode("utf-8"), "application/json", headers)

    def not_found(self) -> None:
        self.reply(HTTPStatus.NOT_FOUND, b"not found\n")

    def read_body(self, limit: int = 4 * 1024 * 1024) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > limit:
            raise ValueError("body too large")
        return self.rfile.read(length) if length else b""

    # Dispatch --------------------------------------------------------------

    def do_GET(self) -> None:
        self.dispatch("GET")

    def do_HEAD(self) -> None:
        self.dispatch("HEAD")

    def do_POST(self) -> None:
        self.dispatch("POST")

    def do_OPTIONS(self) -> None:
        self.dispatch("OPTIONS")

    def dispatch(self, method: str) -> None:
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        app = self.server.app
        self.history_keep = query.get("history") == ["keep"]

        if self.is_update_path(path):
            if update_service is not None and update_service.handle(self, method, path, query):
                return
            if path == "/api/public/desktop-update":
                self.reply(HTTPStatus.NO_CONTENT)
                return
            self.not_found()
            return

        if app.test_mode and path.startswith("/test/"):
            self.test_endpoint(method, path, query)
            return

        if app.bench_dir is not None and path.startswith("/bench/"):
            self.bench_endpoint(method, path)
            return

        if method not in ("GET", "HEAD"):
            self.reply(HTTPStatus.METHOD_NOT_ALLOWED, b"method not allowed\n", headers={"Allow": "GET, HEAD"})
            return

        if path == "/":
            self.reply(HTTPStatus.FOUND, headers={"Location": "/auth"})
        elif path == "/auth" and (bench_page := app.bench_auth_page()) is not None:
            self.bench_page(bench_page)
        elif path == "/auth":
            body = app.page("auth.html", {"EXPERIENCES": experience_list_html()})
            self.reply(HTTPStatus.OK, body, CONTENT_TYPES[".html"], app.bench_headers())
        elif path in ("/course", "/motion"):
            self.bench_page(path[1:])
        elif path.startswith("/play/") and len(path) > len("/play/"):
            exp_id = urllib.parse.unquote(path[len("/play/"):])
            title = next((t for i, t, _ in EXPERIENCES if i == exp_id), "Unknown experience")
            body = app.page("play.html", {"ID": html.escape(exp_id), "TITLE": html.escape(title)})
            self.reply(HTTPStatus.OK, body, CONTENT_TYPES[".html"])
        elif path == "/frame-host":
            src = frame_source(query.get("src", ["/play/" + EXPERIENCES[0][0]])[0])
            if src is None:
                self.reply(HTTPStatus.BAD_REQUEST, b"src must be a path or an http(s) address\n")
                return
            sandboxed = query.get("sandbox", ["0"])[0] not in ("", "0")
            body = app.page("frame-host.html", {
                "SRC": html.escape(src, quote=True),
                "SANDBOX": ' sandbox="allow-scripts"' if sandboxed else "",
                "KIND": "sandboxed frame" if sandboxed else "frame",
            })
            self.reply(HTTPStatus.OK, body, CONTENT_TYPES[".html"])
        elif path.startswith("/static/"):
            self.static_file(path[len("/static/"):])
        elif path == "/favicon.ico":
            self.reply(HTTPStatus.NO_CONTENT)
        else:
            self.not_found()

    def bench_page(self, name: str) -> None:
        values = course_values() if name == "course" else {}
        self.reply(HTTPStatus.OK, self.server.app.page(f"{name}.html", values), CONTENT_TYPES[".html"])

    def is_update_path(self, path: str) -> bool:
        if path == "/api/public/desktop-update" or path.startswith("/updates/"):
            return True
        # The update service's test controls exist only in test mode, like ours.
        return self.server.app.test_mode and path.startswith("/test/update/")

    def static_file(self, name: str) -> None:
        full = os.path.realpath(os.path.join(STATIC_DIR, name))
        if not full.startswith(os.path.realpath(STATIC_DIR) + os.sep) or not os.path.isfile(full):
            self.not_found()
            return
        if name == "testhook.js" and not self.server.app.test_mode:
            self.not_found()
            return
        with open(full, "rb") as f:
            body = f.read()
        kind = CONTENT_TYPES.get(os.path.splitext(full)[1], "application/octet-stream")
        self.reply(HTTPStatus.OK, body, kind)

    # Benchmarks ------------------------------------------------------------

    def bench_endpoint(self, method: str, path: str) -> None:
        app = self.server.app
        assert app.bench_dir is not None
        if path == "/bench/report" and method == "POST":
            received = time.time()
            try:
                report = json.loads(self.read_body())
            except ValueError:
                self.reply(HTTPStatus.BAD_REQUEST, b"bad report\n")
                return
            with app.bench_lock, open(os.path.join(app.bench_dir, "reports.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps({"received": received, "report": report}) + "\n")
            self.reply(HTTPStatus.NO_CONTENT)
        elif path == "/bench/task" and method == "GET":
            try:
                with open(os.path.join(app.bench_dir, "task.json"), "rb") as f:
                    self.reply(HTTPStatus.OK, f.read(), "application/json")
            except FileNotFoundError:
                self.reply(HTTPStatus.NO_CONTENT)
        else:
            self.not_found()

    # Test control ----------------------------------------------------------

    def peer_closed(self) -> bool:
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
        except (OSError, ValueError):
            return True
        return bool(readable)

    def test_endpoint(self, method: str, path: str, query: dict) -> None:
        control = self.server.app.control
        assert control is not None
        # Sandboxed frames have an opaque origin, so their polls are cross-origin.
        cors = {"Access-Control-Allow-Origin": "*"}
        first = lambda name, default="": query.get(name, [default])[0]  # noqa: E731

        if method == "OPTIONS":
            self.reply(HTTPStatus.NO_CONTENT, headers=cors | {
                "Access-Control-Allow-Methods": "GET, POST",
                "Access-Control-Allow-Headers": "Content-Type",
            })
        elif path == "/test/poll" and method == "GET":
            page_id = first("page")
            if not page_id:
                self.reply(HTTPStatus.BAD_REQUEST, b"page missing\n", headers=cors)
                return
            try:
                early = json.loads(first("early", "null"))
            except ValueError:
                early = None
            meta = {
                "href": first("href"),
                "top": first("top") == "1",
                "title": first("title"),
                "origin": first("origin"),
                "early": early,
            }
            job = control.poll(page_id, meta, self.peer_closed)
            if job is None:
                self.reply(HTTPStatus.NO_CONTENT, headers=cors)
            else:
                self.reply_json(job, headers=cors)
        elif path == "/test/result" and method == "POST":
            try:
                message = json.loads(self.read_body())
            except ValueError:
                self.reply(HTTPStatus.BAD_REQUEST, b"bad result\n", headers=cors)
                return
            control.result(message)
            self.reply(HTTPStatus.NO_CONTENT, headers=cors)
        elif path == "/test/bye" and method == "POST":
            self.read_body()
            control.bye(first("page"))
            self.reply(HTTPStatus.NO_CONTENT, headers=cors)
        elif path == "/test/beacon" and method == "POST":
            control.beacon(first("tag"), self.read_body().decode("utf-8", errors="replace"))
            self.reply(HTTPStatus.NO_CONTENT, headers=cors)
        elif path == "/test/beacons" and method == "GET":
            self.reply_json(control.beacons())
        elif path == "/test/pages" and method == "GET":
            self.reply_json(control.pages())
        elif path == "/test/eval" and method == "POST":
            try:
                request = json.loads(self.read_body())
                answer = control.evaluate(str(request["page"]), str(request["code"]),
                                          float(request.get("timeout", 10)), bool(request.get("wait", True)))
            except (ValueError, KeyError, TypeError) as e:
                self.reply(HTTPStatus.BAD_REQUEST, f"bad eval request: {e}\n".encode())
                return
            self.reply_json(answer)
        elif path == "/test/cookies" and method == "GET":
            # What the browser sent: shows whether a cookie travels with requests.
            self.reply_json({"cookie": self.headers.get("Cookie", "")}, headers=cors)
        elif path == "/test/bars.webm" and method == "GET":
            self.reply(HTTPStatus.OK, test_video(), "video/webm", headers=cors)
        elif path == "/test/tone.wav" and method == "GET":
            self.reply(HTTPStatus.OK, tone_wav(), "audio/wav", headers=cors)
        elif path == "/test/reset" and method == "POST":
            self.read_body()
            control.reset()
            self.reply(HTTPStatus.NO_CONTENT)
        else:
            self.not_found()


def tone_wav(seconds: float = 3.0, rate: int = 8000) -> bytes:
    """A 440 Hz tone: media with sound for the autoplay check."""
    import io
    import math
    import struct
    import wave

    frames = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
                      for i in range(int(seconds * rate)))
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(frames)
    return buffer.getvalue()


_test_video: bytes | None = None
_test_video_lock = threading.Lock()


def test_video() -> bytes:
    """Ten seconds of GStreamer's colour bars in VP8 and WebM, made once on first use: a
    picture that is nowhere black, for the full-screen video check."""
    global _test_video
    with _test_video_lock:
        if _test_video is None:
            _test_video = subprocess.run(
                ["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=300", "!",
                 "video/x-raw,width=320,height=240,framerate=30/1", "!", "vp8enc", "deadline=1", "!",
                 "webmmux", "!", "fdsink", "fd=1"],
                capture_output=True, check=True, timeout=60).stdout
        return _test_video


def tls_context(cert: str, key: str) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    return context


def ensure_demo_certificate(cert: str, key: str) -> None:
    if os.path.isfile(cert) and os.path.isfile(key):
        return
    script = os.path.join(os.path.dirname(DEMO_DIR), "scripts", "make-demo-secrets.sh")
    subprocess.run(["bash", script], check=True)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="velmora demo site (loopback only)")
    parser.add_argument("--https-port", type=int, default=8443, help="the site's HTTPS port (default 8443)")
    parser.add_argument("--other-port", type=int, default=8444, help="HTTPS port of another origin (default 8444)")
    parser.add_argument("--http-port", type=int, default=8080, help="plain-http port (default 8080)")
    parser.add_argument("--cert", default=os.path.join(DEMO_DIR, "certs", "dev-cert.pem"))
    parser.add_argument("--key", default=os.path.join(DEMO_DIR, "certs", "dev-key.pem"))
    parser.add_argument("--updates", metavar="DIR", help="folder the update service serves releases from")
    parser.add_argument("--test", action="store_true", help="enable the test-control endpoints")
    parser.add_argument("--verbose", action="store_true", help="log every request on stderr")
    parser.add_argument("--bench", metavar="DIR", help="benchmark mode: pages run DIR/page.js and report to DIR")
    args = parser.parse_args(argv)

    if args.cert == parser.get_default("cert") and args.key == parser.get_default("key"):
        ensure_demo_certificate(args.cert, args.key)
    if update_service is not None and hasattr(update_service, "configure"):
        update_service.configure(args.updates)

    app = DemoApp(args.test, args.verbose, os.path.abspath(args.bench) if args.bench else None)
    tls = tls_context(args.cert, args.key)
    host = "127.0.0.1"
    try:
        servers = [
            DemoServer((host, args.https_port), tls, app),
            DemoServer((host, args.other_port), tls, app),
            DemoServer((host, args.http_port), None, app),
        ]
    except OSError as e:
        print(f"demo server: cannot listen: {e}", file=sys.stderr)
        return 1

    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"ready https://localhost:{args.https_port} https://localhost:{args.other_port} "
          f"http://localhost:{args.http_port}" + (" (test mode)" if args.test else ""), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
