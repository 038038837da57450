"""velmora end to end: the settings every web view runs with. One persistent
profile shared by all windows; no new windows, no drops, no zoom; media with
sound plays without a gesture; a page's fullscreen request takes the window to
fullscreen."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from harness import (
    EXPERIENCE_TITLE,
    SITE,
    PageInfo,
    Velmora,
    XWindow,
    read_line,
    settle,
    spawn,
    kill_group,
)

EXPERIENCE = "3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01"
IDENTIFIER = "com.dunel.velmora"
COOKIE = "velmora_e2e=signed-in"
TOOLS = Path(__file__).resolve().parent / "tools"

SENT_COOKIES = "return (await (await fetch('/test/cookies')).json()).cookie"

# A control over the whole viewport, so a click anywhere in the window hits it.
COVER = """
const el = document.createElement(%s);
el.id = "cover";
Object.assign(el.style, {position: "fixed", left: "0", top: "0", width: "100vw", height: "100vh",
                         zIndex: 2147483647, display: "block", opacity: "0.5", background: "#888"});
%s
document.body.append(el);
return true;
"""




def point_at_middle(app: Velmora, window: XWindow) -> None:
    g = window.geometry()
    x, y = g.x + g.width // 2, g.y + g.height // 2
    # A --sync move waits for motion, so it must not start where it ends.
    app.display.xdotool("mousemove", str(x - 7), str(y - 7), "mousemove", "--sync", str(x), str(y),
                        "sleep", "0.1")


def click_middle(app: Velmora, window: XWindow) -> None:
    point_at_middle(app, window)
    app.display.xdotool("click", "1")


def page_unchanged(app: Velmora, page: PageInfo, marker: str) -> None:
    """The same document is still loaded, with its state: no navigation, no reload."""
    assert page.eval(f"return window.__marker === {json.dumps(marker)} && location.href") == page.href
    assert [p for p in app.site.pages() if p.live and p.top and p.seq > page.seq] == []


# --- Shared, persistent profile ------------------------------------------------------


def test_cookie_is_shared_with_experience_windows_and_survives_a_restart(launch_velmora, tmp_path):
    home = tmp_path / "home"
    app = launch_velmora(home)
    _, main = app.started()
    data = home / "xdg_data_home" / IDENTIFIER
    assert data.is_dir() and (home / "xdg_cache_home" / IDENTIFIER).is_dir()
    main.eval(f"document.cookie = {json.dumps(COOKIE + '; max-age=86400; path=/; secure')}; return true")
    assert COOKIE in main.eval(SENT_COOKIES)

    assert main.settle_call(f"velmoraDesktop.launchExperience({json.dumps(EXPERIENCE)})") == {"resolved": None}
    experience = app.wait_page(f"{SITE}/play/{EXPERIENCE}")
    assert COOKIE in experience.eval(SENT_COOKIES)

    main.run("velmoraDesktop.close()")
    assert app.wait_exit() == 0

    again = launch_velmora(home)
    _, main = again.started()
    assert COOKIE in main.eval(SENT_COOKIES)
    main.run("velmoraDesktop.close()")
    assert again.wait_exit() == 0

    # Deleting the profile gives an empty one, made anew by the next run.
    shutil.rmtree(data)
    fresh = launch_velmora(home)
    _, main = fresh.started()
    assert COOKIE not in main.eval(SENT_COOKIES)
    assert data.is_dir()


# --- New windows -----------------------------------------------------------------


def test_window_open_is_refused_and_the_page_keeps_its_state(velmora):
    window, page = velmora.started()
    page.eval("window.__marker = 'before'; return true")
    assert page.eval("return window.open('/play/" + EXPERIENCE + "', '_blank') === null") is True
    assert page.eval("return window.open('" + SITE + "/auth?popup') === null") is True
    settle()
    velmora.check_running()
    assert velmora.windows() == [window]
    page_unchanged(velmora, page, "before")


def test_link_with_a_new_window_target_opens_nothing(velmora):
    window, page = velmora.started()
    page.eval("window.__marker = 'link'; return true")
    setup = f"el.href = {json.dumps(SITE + '/play/' + EXPERIENCE + '?blank')}; el.target = '_blank'; el.textContent = 'open';"
    assert page.eval(COVER % ('"a"', setup)) is True
    click_middle(velmora, window)
    settle(1.5)
    velmora.check_running()
    assert velmora.windows() == [window]
    assert velmora.windows(EXPERIENCE_TITLE) == []
    page_unchanged(velmora, page, "link")


# --- Dropped files -----------------------------------------------------------------


@pytest.fixture(scope="module")
def drag_source_binary(tmp_path_factory) -> Path:
    target = tmp_path_factory.mktemp("tools") / "drag_source"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["cc", "-o", str(target), str(TOOLS / "drag_source.c"), *flags], check=True)
    return target


def test_dropped_file_never_reaches_the_page_nor_navigates_it(velmora, drag_source_binary, tmp_path):
    window, page = velmora.started()
    page.eval("""
        window.__marker = 'drop';
        window.__drops = [];
        for (const kind of ['dragenter', 'dragover', 'drop'])
            document.addEventListener(kind, (e) => { __drops.push(kind); e.preventDefault(); });
        return true""")
    dropped = tmp_path / "dropped.txt"
    dropped.write_text("a file a user dropped\n")
    source = spawn([str(drag_source_binary), dropped.as_uri()], env=velmora.display.child_env(),
                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert source.stdout is not None
        assert read_line(source.stdout, 15, "the drag source").strip() == b"ready"
        settle(0.5)
        g = window.geometry()
        end = (g.x + g.width // 2, g.y + g.height // 2)
        actions = ["mousemove", "--sync", "60", "60", "sleep", "0.3", "mousedown", "1", "sleep", "0.3"]
        for i in range(1, 21):
            actions += ["mousemove", str(60 + (end[0] - 60) * i // 20), str(60 + (end[1] - 60) * i // 20),
                        "sleep", "0.05"]
        actions += ["sleep", "0.5", "mouseup", "1"]
        velmora.display.xdotool(*actions)
        assert read_line(source.stdout, 10, "the drag to begin").strip() == b"begin"
        assert read_line(source.stdout, 10, "the drag to end").strip() == b"end"
    finally:
        kill_group(source)
    settle()
    velmora.check_running()
    assert page.eval("return window.__drops") == []
    page_unchanged(velmora, page, "drop")


# --- Media, zoom, fullscreen ------------------------------------------------------------


def test_media_with_sound_plays_without_a_gesture(velmora):
    _, page = velmora.started()
    state = page.eval("""
        const audio = document.createElement('audio');
        audio.src = '/test/tone.wav';
        audio.autoplay = true;
        document.body.append(audio);
        await new Promise((resolve, reject) => {
            audio.addEventListener('playing', resolve);
            audio.addEventListener('error', () => reject(new Error('media error ' + audio.error?.code)));
            setTimeout(() => reject(new Error('still paused: ' + audio.paused)), 10000);
        });
        await new Promise((resolve) => setTimeout(resolve, 300));
        return {paused: audio.paused, muted: audio.muted, volume: audio.volume, time: audio.currentTime};
    """, timeout=20)
    assert state["paused"] is False and state["muted"] is False and state["volume"] > 0
    assert state["time"] > 0


def test_ctrl_with_wheel_or_plus_minus_zero_leaves_the_zoom_at_1(velmora):
    window, page = velmora.started()
    page.eval("window.__wheels = 0; addEventListener('wheel', () => __wheels++); return true")
    before = page.eval("return [devicePixelRatio, visualViewport.scale, innerWidth]")
    point_at_middle(velmora, window)
    velmora.display.xdotool("keydown", "ctrl", "click", "--repeat", "5", "--delay", "50", "4",
                            "click", "--repeat", "3", "--delay", "50", "5", "keyup", "ctrl")
    velmora.display.xdotool("key", "ctrl+plus", "ctrl+equal", "ctrl+minus", "ctrl+0", "ctrl+plus")
    settle()
    # The page saw the wheel, and nothing scaled it.
    assert page.eval("return __wheels") > 0
    assert page.eval("return [devicePixelRatio, visualViewport.scale, innerWidth]") == before
    assert before[0] == 1 and before[1] == 1


def test_page_fullscreen_request_takes_the_window_to_fullscreen_and_back(velmora):
    window, page = velmora.started()
    setup = "el.textContent = 'full'; el.onclick = () => document.documentElement.requestFullscreen();"
    assert page.eval(COVER % ('"button"', setup)) is True
    click_middle(velmora, window)
    window.wait_for(lambda w: w.fullscreen, "to be fullscreen")
    assert page.eval("return document.fullscreenElement === document.documentElement") is True

    page.eval("await document.exitFullscreen(); return true")
    window.wait_for(lambda w: not w.fullscreen, "to leave fullscreen")


# --- Hardware acceleration -------------------------------------------------------

ACCELERATION_LOG = "velmora: hardware acceleration "
# WebKit matches this media feature only while accelerated compositing is on.
COMPOSITING = "return matchMedia('(-webkit-transform-3d)').matches"


@pytest.mark.parametrize("env, logged, composited", [
    # Xvfb draws GL on the CPU, if at all, so left to itself velmora turns acceleration off: at
    # once on a machine with no GPU device, after a probe where one is present.
    ({"WEBKIT_DISABLE_COMPOSITING_MODE": "0"},
     r"off \((no GPU device|(software GL renderer \".+\"|no usable GL renderer); probed in [0-9.]+ ms)\)",
     False),
    ({"WEBKIT_DISABLE_COMPOSITING_MODE": "0", "VELMORA_HARDWARE_ACCELERATION": "on"},
     r"on \(VELMORA_HARDWARE_ACCELERATION=on\)", True),
    ({"WEBKIT_DISABLE_COMPOSITING_MODE": "0", "VELMORA_HARDWARE_ACCELERATION": "off"},
     r"off \(VELMORA_HARDWARE_ACCELERATION=off\)", False),
    # WebKit's own switch wins over the user's choice, as WebKit honours it anyway.
    ({"WEBKIT_DISABLE_COMPOSITING_MODE": "1", "VELMORA_HARDWARE_ACCELERATION": "on"},
     r"off \(WEBKIT_DISABLE_COMPOSITING_MODE is set\)", False),
], ids=["software-renderer", "forced-on", "forced-off", "webkit-switch"])
def test_acceleration_is_decided_once_logged_in_one_line_and_applied_to_every_window(
        launch_velmora, env, logged, composited):
    app = launch_velmora(extra_env=env)
    _, main = app.started()
    assert main.settle_call(f"velmoraDesktop.launchExperience({json.dumps(EXPERIENCE)})") == {"resolved": None}
    experience = app.wait_page(f"{SITE}/play/{EXPERIENCE}")
    assert main.eval(COMPOSITING) is composited
    assert experience.eval(COMPOSITING) is composited
    lines = [line for line in app.log().splitlines() if line.startswith(ACCELERATION_LOG)]
    assert len(lines) == 1, app.log()
    assert re.fullmatch(re.escape(ACCELERATION_LOG) + logged, lines[0]), lines[0]
