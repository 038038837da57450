"""velmora end to end: window placement survives a restart. Each test runs the
real program twice or more over the same per-user folders (XDG_CONFIG_HOME in
the test's own temporary home) and reads the placement file in between."""

from __future__ import annotations

import json
import os
from pathlib import Path

from harness import SCREEN_SIZE, PageInfo, Velmora, XWindow, settle

EXPERIENCE = "3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01"
EXPERIENCE_LABEL = "experience-" + EXPERIENCE
MEMBERS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"]


def state_file(home: Path) -> Path:
    # The harness points XDG_CONFIG_HOME at <home>/xdg_config_home.
    return home / "xdg_config_home" / "com.dunel.velmora" / ".window-state.json"


def read_state(home: Path) -> dict:
    text = state_file(home).read_text()
    pairs_seen = []

    def keep_order(pairs):
        pairs_seen.append([name for name, _ in pairs])
        return dict(pairs)

    data = json.loads(text, object_pairs_hook=keep_order)
    # Every window object lists the ten members in their fixed order.
    for names in pairs_seen[:-1]:
        assert names == MEMBERS, text
    assert not text.endswith("\n")
    return data






def quit_by_page(app: Velmora, main: PageInfo) -> None:
    main.run("velmoraDesktop.close()")
    assert app.wait_exit() == 0


def move_and_resize(window: XWindow, x: int, y: int, width: int, height: int) -> None:
    window.display.xdotool("windowsize", str(window.id), str(width), str(height))
    window.display.xdotool("windowmove", str(window.id), str(x), str(y))
    window.wait_for(lambda w: (lambda g: (g.x, g.y, g.width, g.height) == (x, y, width, height))(w.geometry()),
                    f"to be at {x},{y} with {width}x{height}")
    # Let the configure notifications reach the program before anything else happens.
    settle(0.5)


def test_first_run_writes_one_entry_per_label_seen(launch_velmora, tmp_path):
    home = tmp_path / "home"
    app = launch_velmora(home)
    _, main = app.started()
    app.open_experience(main, EXPERIENCE)

    quit_by_page(app, main)

    state = read_state(home)
    assert set(state) == {"main", EXPERIENCE_LABEL}
    assert state["main"]["decorated"] is False
    assert state[EXPERIENCE_LABEL]["decorated"] is True
    assert (state["main"]["width"], state["main"]["height"]) == (1360, 860)


def test_moved_and_resized_main_window_comes_back_there(launch_velmora, tmp_path):
    home = tmp_path / "home"
    app = launch_velmora(home)
    window, main = app.started()
    move_and_resize(window, 230, 140, 1100, 700)
    quit_by_page(app, main)

    saved = read_state(home)["main"]
    assert (saved["x"], saved["y"], saved["width"], saved["height"]) == (230, 140, 1100, 700)
    assert saved["maximized"] is False

    again = launch_velmora(home)
    window, _ = again.started()
    window.wait_for(lambda w: (lambda g: (g.x, g.y, g.width, g.height) == (230, 140, 1100, 700))(w.geometry()),
                    "to come back at 230,140 with 1100x700")


def run_maximized_at_exit(launch_velmora, home: Path) -> tuple[Velmora, XWindow, PageInfo]:
    """First run: leaves the main window maximized over 150,120 at 1000x700. Returns
    the second run's main window and page."""
    app = launch_velmora(home)
    window, main = app.started()
    move_and_resize(window, 150, 120, 1000, 700)
    assert main.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    window.wait_for(lambda w: w.maximized, "to be maximized")
    settle(0.5)
    quit_by_page(app, main)

    saved = read_state(home)["main"]
    assert saved["maximized"] is True
    assert (saved["width"], saved["height"]) == (1000, 700)
    assert (saved["prev_x"], saved["prev_y"]) == (150, 120)

    again = launch_velmora(home)
    window, main = again.started()
    window.wait_for(lambda w: w.maximized, "to open maximized")
    return again, window, main


def test_window_maximized_at_exit_reopens_maximized_over_its_normal_place(launch_velmora, tmp_path):
    _, window, main = run_maximized_at_exit(launch_velmora, tmp_path / "home")
    assert main.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    window.wait_for(lambda w: not w.maximized, "to be restored")
    window.wait_for(lambda w: (lambda g: (g.x, g.y))(w.geometry()) == (150, 120), "to restore to 150,120")


