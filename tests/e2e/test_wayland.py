"""velmora end to end under Wayland: weston's headless backend instead of Xvfb.
No client can see other windows there, so the tests read the window through its
page (its size) and through the placement file the program writes at exit."""

from __future__ import annotations

import json

from harness import SCREEN_SIZE, PageInfo, wait_until
from test_foundation import LISTEN_MAXIMIZED
from test_placement import MEMBERS, move_and_resize, quit_by_page, read_state, state_file


def inner_size(page: PageInfo) -> tuple[int, int]:
    """The window's client area in device pixels, as the page measures its viewport."""
    width, height = page.eval("return [Math.round(innerWidth * devicePixelRatio),"
                              " Math.round(innerHeight * devicePixelRatio)]")
    return width, height


def wait_size(page: PageInfo, size: tuple[int, int], what: str) -> None:
    wait_until(lambda: inner_size(page) == size, 15, f"the window to {what} ({size[0]}x{size[1]})")


def toggle_maximize(page: PageInfo) -> None:
    assert page.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}


def test_window_opens_with_the_bridge_and_maximize_then_restore_send_true_then_false(launch_velmora, weston):
    app = launch_velmora(on=weston)
    main = app.main_page()
    assert main.eval("return document.visibilityState") == "visible"
    wait_size(main, (1360, 860), "open at its first-run size")
    assert isinstance(main.eval(LISTEN_MAXIMIZED), (int, float))

    toggle_maximize(main)
    wait_until(lambda: main.eval("return __bridgeLog.includes(true)"), 10, "a window:maximized event with true")
    wait_until(lambda: inner_size(main)[0] == SCREEN_SIZE[0], 10, "the window to fill the output's width")

    toggle_maximize(main)
    wait_until(lambda: main.eval("const l = __bridgeLog; return l.lastIndexOf(false) > l.indexOf(true)"), 10,
               "a window:maximized event with false after the true one")
    wait_size(main, (1360, 860), "come back to its size")
    # The page hears the state the window reached, not one it left.
    assert main.eval("return __bridgeLog[__bridgeLog.length - 1]") is False
    quit_by_page(app, main)


def test_place_saved_under_x11_survives_a_wayland_run(launch_velmora, weston, tmp_path):
    home = tmp_path / "home"
    app = launch_velmora(home)
    window, main = app.started()
    move_and_resize(window, 430, 200, 1000, 700)
    quit_by_page(app, main)
    saved = read_state(home)["main"]
    assert (saved["x"], saved["y"]) == (430, 200)

    for run in range(2):
        app = launch_velmora(home, on=weston)
        main = app.main_page()
        wait_size(main, (1000, 700), f"get its saved size in Wayland run {run + 1}")
        quit_by_page(app, main)
        assert read_state(home)["main"] == saved


def test_window_maximized_at_exit_keeps_its_normal_size(launch_velmora, weston, tmp_path):
    home = tmp_path / "home"
    state_file(home).parent.mkdir(parents=True)
    record = dict(zip(MEMBERS, [1000, 700, 430, 200, 150, 120, False, True, False, False]))
    state_file(home).write_text(json.dumps({"main": record}))

    app = launch_velmora(home, on=weston)
    main = app.main_page()
    wait_size(main, (1000, 700), "get its saved size")
    toggle_maximize(main)
    wait_until(lambda: inner_size(main)[0] == SCREEN_SIZE[0], 10, "the window to be maximized")
    quit_by_page(app, main)
    assert read_state(home)["main"] == {**record, "maximized": True}

    again = launch_velmora(home, on=weston)
    main = again.main_page()
    wait_until(lambda: inner_size(main)[0] == SCREEN_SIZE[0], 15, "the window to open maximized")
    toggle_maximize(main)
    wait_size(main, (1000, 700), "restore to its normal size")
