"""velmora end to end: what a browser window does for its user besides the page. The
browser's own shortcuts (reload, find, print) work in every window; a download lands in
the user's download folder under a name that overwrites nothing, and a desktop
notification says when it starts and ends, with an action that opens the folder."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

from harness import Velmora, XWindow, kill_group, read_line, spawn, wait_until

TOOLS = Path(__file__).resolve().parent / "tools"
EXPERIENCE_ID = "3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01"


def press(app: Velmora, window: XWindow, *keys: str) -> None:
    window.activate()
    app.display.xdotool("key", "--clearmodifiers", *keys)


# ---------------------------------------------------------------------------
# Shortcuts


@pytest.mark.parametrize("key", ["F5", "ctrl+r"])
def test_reload_keys_reload_the_page_in_the_main_and_an_experience_window(velmora, key):
    main, page = velmora.started()
    press(velmora, main, key)
    velmora.wait_page(page.href, after=page, exact=True)

    experience, exp_page = velmora.open_experience(velmora.main_page(), EXPERIENCE_ID)
    press(velmora, experience, key)
    velmora.wait_page(exp_page.href, after=exp_page, exact=True)


# The find bar is read over AT-SPI, as a screen reader reads it.
A11Y = {"NO_AT_BRIDGE": "0"}


def find_bar(app: Velmora) -> dict:
    assert app.process is not None
    result = subprocess.run(["/usr/bin/python3", str(TOOLS / "find_bar_text.py"), str(app.process.pid)],
                            capture_output=True, text=True, timeout=30, env=app.display.child_env())
    if result.returncode != 0:
        raise AssertionError(f"reading the find bar failed: {result.stderr}")
    return json.loads(result.stdout)


def selection(page) -> str:
    return page.eval("return String(window.getSelection());")


def test_ctrl_f_finds_text_with_a_match_count_and_escape_gives_the_keys_back(launch_velmora):
    app = launch_velmora(extra_env=A11Y)
    main, page = app.started()
    page.eval("const p = document.createElement('p'); p.id = 'words';"
              " p.textContent = 'Zebra crossing, zebra crossing, ZEBRA.'; document.body.append(p);"
              " window.typed = ''; addEventListener('keydown', e => { if (e.key.length === 1) window.typed += e.key; });")
    press(app, main, "ctrl+f")
    app.display.xdotool("type", "--delay", "50", "zebra")
    wait_until(lambda: find_bar(app) == {"open": True, "texts": ["3 matches"]}, 15,
               "the find bar to count 3 matches")
    wait_until(lambda: selection(page).lower() == "zebra", 10, "the first match to be selected")
    # The keys went to the bar, not to the page.
    assert page.eval("return window.typed;") == ""

    app.display.xdotool("type", "--delay", "50", "x")
    wait_until(lambda: find_bar(app)["texts"] == ["No matches"], 10, "the bar to find nothing")

    app.display.xdotool("key", "Escape")
    wait_until(lambda: not find_bar(app)["open"], 10, "the find bar to close")
    app.display.xdotool("type", "q")
    wait_until(lambda: page.eval("return window.typed;") == "q", 10, "the page to get the keys again")
