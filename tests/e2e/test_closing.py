"""velmora end to end: closing a window keeps what the learner was doing. The window
manager's close asks the page first, so a page with unsaved work that asks to stay
keeps the window and the program, with the page's question shown over it; once
the learner lets it go, or the page closes the program itself, the page's pagehide
handlers run and what they send reaches the site before the program ends."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest

from harness import SITE, HarnessError, Velmora, XWindow, settle, wait_until

TOOLS = Path(__file__).resolve().parent / "tools"
# The browser's dialogs are read over AT-SPI, as a screen reader reads them.
A11Y = {"NO_AT_BRIDGE": "0"}
QUESTION_TITLE = "Leave page?"

UNSAVED_WORK = """
    const answer = document.createElement('textarea');
    answer.id = 'answer';
    document.body.prepend(answer);
    answer.focus();
    addEventListener('beforeunload', e => {
        if (answer.value) { e.preventDefault(); e.returnValue = 'Your answers are not saved.'; }
    });
    return true;
"""

LAST_WORDS = """
    addEventListener('pagehide', () => {
        navigator.sendBeacon('/test/beacon?tag=beacon', 'answers=' + document.title);
        fetch('/test/beacon?tag=keepalive', {method: 'POST', body: 'progress', keepalive: true});
    });
    return true;
"""


def dialog(app: Velmora, press: str | None = None) -> dict:
    assert app.process is not None
    args = ["/usr/bin/python3", str(TOOLS / "dialog_texts.py"), str(app.process.pid)]
    result = subprocess.run(args + ([press] if press else []), capture_output=True, text=True, timeout=30,
                            env=app.display.child_env())
    if result.returncode != 0:
        # The accessibility bus and its registry start on first use, and may not answer yet.
        raise HarnessError(f"reading the dialogs failed: {result.stderr}")
    return json.loads(result.stdout)


def type_unsaved_answer(app: Velmora, window: XWindow, page) -> None:
    page.eval(UNSAVED_WORK)
    window.activate()
    app.display.xdotool("type", "--delay", "30", "forty two")
    wait_until(lambda: page.eval("return document.getElementById('answer').value;") == "forty two", 10,
               "the answer to be typed")


def beacon_tags(app: Velmora) -> list[str]:
    return [hit["tag"] for hit in app.site.control("/test/beacons")]


def test_the_window_managers_close_asks_a_page_with_unsaved_work_and_the_learner_decides(launch_velmora):
    app = launch_velmora(extra_env=A11Y)
    main, page = app.started()
    type_unsaved_answer(app, main, page)

    main.close_by_window_manager()
    question = app.window(QUESTION_TITLE, timeout=30)
    question.wait_for(lambda w: w.map_state == "IsViewable", "to be mapped")
    shown = wait_until(lambda: (d := dialog(app)) and d["buttons"] and d, 30, "the page's question to be read")
    assert shown["buttons"] == ["Stay on Page", "Leave Page"], shown
    assert "Are you sure you want to leave this page?" in shown["labels"], shown
    assert "Your answers are not saved." in shown["labels"], shown

    # Staying keeps the window, the program and what was typed.
    assert dialog(app, "Stay on Page") == {"pressed": True}
    wait_until(lambda: not app.windows(QUESTION_TITLE), 10, "the question to go")
    settle()
    app.check_running()
    assert main.exists and main.map_state == "IsViewable"
    assert page.eval("return document.getElementById('answer').value;") == "forty two"

    # Asked again, leaving closes the last window and so ends the program.
    main.close_by_window_manager()
    app.window(QUESTION_TITLE, timeout=30).wait_for(lambda w: w.map_state == "IsViewable", "to be mapped")
    wait_until(lambda: "Leave Page" in dialog(app)["buttons"], 30, "the question to be read again")
    assert dialog(app, "Leave Page") == {"pressed": True}
    assert app.wait_exit() == 0


def test_a_page_without_unsaved_work_closes_at_once(velmora):
    main, page = velmora.started()
    page.eval(UNSAVED_WORK)  # nothing typed: the page lets go without asking
    main.close_by_window_manager()
    assert velmora.wait_exit() == 0


@pytest.mark.parametrize("road", ["window manager's close", "page's close command"])
def test_what_the_page_sends_on_pagehide_reaches_the_site_when_the_program_ends(launch_velmora, road):
    app = launch_velmora(extra_env=A11Y)
    main, page = app.started()
    page.eval(LAST_WORDS)
    if road == "window manager's close":
        main.close_by_window_manager()
    else:
        # The page's own close was decided by the page: it is not asked again, even with
        # unsaved work.
        type_unsaved_answer(app, main, page)
        page.run("velmoraDesktop.close();")
    assert app.wait_exit() == 0
    assert sorted(beacon_tags(app)) == ["beacon", "keepalive"]


def test_closing_an_experience_window_delivers_its_pagehide_and_keeps_the_program(velmora):
    main, page = velmora.started()
    experience, exp_page = velmora.open_experience(page, "3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01")
    exp_page.eval(LAST_WORDS)
    experience.close_by_window_manager()
    wait_until(lambda: sorted(beacon_tags(velmora)) == ["beacon", "keepalive"], 15,
               "the experience page's last words to arrive")
    velmora.check_running()
    assert velmora.windows() == [main]
    assert page.eval("return location.href;") == SITE + "/auth"