def test_window_maximized_at_exit_restores_to_its_normal_size(launch_velmora, tmp_path):
    _, window, main = run_maximized_at_exit(launch_velmora, tmp_path / "home")
    assert main.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    window.wait_for(lambda w: not w.maximized, "to be restored")
    window.wait_for(lambda w: (lambda g: (g.width, g.height))(w.geometry()) == (1000, 700),
                    "to restore to 1000x700")


def test_experience_window_keeps_an_entry_of_its_own(launch_velmora, tmp_path):
    home = tmp_path / "home"
    app = launch_velmora(home)
    _, main = app.started()
    experience, _ = app.open_experience(main, EXPERIENCE)
    first = experience.geometry()
    experience.display.xdotool("windowsize", str(experience.id), "900", "600")
    experience.display.xdotool("windowmove", str(experience.id), "300", "200")
    experience.wait_for(lambda w: (lambda g: (g.width, g.height) != (first.width, first.height)
                                   and (g.x, g.y) != (first.x, first.y))(w.geometry()), "to move and resize")
    settle(0.5)
    moved = experience.geometry()
    left, _, top, _ = experience.frame_extents()
    quit_by_page(app, main)

    state = read_state(home)
    # The record holds the frame's corner and the client area's size.
    assert (state[EXPERIENCE_LABEL]["x"], state[EXPERIENCE_LABEL]["y"]) == (moved.x - left, moved.y - top)
    assert (state[EXPERIENCE_LABEL]["width"], state[EXPERIENCE_LABEL]["height"]) == (moved.width, moved.height)
    assert (state["main"]["width"], state["main"]["height"]) == (1360, 860)

    again = launch_velmora(home)
    _, main = again.started()
    experience, _ = again.open_experience(main, EXPERIENCE)
    experience.wait_for(lambda w: w.geometry() == moved, f"to come back as {moved}")
    assert again.main_window().geometry().width == 1360


def test_rectangle_off_every_monitor_keeps_the_size_but_not_the_position(launch_velmora, tmp_path):
    home = tmp_path / "home"
    state_file(home).parent.mkdir(parents=True)
    record = dict(zip(MEMBERS, [1000, 640, 5000, 3000, 0, 0, False, True, False, False]))
    state_file(home).write_text(json.dumps({"main": record}, indent=2))

    app = launch_velmora(home)
    window, _ = app.started()
    window.wait_for(lambda w: (lambda g: (g.width, g.height) == (1000, 640))(w.geometry()), "to get 1000x640")
    geometry = window.geometry()
    assert 0 <= geometry.x < SCREEN_SIZE[0] and 0 <= geometry.y < SCREEN_SIZE[1]


def test_corrupt_file_is_ignored_and_replaced_at_exit(launch_velmora, tmp_path):
    home = tmp_path / "home"
    state_file(home).parent.mkdir(parents=True)
    state_file(home).write_text('{"main": {"width": 700.5, "height": 500}')

    app = launch_velmora(home)
    window, main = app.started()
    geometry = window.geometry()
    assert (geometry.width, geometry.height) == (1360, 860)
    assert state_file(home).read_text() == '{"main": {"width": 700.5, "height": 500}'
    quit_by_page(app, main)

    assert read_state(home)["main"]["width"] == 1360


def test_scale_factor_2_records_and_applies_device_pixels(launch_velmora, tmp_path):
    # GTK's own sizes are logical, half the device pixels under GDK_SCALE=2; the file keeps
    # device pixels, so the same record gives the same window on the screen at either scale.
    record = dict(zip(MEMBERS, [1000, 600, 200, 150, 0, 0, False, True, True, False]))
    for scale in (1, 2):
        home = tmp_path / f"home-scale-{scale}"
        state_file(home).parent.mkdir(parents=True)
        state_file(home).write_text(json.dumps({EXPERIENCE_LABEL: record}))
        app = launch_velmora(home, extra_env={"GDK_SCALE": str(scale)})
        _, main = app.started()
        experience, _ = app.open_experience(main, EXPERIENCE)
        experience.wait_for(lambda w: (lambda g: (g.width, g.height))(w.geometry()) == (1000, 600),
                            f"to be 1000x600 device pixels at scale {scale}")
        quit_by_page(app, main)
        saved = read_state(home)
        assert (saved[EXPERIENCE_LABEL]["width"], saved[EXPERIENCE_LABEL]["height"]) == (1000, 600)
        assert (saved[EXPERIENCE_LABEL]["x"], saved[EXPERIENCE_LABEL]["y"]) == (200, 150)
        main_size = (saved["main"]["width"], saved["main"]["height"])
        assert main_size[0] % scale == 0 and main_size[1] % scale == 0


