"""velmora end to end: what a browser tab gives the learner besides the page. A page of the
app that asks for a permission waits while a bar over the page asks the learner, and the
answer is remembered for the next start; pages of other origins are refused without a
question. Allowed notifications reach the desktop's notification service, and clicking one
brings its window forward. A link to a scheme WebKit cannot show (mailto:, a class tool's
own scheme) leaves the page where it is and, once the learner agrees in a dialog that names
the program, reaches the desktop's default handler for the scheme."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest

from harness import OTHER_ORIGIN, SITE, HarnessError, Velmora, XWindow, kill_group, read_line, settle, spawn, wait_until

TOOLS = Path(__file__).resolve().parent / "tools"
EXPERIENCE_ID = "3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01"
IDENTIFIER = "com.dunel.velmora"
# The bars and dialogs are read and pressed over AT-SPI, as a screen reader would.
A11Y = {"NO_AT_BRIDGE": "0"}


def questions(app: Velmora) -> dict:
    assert app.process is not None
    result = subprocess.run(["/usr/bin/python3", str(TOOLS / "prompt_text.py"), str(app.process.pid)],
                            capture_output=True, text=True, timeout=30, env=app.display.child_env())
    if result.returncode != 0:
        # The accessibility bus and its registry start on first use, and may not answer yet.
        raise HarnessError(f"reading the questions failed: {result.stderr}")
    return json.loads(result.stdout)


def press(app: Velmora, kind: str, button: str) -> None:
    assert app.process is not None
    wait_until(lambda: subprocess.run(
        ["/usr/bin/python3", str(TOOLS / "prompt_text.py"), str(app.process.pid), "press", kind, button],
        capture_output=True, text=True, timeout=30, env=app.display.child_env()).returncode == 0,
        20, f"{button!r} pressed in a {kind}")


def bar_asking(app: Velmora, text: str) -> dict:
    def asked():
        bars = questions(app)["bars"]
        return next((b for b in bars if text in b["texts"]), None)

    return wait_until(asked, 60, f"a permission bar saying {text!r}")


def on_click(app: Velmora, window: XWindow, page, script: str) -> None:
    """Runs `script` in the page from a real click, as WebKit asks only on the learner's
    gesture: a button over the whole page runs it once and goes."""
    page.eval("const b = document.createElement('button');"
              " b.style = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647;opacity:0';"
              f" b.onclick = () => {{ b.remove(); {script} }}; document.body.append(b);")
    geometry = window.geometry()
    window.activate()
    app.display.xdotool("mousemove", str(geometry.x + geometry.width // 2),
                        str(geometry.y + geometry.height // 2), "click", "1")


def query_state(page, name: str) -> str:
    """What navigator.permissions.query() tells the page."""
    return page.eval(f"return (await navigator.permissions.query({{name: {json.dumps(name)}}})).state;")


def permission_file(home: Path) -> Path:
    return home / "xdg_data_home" / IDENTIFIER / "permissions.json"


# ---------------------------------------------------------------------------
# Permissions

# Each case: what the page asks, script that starts the request and leaves its outcome in
# window.outcome, what the bar says, the learner's answer, and the outcome it gives.
REQUESTS = [
    pytest.param(
        "Notification.requestPermission().then(r => window.outcome = r);",
        "wants to show notifications.", "Allow", "allow", "granted", id="notifications-allowed"),
    pytest.param(
        "navigator.geolocation.getCurrentPosition(() => window.outcome = 'position',"
        " e => window.outcome = e.code === e.PERMISSION_DENIED ? 'denied' : 'unavailable');",
        "wants to know your location.", "Block", "block", "denied", id="geolocation-blocked"),
]


@pytest.mark.parametrize("request_script,asked,answer,remembered,outcome", REQUESTS)
def test_a_permission_asked_by_the_app_waits_for_the_learner_and_is_remembered_after_a_restart(
        launch_velmora, tmp_path, request_script, asked, answer, remembered, outcome):
    home = tmp_path / "home"
    app = launch_velmora(home, extra_env=A11Y)
    main, page = app.started()
    kind = "notifications" if "notifications" in asked else "geolocation"
    assert query_state(page, kind) == "prompt"
    page.eval("window.outcome = null;")
    on_click(app, main, page, request_script)
    bar = bar_asking(app, f"{SITE} {asked}")
    assert sorted(bar["buttons"]) == ["Allow", "Block"]
    # The page waits for the learner.
    settle()
    assert page.eval("return window.outcome;") is None

    press(app, "bar", answer)
    wait_until(lambda: page.eval("return window.outcome;") == outcome, 20, f"the request to end {outcome}")
    wait_until(lambda: not questions(app)["bars"], 20, "the bar to go")
    assert json.loads(permission_file(home).read_text()) == {SITE: {kind: remembered}}

    # The next start answers the same without asking.
    app.stop()
    again = launch_velmora(home, extra_env=A11Y)
    main, page = again.started()
    # WebKit tells a page a refused location as "prompt", whatever the program answers, so that
    # the page cannot tell a refusal from a learner who was never asked; a grant it tells as is.
    if outcome == "granted":
        assert query_state(page, kind) == "granted"
    page.eval("window.outcome = null;")
    on_click(again, main, page, request_script)
    wait_until(lambda: page.eval("return window.outcome;") == outcome, 20, f"the request to end {outcome} again")
    assert questions(again)["bars"] == []
    if kind == "notifications":
        assert page.eval("return Notification.permission;") == "granted"


def test_only_the_app_is_asked_and_a_page_of_another_origin_is_refused_without_a_question(
        launch_velmora, tmp_path):
    home = tmp_path / "home"
    app = launch_velmora(home, extra_env=A11Y)
    main, page = app.started()
    page.run(f"location.href = {json.dumps(OTHER_ORIGIN + '/auth')}")
    other = app.wait_page(OTHER_ORIGIN + "/auth", after=page)
    other.eval("window.outcome = null;")
    on_click(app, main, other, "Notification.requestPermission().then(r => window.outcome = r);")
    wait_until(lambda: other.eval("return window.outcome;") == "denied", 20, "the request to be refused")
    assert other.eval("return await new Promise(r => navigator.geolocation.getCurrentPosition("
                      "() => r('position'), e => r(e.code)));") == 1
    assert questions(app)["bars"] == []
    assert not permission_file(home).exists()

    # Back on the app's own site, the same request is the learner's to answer.
    other.run(f"location.href = {json.dumps(SITE + '/auth')}")
    back = app.wait_page(SITE + "/auth", after=other)
    on_click(app, main, back, "Notification.requestPermission();")
    bar_asking(app, f"{SITE} wants to show notifications.")


def test_forget_permissions_makes_the_app_ask_again(launch_velmora, tmp_path):
    home = tmp_path / "home"
    permission_file(home).parent.mkdir(parents=True)
    permission_file(home).write_text(json.dumps({SITE: {"notifications": "allow"}}))
    app = launch_velmora(home, "--forget-permissions", extra_env=A11Y)
    main, page = app.started()
    assert not permission_file(home).exists()
    assert page.eval("return Notification.permission;") == "default"
    on_click(app, main, page, "Notification.requestPermission();")
    bar_asking(app, f"{SITE} wants to show notifications.")


# ---------------------------------------------------------------------------
# Notifications


def test_an_allowed_notification_reaches_the_desktop_and_clicking_it_brings_its_window_forward(
        launch_velmora, notifications, tmp_path):
    home = tmp_path / "home"
    permission_file(home).parent.mkdir(parents=True)
    permission_file(home).write_text(json.dumps({SITE: {"notifications": "allow"}}))
    app = launch_velmora(home)
    main, page = app.started()
    assert page.eval("return Notification.permission;") == "granted"

    # Another window of the program has the focus when the notification comes.
    experience, _ = app.open_experience(page, EXPERIENCE_ID)
    experience.activate()
    experience.wait_for(lambda w: w.active, "to have the focus")
    page.eval("window.clicks = 0; window.shown = new Notification('Quiz ready', {body: 'Fractions <b>2</b>'});"
              " window.shown.onclick = () => window.clicks++;")
    shown = wait_until(lambda: next((n for n in notifications() if n["summary"] == "Quiz ready"), None), 20,
                       "the notification to reach the desktop")
    assert shown["body"] == "Fractions &lt;b&gt;2&lt;/b&gt;"
    assert "default" in shown["actions"][::2]
    assert shown["hints"].get("desktop-entry") == IDENTIFIER
    assert not main.active

    app.display.run("gdbus", "emit", "--session", "--object-path", "/org/freedesktop/Notifications",
                    "--signal", "org.freedesktop.Notifications.ActionInvoked", f"uint32 {shown['id']}", "'default'")
    main.wait_for(lambda w: w.active, "to come forward")
    wait_until(lambda: page.eval("return window.clicks;") == 1, 10, "the page to hear the click")

    # One that the learner dismisses on the desktop tells the page it has gone.
    page.eval("window.closes = 0; window.other = new Notification('Homework due');"
              " window.other.onclose = () => window.closes++;")
    other = wait_until(lambda: next((n for n in notifications() if n["summary"] == "Homework due"), None), 20,
                       "the second notification to reach the desktop")
    app.display.run("gdbus", "emit", "--session", "--object-path", "/org/freedesktop/Notifications",
                    "--signal", "org.freedesktop.Notifications.NotificationClosed", f"uint32 {other['id']}",
                    "uint32 2")
    wait_until(lambda: page.eval("return window.closes;") == 1, 10, "the page to hear the notification close")


# ---------------------------------------------------------------------------
# Links for other programs


def register_handler(home: Path, scheme: str, name: str, marker: Path) -> None:
    """Makes a stand-in program the default for `scheme` links: it writes what it opens to `marker`."""
    opener = home / f"open-{scheme}.sh"
    opener.parent.mkdir(parents=True, exist_ok=True)
    opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{marker}'\n")
    opener.chmod(0o755)
    applications = home / "xdg_data_home" / "applications"
    applications.mkdir(parents=True, exist_ok=True)
    (applications / f"velmora-test-{scheme}.desktop").write_text(
        f"[Desktop Entry]\nType=Application\nName={name}\nExec={opener} %u\n"
        f"MimeType=x-scheme-handler/{scheme};\n")
    config = home / "xdg_config_home"
    config.mkdir(parents=True, exist_ok=True)
    mimeapps = config / "mimeapps.list"
    lines = mimeapps.read_text() if mimeapps.exists() else "[Default Applications]\n"
    mimeapps.write_text(lines + f"x-scheme-handler/{scheme}=velmora-test-{scheme}.desktop\n")


def link_script(address: str) -> str:
    return (f"const a = document.createElement('a'); a.href = {json.dumps(address)};"
            " document.body.append(a); a.click(); a.remove();")


def dialog(app: Velmora) -> dict:
    return wait_until(lambda: (questions(app)["dialogs"] or [None])[0], 60, "the link dialog")


LONG_MAILTO = "mailto:teacher@example.org?body=" + "a" * 300

LINKS = [
    pytest.param("mailto:teacher@example.org?subject=Homework", "mailto", "Mail", "Open Link", True, id="mailto-opened"),
    # The dialog shows the first 200 characters; the program gets the whole address.
    pytest.param(LONG_MAILTO, "mailto", "Mail", "Open Link", True, id="long-mailto-opened"),
    pytest.param("mailto:teacher@example.org", "mailto", "Mail", "Cancel", False, id="mailto-cancelled"),
    pytest.param("classtool://lesson/7", "classtool", "Class Tool", "Open Link", True, id="custom-scheme-opened"),
]


@pytest.mark.parametrize("address,scheme,program,button,opened", LINKS)
def test_a_link_for_another_program_asks_the_learner_and_the_page_stays(
        launch_velmora, tmp_path, address, scheme, program, button, opened):
    home = tmp_path / "home"
    marker = tmp_path / "opened.txt"
    register_handler(home, scheme, program, marker)
    app = launch_velmora(home, extra_env=A11Y)
    main, page = app.started()
    page.eval("window.stayed = 'yes';")
    on_click(app, main, page, link_script(address))

    asked = dialog(app)
    assert asked["title"] == "Open Link"
    assert f"Open this link with {program}?" in asked["texts"]
    shown = address if len(address) <= 200 else address[:200] + "\u2026"
    assert f"{SITE} wants to open \u201c{shown}\u201d." in asked["texts"]
    assert sorted(asked["buttons"]) == ["Cancel", "Open Link"]
    # Nothing is opened before the learner agrees, and the page is still the app's.
    settle()
    assert not marker.exists()
    assert page.eval("return window.stayed + ' ' + location.href;") == f"yes {page.href}"

    press(app, "dialog", button)
    wait_until(lambda: not questions(app)["dialogs"], 20, "the dialog to close")
    if opened:
        wait_until(lambda: marker.exists() and marker.read_text().strip() == address, 20,
                   f"{program} to get the address")
    else:
        settle()
        assert not marker.exists()
    assert page.eval("return window.stayed + ' ' + location.href;") == f"yes {page.href}"


@pytest.mark.parametrize("address,scheme,clicked", [
    pytest.param("file:///etc/hostname", "file", True, id="local-file"),
    pytest.param("mailto:teacher@example.org", "mailto", False, id="mailto-without-a-click"),
])
def test_a_link_is_not_handed_over_for_a_local_file_or_without_the_learners_click(
        launch_velmora, tmp_path, address, scheme, clicked):
    home = tmp_path / "home"
    marker = tmp_path / "opened.txt"
    register_handler(home, scheme, "Handler", marker)
    app = launch_velmora(home, extra_env=A11Y)
    main, page = app.started()
    page.eval("window.stayed = 'yes';")
    if clicked:
        on_click(app, main, page, link_script(address) + " window.clicked = true;")
        wait_until(lambda: page.eval("return window.clicked === true;"), 10, "the click to reach the page")
    else:
        page.eval(link_script(address))
    settle()
    assert questions(app)["dialogs"] == []
    assert not marker.exists()
    assert page.eval("return window.stayed + ' ' + location.href;") == f"yes {page.href}"
