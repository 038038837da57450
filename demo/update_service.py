"""The demo site's update service: release manifests and packages from a folder.

Plugged into a BaseHTTPRequestHandler-based server through two functions:

  configure(updates_dir)        the folder to serve releases from (None: no releases)
  handle(handler, method, path, query) -> bool
                                answers and returns True for the paths below

Paths:

  GET /api/public/desktop-update?runtime=..&target=..&arch=..&current_version=..
      The manifest: <updates>/latest.json, with every "{{origin}}" in it replaced by the
      origin the request came to (for example https://127.0.0.1:8443), so package URLs
      point back at this server. Answers 204 No Content when there is no latest.json.
      Deciding whether the announced version is newer is the client's business.
  GET /updates/<file>
      A file of the updates folder (packages and their .sig files). No subfolders.

Test controls (the host server only routes /test/update/... to us in test mode):

  GET|POST /test/update/mode?manifest=MODE&package=MODE&stall_seconds=N
      How later manifest and package requests are answered; give either or both.
      MODE is one of
        normal   as above
        204      No Content
        404      Not Found (any other three-digit status works the same way)
        empty    200 with an empty body
        stall    status, headers and the first bytes of the body, then nothing for
                 stall_seconds (default 600) or until /test/update/reset
        hang     reads the request and sends nothing at all, like stall
        drop     status, headers with the full Content-Length, half the body, then the
                 connection is closed
        chunked  the body in chunked transfer coding, without Content-Length
        liar     the body in chunked transfer coding with a Content-Length of 10 beside it
        huge     a Content-Length of 2^63, half the body, then the connection is closed
        headdrop status and headers with the full Content-Length, then the connection is
                 closed before any body byte
        trickle  status and headers with the full Content-Length, then 2 bytes every 50 ms
                 for stall_seconds or until /test/update/reset
        endless  no Content-Length: 64 KiB pieces until the client leaves, stall_seconds
                 pass or /test/update/reset
  GET /test/update/log
      The requests seen so far, oldest first: [{"method", "path", "query", "raw_query",
      "headers"}], where query maps a name to its list of values and raw_query is the query
      text as sent.
  GET /test/update/redirect?to=URL
      302 Found to URL, for checking how clients follow redirects.
  GET /test/update/hops?n=N&to=URL
      A chain of N redirects (302 Found) that ends at URL.
  GET|POST /test/update/reset
      Modes back to normal, stalled answers released, log cleared.

Publishing a release into an updates folder (what a release step does on a real service):

  publish(updates_dir, package, version, secret_key)
  python3 demo/update_service.py publish UPDATES_DIR PACKAGE VERSION SECRET_KEY
      Copies PACKAGE into the folder, signs it with packaging/linux/sign-release.sh (whose
      trusted comment always names the version) and writes latest.json announcing VERSION for
      Linux x86_64.

Python 3 standard library only; nothing here depends on the host server's internals.
"""

from __future__ import annotations

import base64
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

MANIFEST_PATH = "/api/public/desktop-update"
UPDATES_PREFIX = "/updates/"
TEST_PREFIX = "/test/update/"
MANIFEST_FILE = "latest.json"
MODES = ("normal", "empty", "stall", "hang", "drop", "chunked", "liar", "huge", "headdrop",
         "trickle", "endless")
CHUNK_SIZE = 64 * 1024
SIGN_RELEASE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging", "linux",
                            "sign-release.sh")

_lock = threading.Lock()
_updates_dir: str | None = None
_modes = {"manifest": "normal", "package": "normal"}
_stall_seconds = 600.0
_release = threading.Event()
_log: list[dict] = []


def configure(updates_dir: str | None) -> None:
    global _updates_dir
    with _lock:
        _updates_dir = os.path.abspath(updates_dir) if updates_dir else None


def handle(handler, method: str, path: str, query: dict) -> bool:
    try:
        if path == MANIFEST_PATH:
            if method not in ("GET", "HEAD"):
                return _reply(handler, 405, b"method not allowed\n")
            _record(handler, method, path, query)
            return _manifest(handler, method)
        if path.startswith(UPDATES_PREFIX):
            if method not in ("GET", "HEAD"):
                return _reply(handler, 405, b"method not allowed\n")
            _record(handler, method, path, query)
            return _package(handler, method, path[len(UPDATES_PREFIX):])
        if path.startswith(TEST_PREFIX):
            return _test_control(handler, path[len(TEST_PREFIX):], query)
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError, TimeoutError):
        # The client went away mid-answer; nothing is left to tell it.
        handler.close_connection = True
        return True
    return False


