"""Fixtures of the end-to-end tests.

The tests of one file share an X display (with openbox and a session bus) and one
demo site; each test starts its own velmora with fresh per-user folders. On a
failure the screen, the program's output and the page registry are kept in
VELMORA_E2E_ARTIFACTS (default: a folder under the system's temporary folder).
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from harness import DemoSite, Display, Velmora, WestonDisplay, kill_group, new_workdir, read_line, spawn

TOOLS = Path(__file__).resolve().parent / "tools"

SOURCE_DIR = Path(os.environ.get("VELMORA_SOURCE_DIR") or Path(__file__).resolve().parents[2])
BINARY = Path(os.environ.get("VELMORA_BINARY") or SOURCE_DIR / "build" / "velmora")
ARTIFACTS = Path(os.environ.get("VELMORA_E2E_ARTIFACTS") or Path(tempfile.gettempdir()) / "velmora-e2e-artifacts")


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


def _failed(request) -> bool:
    report = getattr(request.node, "report_call", None)
    return report is not None and report.failed


@pytest.fixture(scope="session")
def workdir():
    path = new_workdir("velmora-e2e-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def display(workdir):
    screen = Display(workdir / "display")
    try:
        screen.start()
        yield screen
    finally:
        screen.stop()


@pytest.fixture(scope="session")
def weston(workdir):
    screen = WestonDisplay(workdir / "weston")
    try:
        screen.start()
        yield screen
    finally:
        screen.stop()


@pytest.fixture(scope="module")
def demo_site_options() -> list[str]:
    """Extra command-line options of the demo site; a test module may override it."""
    return []


@pytest.fixture(scope="module")
def demo_site(workdir, demo_site_options):
    site = DemoSite(SOURCE_DIR, workdir / "site", demo_site_options)
    try:
        site.start()
        yield site
    finally:
        site.stop()


@pytest.fixture
def launch_velmora(request, display, demo_site, tmp_path):
    """Starts velmora; call it again with the same `home` to start it over the
    same per-user folders (a second run). `on` names another display (the weston
    fixture) than the X one."""
    started: list[Velmora] = []

    def launch(home: Path | None = None, *args: str, extra_env: dict[str, str] | None = None,
               on=None) -> Velmora:
        # A test may start the program while the site is down on purpose.
        if demo_site.running:
            demo_site.reset()
        app = Velmora(BINARY, on or display, demo_site, home or tmp_path / f"home{len(started)}")
        started.append(app)
        app.start(*args, extra_env=extra_env)
        return app

    yield launch

    if _failed(request) and started:
        name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.nodeid)
        started[-1].save_artifacts(ARTIFACTS / name)
        print(f"\nartifacts of the failure: {ARTIFACTS / name}")
    for app in started:
        app.stop()


@pytest.fixture
def velmora(launch_velmora) -> Velmora:
    return launch_velmora()


@pytest.fixture
def notifications(display, tmp_path):
    """A notification server on the test's session bus; reads back what it was asked to show."""
    record = tmp_path / "notifications.jsonl"
    record.touch()
    server = spawn(["/usr/bin/python3", str(TOOLS / "notification_server.py"), str(record)],
                   env=display.child_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                   stderr=open(tmp_path / "notification-server.log", "wb"))
    assert server.stdout is not None
    try:
        read_line(server.stdout, 15, "the notification server")
        yield lambda: [json.loads(line) for line in record.read_text().splitlines()]
    finally:
        kill_group(server)
