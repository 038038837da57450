"""Drives the real velmora program for the end-to-end tests: an X display with a
window manager and a session bus, the demo site in test mode, the program itself,
script inside its pages and the X properties of its windows.

Everything waits by polling with a deadline; nothing sleeps for a fixed time
except where a test must show that something does NOT happen (`settle`).
"""

from __future__ import annotations

import ctypes
import hashlib
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, TypeVar

T = TypeVar("T")

SCREEN_SIZE = (1920, 1080)
SITE = "https://localhost:8443"
OTHER_ORIGIN = "https://localhost:8444"
PLAIN_HTTP = "http://localhost:8080"
CONTROL = "http://127.0.0.1:8080"

# Posts one call straight onto the shell's wire, as a page or frame that bypasses the
# shell's own script can: `cmd` and `args` are script expressions, so the name and the
# argument text can be anything, not only what JSON.stringify would make. Resolves
# with how the program answered.
POST_RAW = """
const id = 1000000000 + Math.floor(Math.random() * 1000000000);
const cmd = %s;
const args = %s;
const target = window === window.top ? window : window.parent;
return await new Promise((resolve) => {
  addEventListener("message", function answer(e) {
    const reply = e.data && e.data.__velmoraReply;
    if (!reply || reply.id !== id) return;
    removeEventListener("message", answer);
    resolve(reply.ok ? {resolved: reply.value === undefined ? null : reply.value} : {rejected: String(reply.error)});
  });
  target.postMessage({__velmoraIpc: {id, cmd, args}}, "*");
});
"""

# How long an absence check watches before it concludes that nothing happened.
SETTLE_SECONDS = 1.0


class HarnessError(AssertionError):
    pass


class PageScriptError(Exception):
    """The script run in a page threw, or returned a promise that rejected."""


class PageGone(HarnessError):
    pass


def wait_until(condition: Callable[[], T], timeout: float, what: str, interval: float = 0.05) -> T:
    """Polls `condition` until it returns a true value, and returns that value."""
    deadline = time.monotonic() + timeout
    last_error: Exception | None = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except (subprocess.CalledProcessError, ValueError, HarnessError) as e:
            last_error = e
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise HarnessError(f"timed out after {timeout:g}s waiting for {what}{detail}")
        time.sleep(interval)


def settle(seconds: float = SETTLE_SECONDS) -> None:
    time.sleep(seconds)


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    # Runs in the child before exec: should the test runner itself be killed (a ctest
    # timeout), the display, the site and the program go with it instead of lingering.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(args: list[str], **kwargs) -> subprocess.Popen:
    """Starts a helper process in a session of its own, tied to this process's life."""
    return subprocess.Popen(args, start_new_session=True, preexec_fn=_die_with_parent, **kwargs)


def read_line(stream, timeout: float, what: str) -> bytes:
    """One line from a child's pipe, or an error when none comes in time."""
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([stream], [], [], remaining)[0]:
            raise HarnessError(f"{what} did not answer within {timeout:g}s")
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            raise HarnessError(f"{what} exited at start")
        line += chunk
    return line


def _signal_group(process: subprocess.Popen, sig: int, grace: float) -> None:
    try:
        os.killpg(process.pid, sig)
    except ProcessLookupError:
        pass
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        pass


def kill_group(process: subprocess.Popen, grace: float = 3.0) -> None:
    """Ends a process started in a session of its own, and everything it spawned."""
    if process.poll() is None:
        _signal_group(process, signal.SIGTERM, grace)
    # Children (web processes) can outlive a parent that already exited.
    _signal_group(process, signal.SIGKILL, grace)


# ---------------------------------------------------------------------------
# Displays


@dataclass
class SessionBus:
    process: subprocess.Popen
    address: str


