"""WebDriver sessions on velmora for the end-to-end tests: WebKit's own driver,
WebKitWebDriver, started on a free port under the tests' X display, and a
Selenium client whose browser options name the program to launch.

The driver starts the program itself, with the driver's environment: the
per-user folders and display of a test are therefore given to the driver.
"""

from __future__ import annotations

import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from harness import Display, HarnessError, Velmora, kill_group, spawn, wait_until

WEBDRIVER = Path("/usr/bin/WebKitWebDriver")

# Symbols only a program that lets a WebDriver session in imports from WebKit.
AUTOMATION_SYMBOLS = ("webkit_web_context_set_automation_allowed",
                      "webkit_automation_session_set_application_info")


def imported_symbols(binary: Path) -> set[str]:
    """The dynamic symbols the program takes from its libraries."""
    text = subprocess.run(["nm", "-D", "--undefined-only", str(binary)], capture_output=True, text=True,
                          check=True).stdout
    return {line.split()[-1].split("@")[0] for line in text.splitlines() if line.strip()}


def has_automation(binary: Path) -> bool:
    return bool(imported_symbols(binary) & set(AUTOMATION_SYMBOLS))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverServer:
    """One WebKitWebDriver process; the programs it launches are its children and
    end with it."""

    def __init__(self, display: Display, home: Path) -> None:
        self.display = display
        self.home = home
        self.port = free_port()
        self.log_path = home / "webdriver.log"
        self._process: subprocess.Popen | None = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> None:
        if not WEBDRIVER.is_file():
            raise HarnessError(f"no {WEBDRIVER} (Debian package webkit2gtk-driver; run scripts/setup.sh)")
        self.home.mkdir(parents=True, exist_ok=True)
        # The same folders and settings the harness gives a program it starts itself.
        folders = Velmora(WEBDRIVER, self.display, None, self.home).xdg_env()  # type: ignore[arg-type]
        env = self.display.child_env(folders)
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        self._process = spawn([str(WEBDRIVER), f"--port={self.port}"], env=env, cwd=self.home,
                              stdin=subprocess.DEVNULL, stdout=open(self.log_path, "ab"),
                              stderr=subprocess.STDOUT)

        def ready() -> bool:
            if self._process is not None and self._process.poll() is not None:
                raise AssertionError(f"WebKitWebDriver exited at start:\n{self.log()}")
            try:
                with urllib.request.urlopen(self.url + "/status", timeout=2) as response:
                    return response.status == 200
            except (OSError, urllib.error.URLError):
                return False

        wait_until(ready, 15, "WebKitWebDriver to listen")

    def stop(self) -> None:
        if self._process is not None:
            kill_group(self._process)
            self._process = None

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def request_session(self, binary: Path, timeout: float) -> dict | None:
        """A bare New Session request naming only the binary; its JSON answer, or
        None when none comes in time."""
        body = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": str(binary), "args": []}}}}
        request = urllib.request.Request(self.url + "/session", data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"{}")
        except TimeoutError:
            return None
        except urllib.error.URLError as e:
            if isinstance(e.reason, TimeoutError):
                return None
            raise

    def session(self, binary: Path, *args: str, timeout: float = 60):
        """A new Selenium session whose browser is `binary`: the way a web app's
        test suite starts one."""
        from selenium import webdriver
        from selenium.webdriver.webkitgtk.options import Options

        options = Options()
        options.binary_location = str(binary)
        for arg in args:
            options.add_argument(arg)
        # Selenium asks for WebKit's MiniBrowser by default; the driver matches the
        # name against the one the program reports.
        options.set_capability("browserName", "velmora")
        started = time.monotonic()
        session = webdriver.Remote(command_executor=self.url, options=options)
        session.set_script_timeout(10)
        session.started_after = time.monotonic() - started
        return session


def program_windows(display: Display, title: str) -> list:
    """Managed windows with this exact title (velmora is the only program on the display)."""
    from harness import XWindow

    found = []
    for wid in display.client_windows():
        window = XWindow(display, wid)
        try:
            if window.title == title:
                found.append(window)
        except subprocess.CalledProcessError:
            continue
    return found


def process_ended(pid: int) -> bool:
    """Gone, or a zombie its parent has not reaped yet."""
    try:
        status = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return True
    return status.rsplit(")", 1)[1].split()[0] == "Z"


@pytest.fixture
def automation_binary() -> Path:
    value = os.environ.get("VELMORA_AUTOMATION_BINARY")
    if not value:
        pytest.skip("VELMORA_AUTOMATION_BINARY is not set: no build configured with -DVELMORA_AUTOMATION=ON")
    binary = Path(value)
    if not binary.is_file():
        raise HarnessError(f"VELMORA_AUTOMATION_BINARY names no program: {binary}")
    return binary


@pytest.fixture
def webdriver_server(display, demo_site, tmp_path):
    demo_site.reset()
    server = WebDriverServer(display, tmp_path / "home")
    server.start()
    yield server
    server.stop()
