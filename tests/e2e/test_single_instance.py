"""velmora end to end: one running copy per session. A second start hands over to
the running copy over the session bus and ends with status 0 before it opens or
writes anything; the running copy's main window comes back from the minimized
state with the focus. Without a session bus every start runs on its own."""

from __future__ import annotations

import os
import signal
import time

from harness import Velmora, settle, wait_until

IDENTIFIER = "com.dunel.velmora"
NO_BUS = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/velmora-no-bus"}




def program_folders(app: Velmora) -> list[str]:
    """The per-user folders this copy made for its placement file and its cache. (WebKit
    itself writes a media-keys salt into the data folder when the web context is made.)"""
    return [str(p) for name in ("xdg_config_home", "xdg_cache_home")
            for p in [app.home / name / IDENTIFIER] if p.exists()]


def test_second_start_exits_0_at_once_and_brings_the_minimized_main_window_back_focused(
        launch_velmora, tmp_path):
    first = launch_velmora(tmp_path / "first")
    main, _ = first.started()
    page = first.main_page()
    assert page.settle_call("velmoraDesktop.minimize()") == {"resolved": None}
    main.wait_for(lambda w: w.hidden, "to be minimized")
    assert not main.active

    began = time.monotonic()
    second = launch_velmora(tmp_path / "second", "--from-second", "a|b")
    assert second.wait_exit(10) == 0
    assert time.monotonic() - began < 5, "the hand-over took too long"
    assert second.windows() == []
    # Ended before the placement service or the first window could touch the disk.
    assert program_folders(second) == []

    main.wait_for(lambda w: not w.hidden and w.map_state == "IsViewable" and w.active,
                  "to be restored and focused")
    first.check_running()
    assert first.windows() == [main]


def test_hand_over_to_a_focused_window_changes_nothing_but_focus(launch_velmora, tmp_path):
    first = launch_velmora(tmp_path / "first")
    main, _ = first.started()
    main.activate()
    geometry = main.geometry()
    second = launch_velmora(tmp_path / "second")
    assert second.wait_exit(10) == 0
    settle()
    first.check_running()
    assert main.active and not main.hidden and not main.maximized
    assert main.geometry() == geometry
    assert len(first.windows()) == 1


def test_without_a_session_bus_both_copies_run(launch_velmora, tmp_path):
    first = launch_velmora(tmp_path / "first", extra_env=NO_BUS)
    first_main, _ = first.started()
    second = launch_velmora(tmp_path / "second", extra_env=NO_BUS)
    second_main, _ = second.started()
    settle()
    first.check_running()
    second.check_running()
    assert first_main != second_main
    assert first_main.pid == first.process.pid and second_main.pid == second.process.pid


def test_a_crashed_copy_does_not_block_the_next_start(launch_velmora, tmp_path):
    first = launch_velmora(tmp_path / "first")
    first.started()
    os.kill(first.process.pid, signal.SIGKILL)
    first.process.wait(10)

    second = launch_velmora(tmp_path / "second")
    second.started()
    # ... and that copy is now the running one.
    third = launch_velmora(tmp_path / "third")
    assert third.wait_exit(10) == 0
    second.check_running()


def test_a_copy_that_ended_normally_leaves_the_next_start_to_run(launch_velmora, tmp_path):
    first = launch_velmora(tmp_path / "first")
    main, _ = first.started()
    main.close_by_window_manager()
    assert first.wait_exit() == 0

    second = launch_velmora(tmp_path / "second")
    second.started()
    settle()
    second.check_running()


def test_hand_over_with_the_main_window_closed_opens_nothing(launch_velmora, tmp_path):
    first = launch_velmora(tmp_path / "first")
    main, _ = first.started()
    page = first.main_page()
    assert page.settle_call('velmoraDesktop.launchExperience("3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01")') \
        == {"resolved": None}
    experience = wait_until(lambda: next((w for w in first.windows("velmora experience")
                                          if w.map_state == "IsViewable"), None),
                            15, "the experience window")
    main.close_by_window_manager()
    wait_until(lambda: not main.exists(), 10, "the main window to close")

    second = launch_velmora(tmp_path / "second")
    assert second.wait_exit(10) == 0
    settle()
    first.check_running()
    assert first.windows() == [experience]