def start_session_bus(workdir: Path, env: dict[str, str]) -> SessionBus:
    # Services the bus starts (the accessibility bus among them) keep their sockets in a
    # runtime folder of this bus's own, not in one shared with other test runs.
    bus_runtime = workdir / "bus-runtime"
    bus_runtime.mkdir(mode=0o700, exist_ok=True)
    # Not forked, so the bus stays this process's child and dies with it.
    process = spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                    env={**env, "XDG_RUNTIME_DIR": str(bus_runtime)}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=open(workdir / "dbus.log", "wb"))
    assert process.stdout is not None
    try:
        address = read_line(process.stdout, 15, "the session bus").decode().strip()
    except HarnessError:
        kill_group(process)
        raise
    return SessionBus(process, address)



class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


_CLIENT_MESSAGE = 33
_SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
_SUBSTRUCTURE_REDIRECT_MASK = 1 << 20


class Display:
    """Xvfb on a free display number, a session bus and openbox."""

    def __init__(self, workdir: Path, size: tuple[int, int] = SCREEN_SIZE) -> None:
        self.workdir = workdir
        self.size = size
        self.number: int | None = None
        self.env: dict[str, str] = {}
        self._xvfb: subprocess.Popen | None = None
        self._openbox: subprocess.Popen | None = None
        self._dbus: SessionBus | None = None

    @property
    def name(self) -> str:
        return f":{self.number}"

    def start(self) -> None:
        self.workdir.mkdir(parents=True, exist_ok=True)
        read_end, write_end = os.pipe()
        try:
            self._xvfb = spawn(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=open(self.workdir / "xvfb.log", "wb"))
            os.close(write_end)
            write_end = -1
            text = b""
            deadline = time.monotonic() + 15
            while not text.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not select.select([read_end], [], [], remaining)[0]:
                    raise HarnessError("Xvfb did not report its display number")
                chunk = os.read(read_end, 64)
                if not chunk:
                    raise HarnessError("Xvfb exited at start; see " + str(self.workdir / "xvfb.log"))
                text += chunk
            self.number = int(text.strip())
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)

        self.env = {"DISPLAY": self.name, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1"}
        self._dbus = start_session_bus(self.workdir, self.child_env())
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._dbus.address

        # Openbox reads the user's rc.xml from XDG_CONFIG_HOME: point it at an empty
        # folder so it runs with the system's default configuration.
        wm_config = self.workdir / "wm-config"
        wm_config.mkdir(exist_ok=True)
        self._openbox = spawn(
            ["openbox", "--sm-disable"], env=self.child_env({"XDG_CONFIG_HOME": str(wm_config)}),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(self.workdir / "openbox.log", "wb"))
        wait_until(lambda: "window id" in self.xprop_root("_NET_SUPPORTING_WM_CHECK"), 15, "openbox to start")

    def stop(self) -> None:
        if self._openbox is not None:
            kill_group(self._openbox)
        if self._dbus is not None:
            kill_group(self._dbus.process)
        if self._xvfb is not None:
            kill_group(self._xvfb)

    def child_env(self, extra: dict[str, str] | None = None) -> dict[str, str]:
        env = dict(os.environ)
        env.update(self.env)
        env.update(extra or {})
        return env

    def run(self, *args: str, timeout: float = 10) -> str:
        result = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, env=self.child_env())
        if result.returncode != 0:
            raise subprocess.CalledProcessError(result.returncode, args, result.stdout, result.stderr)
        return result.stdout

    def xprop_root(self, *names: str) -> str:
        return self.run("xprop", "-root", *names)

    def client_windows(self) -> list[int]:
        text = self.xprop_root("_NET_CLIENT_LIST")
        return [int(x, 16) for x in re.findall(r"0x[0-9a-fA-F]+", text)]

    def active_window(self) -> int | None:
        match = re.search(r"0x[0-9a-fA-F]+", self.xprop_root("_NET_ACTIVE_WINDOW"))
        value = int(match.group(0), 16) if match else 0
        return value or None

    def xdotool(self, *args: str) -> str:
        return self.run("xdotool", *args)

    def screenshot(self, path: Path) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-display", self.name, "-window", "root", str(path)],
                       capture_output=True, timeout=20, env=self.child_env())

    def send_wm_message(self, window: int, message: str, data: list[int]) -> None:
        """Sends an EWMH client message to the window manager, as a pager would."""
        xlib = ctypes.CDLL("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                    ctypes.POINTER(_XEvent)]
        xlib.XFlush.argtypes = [ctypes.c_void_p]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        dpy = xlib.XOpenDisplay(self.name.encode())
        if not dpy:
            raise HarnessError(f"cannot open display {self.name}")
        try:
            event = _XEvent()
            event.xclient.type = _CLIENT_MESSAGE
            event.xclient.send_event = 1
            event.xclient.window = window
            event.xclient.message_type = xlib.XInternAtom(dpy, message.encode(), 0)
            event.xclient.format = 32
            for i, value in enumerate(data[:5]):
                event.xclient.data[i] = value
            root = xlib.XDefaultRootWindow(dpy)
            xlib.XSendEvent(dpy, root, 0, _SUBSTRUCTURE_REDIRECT_MASK | _SUBSTRUCTURE_NOTIFY_MASK,
                            ctypes.byref(event))
            xlib.XFlush(dpy)
        finally:
            xlib.XCloseDisplay(dpy)


class WestonDisplay:
    """weston's headless backend, a Wayland display with one output of SCREEN_SIZE and
    weston's desktop shell, and a session bus. Wayland lets no client see where windows
    are, so tests read what the program and its pages report."""

    SOCKET = "wayland-velmora"

    def __init__(self, workdir: Path) -> None:
        self.workdir = workdir
        self.env: dict[str, str] = {}
        self._weston: subprocess.Popen | None = None
        self._dbus: SessionBus | None = None

    def start(self) -> None:
        runtime = self.workdir / "runtime"
        runtime.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        socket = runtime / self.SOCKET
        self._weston = spawn(
            ["weston", "--backend=headless-backend.so", f"--width={SCREEN_SIZE[0]}", f"--height={SCREEN_SIZE[1]}",
             f"--socket={self.SOCKET}", "--idle-time=0", "--no-config", f"--log={self.workdir / 'weston.log'}"],
            env={**os.environ, "XDG_RUNTIME_DIR": str(runtime)}, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)

        def listening() -> bool:
            if self._weston is not None and self._weston.poll() is not None:
                raise AssertionError("weston exited at start; see " + str(self.workdir / "weston.log"))
            return socket.exists()

        wait_until(listening, 15, "weston to listen")
        # A full path, so the program's own XDG_RUNTIME_DIR does not hide the socket.
        self.env = {"WAYLAND_DISPLAY": str(socket), "GDK_BACKEND": "wayland", "NO_AT_BRIDGE": "1"}
        self._dbus = start_session_bus(self.workdir, self.child_env())
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._dbus.address

    def stop(self) -> None:
        if self._dbus is not None:
            kill_group(self._dbus.process)
        if self._weston is not None:
            kill_group(self._weston)

    def child_env(self, extra: dict[str, str] | None = None) -> dict[str, str]:
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.update(self.env)
        env.update(extra or {})
        return env

    def screenshot(self, path: Path) -> None:
        """The headless output is never drawn; the compositor's log stands in for a picture."""
        path.parent.mkdir(parents=True, exist_ok=True)
        log = self.workdir / "weston.log"
        if log.exists():
            shutil.copy(log, path.with_name("weston.log"))


@dataclass
class Geometry:
    x: int
    y: int
    width: int
    height: int


class XWindow:
    """A top-level client window, read through xprop and xwininfo."""

    def __init__(self, display: Display, wid: int) -> None:
        self.display = display
        self.id = wid

    def __repr__(self) -> str:
        return f"XWindow(0x{self.id:x})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, XWindow) and other.id == self.id

    def __hash__(self) -> int:
        return self.id

    def _xprop(self, *names: str) -> str:
        return self.display.run("xprop", "-id", hex(self.id), *names)

    def exists(self) -> bool:
        try:
            self.display.run("xwininfo", "-id", hex(self.id))
            return True
        except subprocess.CalledProcessError:
            return False

    @property
    def title(self) -> str:
        text = self._xprop("_NET_WM_NAME")
        match = re.search(r'= "(.*)"$', text.strip())
        if match:
            return match.group(1)
        text = self._xprop("WM_NAME")
        match = re.search(r'= "(.*)"$', text.strip())
        return match.group(1) if match else ""

    @property
    def pid(self) -> int | None:
        match = re.search(r"= (\d+)", self._xprop("_NET_WM_PID"))
        return int(match.group(1)) if match else None

    def geometry(self) -> Geometry:
        """Position of the client area on the screen and its size."""
        text = self.display.run("xwininfo", "-id", hex(self.id))

        def field(label: str) -> int:
            match = re.search(rf"{label}:\s+(-?\d+)", text)
            if not match:
                raise HarnessError(f"xwininfo gave no {label} for {self}")
            return int(match.group(1))

        return Geometry(field("Absolute upper-left X"), field("Absolute upper-left Y"),
                        field("Width"), field("Height"))

    @property
    def map_state(self) -> str:
        match = re.search(r"Map State:\s+(\w+)", self.display.run("xwininfo", "-id", hex(self.id)))
        return match.group(1) if match else ""

    def net_wm_state(self) -> set[str]:
        text = self._xprop("_NET_WM_STATE")
        if "=" not in text:
            return set()
        return {name.strip().removeprefix("_NET_WM_STATE_") for name in text.split("=", 1)[1].split(",")
                if name.strip()}

    @property
    def maximized(self) -> bool:
        return {"MAXIMIZED_VERT", "MAXIMIZED_HORZ"} <= self.net_wm_state()

    @property
    def hidden(self) -> bool:
        """Minimized (iconified) by the window manager."""
        return "HIDDEN" in self.net_wm_state()

    @property
    def fullscreen(self) -> bool:
        return "FULLSCREEN" in self.net_wm_state()

    def frame_extents(self) -> tuple[int, int, int, int]:
        """Left, right, top and bottom border that the window manager draws."""
        numbers = re.findall(r"\d+", self._xprop("_NET_FRAME_EXTENTS").split("=", 1)[-1])
        if len(numbers) != 4:
            raise HarnessError(f"no _NET_FRAME_EXTENTS on {self}")
        left, right, top, bottom = (int(n) for n in numbers)
        return left, right, top, bottom

    @property
    def decorated(self) -> bool:
        return any(self.frame_extents())

    @property
    def active(self) -> bool:
        return self.display.active_window() == self.id

    # Actions, all through the window manager or the X server as a user would.

    def activate(self) -> None:
        self.display.xdotool("windowactivate", "--sync", str(self.id))

    def close_by_window_manager(self) -> None:
        """What the WM's close button or shortcut does: the client gets WM_DELETE_WINDOW."""
        self.display.send_wm_message(self.id, "_NET_CLOSE_WINDOW", [0, 2])

    def wait_for(self, condition: Callable[["XWindow"], bool], what: str, timeout: float = 10) -> None:
        wait_until(lambda: condition(self), timeout, f"{self} ({self.title!r}) {what}")


# ---------------------------------------------------------------------------
# Demo site and the pages that run its test hook


class PageInfo:
    def __init__(self, site: "DemoSite", data: dict) -> None:
        self.site = site
        self.id: str = data["id"]
        self.seq: int = data["seq"]
        self.href: str = data["href"]
        self.top: bool = data["top"]
        self.title: str = data["title"]
        self.origin: str = data.get("origin", "")
        self.early: dict = data.get("early") or {}
        self.live: bool = data.get("live", False)

    def __repr__(self) -> str:
        kind = "top" if self.top else "frame"
        return f"Page({self.href!r}, {kind}, seq={self.seq})"

    def eval(self, body: str, timeout: float = 10):
        """Runs `body` as the body of an async function in the page; returns its
        JSON value, raises PageScriptError when it throws or rejects."""
        answer = self.site.control("/test/eval", {"page": self.id, "code": body, "timeout": timeout, "wait": True},
                                   timeout=timeout + 5)
        status = answer.get("status")
        if status == "ok":
            return answer.get("value")
        if status == "error":
            raise PageScriptError(answer.get("error", ""))
        if status == "gone":
            raise PageGone(f"{self} went away before answering")
        raise HarnessError(f"{self} did not answer within {timeout:g}s")

    def run(self, body: str) -> None:
        """Starts `body` in the page without waiting (for script that ends the page
        or the program)."""
        answer = self.site.control("/test/eval", {"page": self.id, "code": body, "wait": False})
        if answer.get("status") != "queued":
            raise PageGone(f"{self} is gone")

    def navigate_once_site_is_down(self, address: str) -> None:
        """Makes the page go to `address` as soon as its site stops answering, as a learner
        following a link during an outage would; returns once the page is watching."""
        self.eval(f"""(async () => {{
            for (;;) {{
                try {{ await fetch('/auth', {{cache: 'no-store'}}); }}
                catch (e) {{ location.href = {json.dumps(address)}; return; }}
                await new Promise(r => setTimeout(r, 100));
            }}
        }})(); return true;""")

    def settle_call(self, expression: str, timeout: float = 10) -> dict:
        """Awaits a promise expression in the page and reports how it settled:
        {"resolved": value} or {"rejected": text}."""
        return self.eval(
            f"try {{ return {{resolved: await ({expression})}}; }}"
            f" catch (e) {{ return {{rejected: typeof e === 'string' ? e : String(e && e.message || e)}}; }}",
            timeout)


class DemoSite:
    def __init__(self, source_dir: Path, workdir: Path, options: list[str]) -> None:
        self.source_dir = source_dir
        self.workdir = workdir
        self.options = options
        self._process: subprocess.Popen | None = None

    def start(self) -> None:
        self.workdir.mkdir(parents=True, exist_ok=True)
        log = open(self.workdir / "demo-site.log", "wb")
        self._process = spawn(
            ["/usr/bin/python3", str(self.source_dir / "demo" / "server.py"), "--test", *self.options],
            cwd=self.source_dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        assert self._process.stdout is not None
        try:
            line = b""
            while b"ready" not in line:
                line = read_line(self._process.stdout, 20, "the demo site")
        except HarnessError as e:
            self.stop()
            log_text = (self.workdir / "demo-site.log").read_text(errors="replace")
            raise HarnessError(f"{e} (are ports 8443, 8444 and 8080 free?):\n{log_text}") from None

    def stop(self) -> None:
        """Ends the site; its ports refuse connections until `start` opens them again."""
        if self._process is not None:
            kill_group(self._process)
            self._process = None

    @property
    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    def control(self, path: str, body: dict | None = None, timeout: float = 10):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(CONTROL + path, data=data, method="GET" if body is None else "POST")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(request, timeout=timeout) as response:
            payload = response.read()
        return json.loads(payload) if payload else None

    def reset(self) -> None:
        self.control("/test/reset", {})

    def pages(self) -> list[PageInfo]:
        return [PageInfo(self, p) for p in self.control("/test/pages")]

    def wait_page(self, url_part: str, top: bool = True, timeout: float = 20, after: PageInfo | None = None,
                  exact: bool = False) -> PageInfo:
        """The newest live page whose address contains `url_part` (or equals it
        with `exact`), in a top frame or in a sub-frame as asked."""

        def find() -> PageInfo | None:
            matches = [p for p in self.pages()
                       if p.live and p.top == top and (p.href == url_part if exact else url_part in p.href)
                       and (after is None or p.seq > after.seq)]
            return max(matches, key=lambda p: p.seq) if matches else None

        kind = "top-level page" if top else "frame"
        return wait_until(find, timeout, f"a {kind} at {url_part!r}", interval=0.1)


# ---------------------------------------------------------------------------
# The program


MAIN_TITLE = "velmora"
OFFLINE_PLUM = (0x1A, 0x11, 0x20)
EXPERIENCE_TITLE = "velmora experience"


class Velmora:
    def __init__(self, binary: Path, display: Display, site: DemoSite, home: Path) -> None:
        self.binary = binary
        self.display = display
        self.site = site
        self.home = home
        self.process: subprocess.Popen | None = None
        self.log_path = home / "velmora.log"

    # Life cycle

    def xdg_env(self) -> dict[str, str]:
        dirs = {name: self.home / name.lower() for name in
                ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")}
        # The web process sandbox puts the sockets of its D-Bus proxies in the runtime folder, and
        # a socket's path holds at most 107 bytes: under the test's long temporary folder there
        # would be no room left. One short folder per home, the same for every run over it.
        digest = hashlib.sha1(str(self.home.resolve()).encode()).hexdigest()[:12]
        dirs["XDG_RUNTIME_DIR"] = Path(tempfile.gettempdir()) / f"velmora-run-{digest}"
        for path in dirs.values():
            path.mkdir(parents=True, exist_ok=True)
        dirs["XDG_RUNTIME_DIR"].chmod(0o700)
        return {name: str(path) for name, path in dirs.items()}

    def start(self, *args: str, extra_env: dict[str, str] | None = None) -> None:
        if not self.binary.is_file():
            raise HarnessError(f"no velmora program at {self.binary} (build it, or set VELMORA_BINARY)")
        env = self.display.child_env(self.xdg_env())
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        env.update(extra_env or {})
        self.home.mkdir(parents=True, exist_ok=True)
        log = open(self.log_path, "ab")
        self.process = spawn([str(self.binary), *args], env=env, cwd=self.home,
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def stop(self) -> None:
        if self.process is not None:
            kill_group(self.process)

    @property
    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def wait_exit(self, timeout: float = 15) -> int:
        assert self.process is not None
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"velmora still running after {timeout:g}s") from None

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def save_artifacts(self, folder: Path) -> None:
        folder.mkdir(parents=True, exist_ok=True)
        self.display.screenshot(folder / "screen.png")
        for log in (self.log_path, self.site.workdir / "demo-site.log"):
            if log.exists():
                shutil.copy(log, folder / log.name)
        try:
            (folder / "pages.json").write_text(json.dumps(self.site.control("/test/pages"), indent=2))
        except (OSError, urllib.error.URLError):
            pass

    # Windows

    def windows(self, title: str | None = None) -> list[XWindow]:
        """Managed top-level windows of this program, optionally with an exact title."""
        found = []
        for wid in self.display.client_windows():
            window = XWindow(self.display, wid)
            try:
                if self.process is not None and window.pid not in (None, self.process.pid):
                    continue
                if title is None or window.title == title:
                    found.append(window)
            except subprocess.CalledProcessError:
                continue  # closed while we looked
        return found

    def window(self, title: str = MAIN_TITLE, timeout: float = 20) -> XWindow:
        """Waits for exactly one managed window with this title and returns it."""

        def one() -> XWindow | None:
            self.check_running()
            matches = self.windows(title)
            if len(matches) > 1:
                raise HarnessError(f"{len(matches)} windows titled {title!r}")
            return matches[0] if matches else None

        return wait_until(one, timeout, f"a window titled {title!r}")

    def main_window(self, timeout: float = 20) -> XWindow:
        return self.window(MAIN_TITLE, timeout)

    def check_running(self) -> None:
        if self.process is not None and self.process.poll() is not None:
            raise AssertionError(f"velmora exited with status {self.process.returncode}:\n{self.log()[-4000:]}")

    def descendants_named(self, prefix: str) -> list[int]:
        """The program's descendants whose name starts with `prefix` (the kernel keeps 15
        characters of a name)."""
        assert self.process is not None
        children: dict[int, list[int]] = {}
        names: dict[int, str] = {}
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            # The name sits in parentheses and may hold spaces; the parent follows the state.
            names[int(entry.name)] = stat[stat.index("(") + 1:stat.rindex(")")]
            parent = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(parent, []).append(int(entry.name))
        found, pending = [], [self.process.pid]
        while pending:
            for child in children.get(pending.pop(), []):
                pending.append(child)
                if names[child].startswith(prefix):
                    found.append(child)
        return found

    def web_processes(self) -> list[int]:
        """Process ids of the program's WebKit web processes (its descendants)."""
        return self.descendants_named("WebKitWebProces")

    def window_pixels(self, window: XWindow) -> tuple[int, int, bytes]:
        """Width, height and the RGB bytes of the window's client area as shown."""
        geometry = window.geometry()
        raw = subprocess.run(
            ["import", "-display", self.display.name, "-window", hex(window.id), "-depth", "8", "rgb:-"],
            capture_output=True, timeout=20, env=self.display.child_env(), check=True).stdout
        if len(raw) != geometry.width * geometry.height * 3:
            raise HarnessError("unexpected screenshot size")
        return geometry.width, geometry.height, raw

    def shows_offline_page(self, window: XWindow) -> bool:
        """Whether the window shows the offline page: a window-filling dark plum background
        with one line of light text in its middle."""
        width, height, raw = self.window_pixels(window)

        def pixel(x: int, y: int) -> tuple[int, int, int]:
            i = (y * width + x) * 3
            return raw[i], raw[i + 1], raw[i + 2]

        corners = [(2, 2), (width - 3, 2), (2, height - 3), (width - 3, height - 3), (width // 2, 10)]
        if any(pixel(x, y) != OFFLINE_PLUM for x, y in corners):
            return False
        light = [(x, y) for y in range(0, height, 2) for x in range(0, width, 2) if min(pixel(x, y)) > 0xC0]
        if len(light) < 50:
            return False
        xs = [x for x, _ in light]
        ys = [y for _, y in light]
        centre_x = (min(xs) + max(xs)) / 2
        centre_y = (min(ys) + max(ys)) / 2
        # One line of text, centred both ways.
        return abs(centre_x - width / 2) < 20 and abs(centre_y - height / 2) < 20 and max(ys) - min(ys) < 60

    # Pages

    def wait_page(self, url_part: str, top: bool = True, timeout: float = 20, after: PageInfo | None = None,
                  exact: bool = False) -> PageInfo:
        self.check_running()
        return self.site.wait_page(url_part, top=top, timeout=timeout, after=after, exact=exact)

    def main_page(self, timeout: float = 20) -> PageInfo:
        return self.wait_page(SITE + "/auth", timeout=timeout)

    # Common steps

    def started(self) -> tuple[XWindow, PageInfo]:
        """The main window and its sign-in page, once both are up."""
        page = self.main_page()
        window = self.main_window()
        window.wait_for(lambda w: w.map_state == "IsViewable", "to be mapped")
        return window, page

    def open_experience(self, main: PageInfo, exp_id: str) -> tuple[XWindow, PageInfo]:
        """Opens an experience from the main page; its window once mapped, and its page."""
        outcome = main.settle_call(f"velmoraDesktop.launchExperience({json.dumps(exp_id)})")
        assert outcome == {"resolved": None}
        page = self.wait_page(f"{SITE}/play/{exp_id}")
        window = wait_until(lambda: next((w for w in self.windows(EXPERIENCE_TITLE) if w.map_state == "IsViewable"),
                                         None), 15, "the experience window to be mapped")
        return window, page


def new_workdir(prefix: str) -> Path:
    return Path(tempfile.mkdtemp(prefix=prefix))