def test_full_screen_at_exit_reopens_normal_and_escape_leaves_full_screen(launch_velmora, tmp_path):
    home = tmp_path / "home"
    app = launch_velmora(home)
    window, main = app.started()
    # Full-screen needs a user's gesture: a real click on the page asks for it.
    main.eval("document.addEventListener('click', () => document.documentElement.requestFullscreen());")
    geometry = window.geometry()
    spot = (geometry.x + 40, geometry.y + geometry.height - 40)

    def enter_full_screen() -> None:
        # Not --sync: that waits for a motion, and the pointer may be there already.
        app.display.xdotool("mousemove", str(spot[0]), str(spot[1]), "sleep", "0.2", "click", "1")
        window.wait_for(lambda w: w.fullscreen, "to go full-screen")

    enter_full_screen()
    window.activate()
    app.display.xdotool("key", "Escape")
    window.wait_for(lambda w: not w.fullscreen, "to leave full-screen on Escape")
    assert main.eval("return document.fullscreenElement") is None

    enter_full_screen()
    quit_by_page(app, main)
    saved = read_state(home)["main"]
    assert saved["fullscreen"] is True
    assert (saved["width"], saved["height"]) == (1360, 860)

    again = launch_velmora(home)
    window, _ = again.started()
    window.wait_for(lambda w: (lambda g: (g.width, g.height))(w.geometry()) == (1360, 860), "to open at 1360x860")
    settle()
    assert not window.fullscreen


def test_damaged_sizes_open_usable_windows_and_are_saved_repaired(launch_velmora, tmp_path):
    home = tmp_path / "home"
    state_file(home).parent.mkdir(parents=True)
    huge = dict(zip(MEMBERS, [2**31, 2**32 - 1, 0, 0, 0, 0, False, True, False, False]))
    empty = dict(zip(MEMBERS, [0, 700, 100, 80, 0, 0, False, True, True, False]))
    state_file(home).write_text(json.dumps({"main": huge, EXPERIENCE_LABEL: empty}))

    app = launch_velmora(home)
    window, main = app.started()
    window.wait_for(lambda w: (lambda g: (g.width, g.height))(w.geometry()) == SCREEN_SIZE,
                    "to be brought within the screen")
    experience, _ = app.open_experience(main, EXPERIENCE)
    # The size the experience window is built with.
    assert (lambda g: (g.width, g.height))(experience.geometry()) == (1280, 900)
    quit_by_page(app, main)

    state = read_state(home)
    assert (state["main"]["width"], state["main"]["height"]) == SCREEN_SIZE
    assert (state[EXPERIENCE_LABEL]["width"], state[EXPERIENCE_LABEL]["height"]) == (1280, 900)


def test_named_pipe_at_the_file_path_is_ignored_and_replaced_at_exit(launch_velmora, tmp_path):
    home = tmp_path / "home"
    state_file(home).parent.mkdir(parents=True)
    os.mkfifo(state_file(home))

    app = launch_velmora(home)
    window, main = app.started()
    assert (lambda g: (g.width, g.height))(window.geometry()) == (1360, 860)
    quit_by_page(app, main)

    assert state_file(home).is_file()
    assert (read_state(home)["main"]["width"], read_state(home)["main"]["height"]) == (1360, 860)


def test_symlinked_file_is_read_and_saved_through_the_link_keeping_its_mode(launch_velmora, tmp_path):
    home = tmp_path / "home"
    target = home / "dotfiles" / "velmora-window-state.json"
    target.parent.mkdir(parents=True)
    target.write_text(json.dumps({"main": dict(zip(MEMBERS, [1100, 700, 230, 140, 0, 0, False, True, False, False]))}))
    target.chmod(0o600)
    state_file(home).parent.mkdir(parents=True)
    state_file(home).symlink_to(target)

    app = launch_velmora(home)
    window, main = app.started()
    window.wait_for(lambda w: (lambda g: (g.x, g.y, g.width, g.height))(w.geometry()) == (230, 140, 1100, 700),
                    "to open where the linked file says")
    move_and_resize(window, 300, 200, 1000, 650)
    quit_by_page(app, main)

    assert state_file(home).is_symlink()
    assert target.stat().st_mode & 0o777 == 0o600
    saved = json.loads(target.read_text())["main"]
    assert (saved["x"], saved["y"], saved["width"], saved["height"]) == (300, 200, 1000, 650)