# --- answers -------------------------------------------------------------------------------

def _manifest(handler, method: str) -> bool:
    mode = _mode("manifest")
    if mode != "normal":
        body = _manifest_text(handler) or b'{"version":"0.0.0"}'
        return _answer_in_mode(handler, method, mode, body, "application/json")
    text = _manifest_text(handler)
    if text is None:
        return _reply(handler, 204)
    return _reply(handler, 200, text, "application/json", head_only=method == "HEAD")


def _manifest_text(handler) -> bytes | None:
    with _lock:
        folder = _updates_dir
    if folder is None:
        return None
    try:
        with open(os.path.join(folder, MANIFEST_FILE), "rb") as f:
            text = f.read()
    except OSError:
        return None
    return text.replace(b"{{origin}}", _origin(handler).encode("utf-8"))


def _package(handler, method: str, name: str) -> bool:
    with _lock:
        folder = _updates_dir
    name = urllib.parse.unquote(name)
    if folder is None or not name or "/" in name or "\\" in name or name in (".", ".."):
        return _reply(handler, 404, b"not found\n")
    full = os.path.join(folder, name)
    if not os.path.isfile(full):
        return _reply(handler, 404, b"not found\n")
    mode = _mode("package")
    with open(full, "rb") as f:
        body = f.read()
    if mode != "normal":
        return _answer_in_mode(handler, method, mode, body, "application/octet-stream")
    return _reply(handler, 200, body, "application/octet-stream", head_only=method == "HEAD")


