"""velmora end to end: on a small screen at a high scale the main window's minimum size
never exceeds the screen's work area, so the maximized window fits and the page's
bottom edge can be reached. At 200 % a 1920 x 1200 screen is 960 x 600 logical pixels,
less than the 960 x 640 the window asks for at least."""

from __future__ import annotations

import re

import pytest

from harness import Display

SMALL_SCREEN = (1920, 1200)


@pytest.fixture(scope="module")
def display(workdir):
    screen = Display(workdir / "small-display", size=SMALL_SCREEN)
    try:
        screen.start()
        yield screen
    finally:
        screen.stop()


def minimum_size(window) -> tuple[int, int]:
    """The minimum size the window asks the window manager for, in device pixels."""
    text = window.display.run("xprop", "-id", hex(window.id), "WM_NORMAL_HINTS")
    match = re.search(r"program specified minimum size: (\d+) by (\d+)", text)
    assert match, text
    return int(match.group(1)), int(match.group(2))


@pytest.mark.parametrize("scale, expected_minimum", [
    # The work area is what bounds the minimum: openbox leaves the whole screen to windows.
    (2, (1920, 1200)),
    # Where the screen has room, the window keeps its own minimum.
    (1, (960, 640)),
])
def test_the_minimum_size_fits_the_work_area_and_the_maximized_window_fits_the_screen(
        launch_velmora, scale, expected_minimum):
    app = launch_velmora(extra_env={"GDK_SCALE": str(scale)})
    main, page = app.started()
    assert minimum_size(main) == expected_minimum

    assert page.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    main.wait_for(lambda w: w.maximized, "to be maximized")
    main.wait_for(lambda w: (g := w.geometry()).y + g.height <= SMALL_SCREEN[1]
                  and g.x + g.width <= SMALL_SCREEN[0], "to fit on the screen")
    # The page sees all of its window: its bottom edge is on the screen.
    assert page.eval("return innerHeight;") * scale == main.geometry().height
