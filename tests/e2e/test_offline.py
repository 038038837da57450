"""velmora end to end: the local content origin serves the offline page for any
path, and the main window renders it: a window-filling dark plum background with
one line of white text in the middle. (That the bytes served equal the file is
checked by the local content unit tests.)"""

from __future__ import annotations

import json
import subprocess

import pytest

from harness import Velmora, XWindow, wait_until

PLUM = (0x1A, 0x11, 0x20)


def window_pixels(app: Velmora, window: XWindow) -> tuple[int, int, bytes]:
    geometry = window.geometry()
    raw = subprocess.run(
        ["import", "-display", app.display.name, "-window", hex(window.id), "-depth", "8", "rgb:-"],
        capture_output=True, timeout=20, env=app.display.child_env(), check=True).stdout
    assert len(raw) == geometry.width * geometry.height * 3, "unexpected screenshot size"
    return geometry.width, geometry.height, raw


def pixel(raw: bytes, width: int, x: int, y: int) -> tuple[int, int, int]:
    i = (y * width + x) * 3
    return raw[i], raw[i + 1], raw[i + 2]


def looks_like_offline_page(app: Velmora, window: XWindow) -> bool:
    width, height, raw = window_pixels(app, window)
    corners = [(2, 2), (width - 3, 2), (2, height - 3), (width - 3, height - 3), (width // 2, 10)]
    if any(pixel(raw, width, x, y) != PLUM for x, y in corners):
        return False
    light = [(x, y) for y in range(0, height, 2) for x in range(0, width, 2)
             if min(pixel(raw, width, x, y)) > 0xC0]
    if len(light) < 50:
        return False
    xs = [x for x, _ in light]
    ys = [y for _, y in light]
    centre_x = (min(xs) + max(xs)) / 2
    centre_y = (min(ys) + max(ys)) / 2
    # One line of text, centred both ways.
    return (abs(centre_x - width / 2) < 20 and abs(centre_y - height / 2) < 20
            and max(ys) - min(ys) < 60)


@pytest.mark.parametrize("address", [
    "velmora://offline.localhost/",
    "velmora://offline.localhost/index.html",
    "velmora://offline.localhost/some/deep/path/",
    "velmora://offline.localhost/unknown.png?reason=offline#top",
])
def test_main_window_renders_the_offline_page_from_any_path(velmora, address):
    page = velmora.main_page()
    window = velmora.main_window()
    window.wait_for(lambda w: w.map_state == "IsViewable", "to be mapped")
    assert not looks_like_offline_page(velmora, window)

    page.run(f"location.href = {json.dumps(address)}")
    wait_until(lambda: looks_like_offline_page(velmora, window), 20, "the offline page to render")
    velmora.check_running()