def _answer_in_mode(handler, method: str, mode: str, body: bytes, content_type: str) -> bool:
    if mode.isdigit() and len(mode) == 3:
        status = int(mode)
        return _reply(handler, status, b"" if status in (204, 304) else f"status {status}\n".encode())
    if mode == "empty":
        return _reply(handler, 200, b"", content_type)
    if mode == "hang":
        _hold(handler)
        return True
    if mode == "stall":
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body[: max(1, min(len(body) // 2, 16))])
        handler.wfile.flush()
        _hold(handler)
        return True
    if mode == "drop":
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(body) + 1))
        handler.end_headers()
        handler.wfile.write(body[: len(body) // 2])
        handler.wfile.flush()
        handler.close_connection = True
        return True
    if mode == "chunked":
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Transfer-Encoding", "chunked")
        handler.send_header("Cache-Control", "no-store")
        handler.end_headers()
        if method != "HEAD":
            _write_chunked(handler, body)
        handler.wfile.flush()
        return True
    if mode == "liar":
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Transfer-Encoding", "chunked")
        handler.send_header("Content-Length", "10")
        handler.end_headers()
        _write_chunked(handler, body)
        handler.wfile.flush()
        return True
    if mode in ("huge", "headdrop"):
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(2**63) if mode == "huge" else str(len(body)))
        handler.end_headers()
        if mode == "huge":
            handler.wfile.write(body[: len(body) // 2])
        handler.wfile.flush()
        handler.close_connection = True
        return True
    if mode == "trickle":
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        _pace(handler, lambda offset: body[offset:offset + 2], 0.05)
        return True
    if mode == "endless":
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Connection", "close")
        handler.end_headers()
        piece = (body or b"x") * (CHUNK_SIZE // max(1, len(body)) + 1)
        _pace(handler, lambda offset: piece[:CHUNK_SIZE], 0)
        return True
    return _reply(handler, 200, body, content_type, head_only=method == "HEAD")


def _write_chunked(handler, body: bytes) -> None:
    for start in range(0, len(body), CHUNK_SIZE):
        piece = body[start:start + CHUNK_SIZE]
        handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
    handler.wfile.write(b"0\r\n\r\n")


def _pace(handler, next_piece, interval: float) -> None:
    """Writes next_piece(offset) every interval seconds until it is empty, the client leaves,
    stall_seconds pass or the test resets."""
    with _lock:
        seconds = _stall_seconds
        released = _release
    deadline = time.monotonic() + seconds
    offset = 0
    while time.monotonic() < deadline and not released.is_set():
        piece = next_piece(offset)
        if not piece:
            break
        handler.wfile.write(piece)
        handler.wfile.flush()
        offset += len(piece)
        if interval:
            released.wait(interval)
    handler.close_connection = True


def _hold(handler) -> None:
    with _lock:
        seconds = _stall_seconds
    _release.wait(seconds)
    handler.close_connection = True


def _reply(handler, status: int, body: bytes = b"", content_type: str = "text/plain; charset=utf-8",
           head_only: bool = False) -> bool:
    handler.send_response(status)
    if status not in (204, 304):
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(body)))
    handler.send_header("Cache-Control", "no-store")
    handler.end_headers()
    if body and not head_only and status not in (204, 304):
        for start in range(0, len(body), CHUNK_SIZE):
            handler.wfile.write(body[start:start + CHUNK_SIZE])
    handler.wfile.flush()
    return True


# --- test controls -------------------------------------------------------------------------

def _test_control(handler, action: str, query: dict) -> bool:
    global _stall_seconds, _release
    if action == "mode":
        changes = {}
        for target in ("manifest", "package"):
            if target in query:
                mode = query[target][0]
                if mode not in MODES and not (mode.isdigit() and len(mode) == 3):
                    return _reply(handler, 400, f"unknown mode {mode}\n".encode())
                changes[target] = mode
        with _lock:
            _modes.update(changes)
            if "stall_seconds" in query:
                _stall_seconds = float(query["stall_seconds"][0])
            state = dict(_modes, stall_seconds=_stall_seconds)
        return _reply(handler, 200, json.dumps(state).encode(), "application/json")
    if action == "redirect":
        target = (query.get("to") or [""])[0]
        handler.send_response(302)
        handler.send_header("Location", target)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        return True
    if action == "hops":
        hops = int((query.get("n") or ["1"])[0])
        target = (query.get("to") or [""])[0]
        if hops > 1:
            target = TEST_PREFIX + "hops?" + urllib.parse.urlencode({"n": hops - 1, "to": target})
        handler.send_response(302)
        handler.send_header("Location", target)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        return True
    if action == "log":
        with _lock:
            entries = list(_log)
        return _reply(handler, 200, json.dumps(entries).encode(), "application/json")
    if action == "reset":
        with _lock:
            _modes.update(manifest="normal", package="normal")
            _stall_seconds = 600.0
            _log.clear()
            released, _release = _release, threading.Event()
        released.set()
        return _reply(handler, 200, b"{}", "application/json")
    return _reply(handler, 404, b"not found\n")


def _record(handler, method: str, path: str, query: dict) -> None:
    entry = {
        "method": method,
        "path": path,
        "query": {name: list(values) for name, values in query.items()},
        "raw_query": urllib.parse.urlsplit(handler.path).query,
        "headers": {name: value for name, value in handler.headers.items()},
    }
    with _lock:
        _log.append(entry)


def _mode(target: str) -> str:
    with _lock:
        return _modes[target]


def _origin(handler) -> str:
    scheme = "https" if isinstance(handler.connection, ssl.SSLSocket) else "http"
    host = handler.headers.get("Host")
    if not host:
        address, port = handler.server.server_address[:2]
        host = f"{address}:{port}"
    return f"{scheme}://{host}"


# --- publishing ----------------------------------------------------------------------------

def publish(updates_dir: str, package: str, version: str, secret_key: str,
            notes: str = "", platforms: tuple[str, ...] = ("linux-x86_64",)) -> dict:
    """Puts a signed release into updates_dir and returns the manifest written to latest.json.

    Signing goes through sign-release.sh, which refuses a release without a version, so a
    signature made here is never valid for another version number."""
    name = os.path.basename(package)
    target = os.path.join(updates_dir, name)
    if os.path.abspath(package) != os.path.abspath(target):
        shutil.copyfile(package, target)
    signature = target + ".minisig"
    subprocess.run(["bash", SIGN_RELEASE, target, version, secret_key, signature], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(signature, "rb") as f:
        encoded = base64.b64encode(f.read()).decode("ascii")
    entry = {"url": "{{origin}}" + UPDATES_PREFIX + urllib.parse.quote(name), "signature": encoded}
    manifest = {
        "version": version,
        "notes": notes,
        "pub_date": "2026-01-01T00:00:00Z",
        "platforms": {platform: entry for platform in platforms},
    }
    with open(os.path.join(updates_dir, MANIFEST_FILE), "w", encoding="utf-8") as f:
        json.dump(manifest, f)
    return manifest


if __name__ == "__main__":
    if len(sys.argv) != 6 or sys.argv[1] != "publish":
        sys.exit("usage: update_service.py publish UPDATES_DIR PACKAGE VERSION SECRET_KEY")
    publish(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
