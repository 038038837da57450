"""velmora end to end: the program keeps its windows usable when the site goes away
and when a web process dies, and keeps window placements across a kill. The demo
site is stopped and started again on the same ports; every test leaves it running."""

from __future__ import annotations

import json
import os
import signal
from pathlib import Path

import pytest

from harness import SITE, DemoSite, PageInfo, Velmora, XWindow, wait_until

EXPERIENCE = "3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01"
# Long enough for several retries with a growing wait, on a loaded machine.
RECOVERY_TIMEOUT = 90


@pytest.fixture
def site(demo_site: DemoSite):
    yield demo_site
    if not demo_site.running:
        demo_site.start()


def wait_offline(app: Velmora, window: XWindow) -> None:
    wait_until(lambda: app.shows_offline_page(window), 30, "the offline page")
    window.wait_for(lambda w: w.decorated, "to carry the system's title bar")


def outer_place(window: XWindow) -> tuple[int, int, int, int]:
    """Where the user sees the window: its frame's corner and its client area's size."""
    left, _, top, _ = window.frame_extents()
    g = window.geometry()
    return g.x - left, g.y - top, g.width, g.height


def assert_bridge_works(window: XWindow, page: PageInfo) -> None:
    assert page.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    window.wait_for(lambda w: w.maximized, "to be maximized by the page")


def test_start_while_site_is_down_shows_offline_page_until_sign_in_page_comes_back_frameless(
        launch_velmora, site):
    site.stop()
    app = launch_velmora()
    window = app.main_window()
    wait_offline(app, window)
    place = outer_place(window)

    site.start()
    page = app.main_page(timeout=RECOVERY_TIMEOUT)
    window.wait_for(lambda w: not w.decorated, "to be frameless again")
    assert outer_place(window) == place
    assert_bridge_works(window, page)


def test_failed_navigation_mid_session_comes_back_to_the_address_that_failed(launch_velmora, site):
    app = launch_velmora()
    window, main = app.started()
    target = f"{SITE}/play/{EXPERIENCE}"
    main.navigate_once_site_is_down(target)
    site.stop()
    wait_offline(app, window)

    site.start()
    page = app.wait_page(target, exact=True, timeout=RECOVERY_TIMEOUT)
    window.wait_for(lambda w: not w.decorated, "to be frameless again")
    assert_bridge_works(window, page)


def test_killed_web_process_brings_the_last_page_back(velmora):
    window, main = velmora.started()
    deeper = f"{SITE}/play/{EXPERIENCE}"
    main.run(f"location.href = {json.dumps(deeper)}")
    before = velmora.wait_page(deeper, exact=True)

    processes = velmora.web_processes()
    assert processes
    for pid in processes:
        os.kill(pid, signal.SIGKILL)

    page = velmora.wait_page(deeper, exact=True, after=before, timeout=30)
    assert not window.decorated
    assert_bridge_works(window, page)


def saved_place(home: Path) -> tuple[int, int] | None:
    try:
        saved = json.loads((home / "xdg_config_home" / "com.dunel.velmora" / ".window-state.json").read_text())
    except (FileNotFoundError, ValueError):
        return None
    main = saved.get("main")
    return (main["x"], main["y"]) if main else None


def test_window_moved_before_a_kill_reopens_at_its_new_place(launch_velmora, tmp_path):
    home = tmp_path / "home"
    app = launch_velmora(home)
    window, _ = app.started()
    window.display.xdotool("windowmove", str(window.id), "310", "170")
    window.wait_for(lambda w: (w.geometry().x, w.geometry().y) == (310, 170), "to be at 310,170")
    wait_until(lambda: saved_place(home) == (310, 170), 15, "the new place in the placement file")

    app.process.send_signal(signal.SIGKILL)
    app.wait_exit()
    app.stop()  # its web and network processes

    again = launch_velmora(home)
    window, _ = again.started()
    window.wait_for(lambda w: (w.geometry().x, w.geometry().y) == (310, 170), "to open at 310,170")
