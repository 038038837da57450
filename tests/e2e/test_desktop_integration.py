"""velmora end to end: what a browser window does for its user besides the page. The
browser's own shortcuts (back and forward, reload, find, print) work in every window
unless the page keeps a key; a download lands in the user's download folder under a
name that overwrites nothing, and a desktop notification says when it starts and ends,
with an action that opens the folder. On a Wayland compositor without an activation
protocol, a hand-over still brings the minimized main window back."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BINARY
from harness import SITE, HarnessError, Velmora, XWindow, kill_group, read_line, settle, spawn, wait_until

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


def test_alt_left_and_right_go_back_and_forward(velmora):
    main, auth = velmora.started()
    play_url = f"{SITE}/play/{EXPERIENCE_ID}"
    # An unload listener keeps a page out of the back-forward cache: going back loads it anew.
    auth.run(f"addEventListener('unload', () => {{}}); location.href = {json.dumps(play_url)};")
    play = velmora.wait_page(play_url, exact=True)
    play.eval("addEventListener('unload', () => {});")
    press(velmora, main, "alt+Left")
    back = velmora.wait_page(auth.href, after=play, exact=True)
    press(velmora, main, "alt+Right")
    velmora.wait_page(play_url, after=back, exact=True)


# The find bar is read over AT-SPI, as a screen reader reads it.
A11Y = {"NO_AT_BRIDGE": "0"}


def find_bar(app: Velmora) -> dict:
    assert app.process is not None
    result = subprocess.run(["/usr/bin/python3", str(TOOLS / "find_bar_text.py"), str(app.process.pid)],
                            capture_output=True, text=True, timeout=30, env=app.display.child_env())
    if result.returncode != 0:
        # The accessibility bus and its registry start on first use, and may not answer yet.
        raise HarnessError(f"reading the find bar failed: {result.stderr}")
    return json.loads(result.stdout)


def selection(page) -> str:
    return page.eval("return String(window.getSelection());")


def test_ctrl_f_finds_text_with_a_match_count_and_escape_gives_the_keys_back(launch_velmora):
    app = launch_velmora(extra_env=A11Y)
    main, page = app.started()
    page.eval("const p = document.createElement('p'); p.id = 'words';"
              " p.textContent = 'Zebra crossing, zebra crossing, ZEBRA.'; document.body.append(p);"
              " window.typed = ''; addEventListener('keydown', e => { if (e.key.length === 1 && !e.ctrlKey) window.typed += e.key; });")
    press(app, main, "ctrl+f")
    app.display.xdotool("type", "--delay", "50", "zebra")
    wait_until(lambda: find_bar(app) == {"open": True, "texts": ["3 matches"]}, 60,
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


def test_ctrl_p_opens_the_print_dialog_unless_the_page_keeps_the_key(velmora):
    main, page = velmora.started()
    # A page that prints in its own way keeps the key; the dialog does not open.
    page.eval("window.kept = 0; addEventListener('keydown', e => {"
              " if (e.ctrlKey && e.key === 'p') { e.preventDefault(); window.kept++; } });")
    press(velmora, main, "ctrl+p")
    wait_until(lambda: page.eval("return window.kept;") == 1, 10, "the page to take Ctrl+P")
    settle()
    assert not velmora.windows("Print")

    page.eval("window.kept = -1; addEventListener('keydown', e => e.stopImmediatePropagation(), true);")
    press(velmora, main, "ctrl+p")
    dialog = velmora.window("Print", timeout=30)
    dialog.wait_for(lambda w: w.map_state == "IsViewable", "to be mapped")
    dialog.activate()
    velmora.display.xdotool("key", "Escape")
    wait_until(lambda: not velmora.windows("Print"), 15, "the print dialog to close")
    # Nothing was printed and the page goes on as before.
    velmora.check_running()
    assert page.eval("return document.readyState;") == "complete"
    assert velmora.windows() == [main]


# ---------------------------------------------------------------------------
# Downloads


def home_with_download_folder(home: Path, folder: Path) -> Path:
    """A home whose user-dirs.dirs names `folder` as the download folder."""
    config = home / "xdg_config_home"
    config.mkdir(parents=True, exist_ok=True)
    (config / "user-dirs.dirs").write_text(f'XDG_DOWNLOAD_DIR="{folder}"\n')
    return home


def add_folder_opener(home: Path, marker: Path) -> None:
    """Makes a stand-in file manager the default for folders: it writes what it opens to `marker`."""
    opener = home / "open-folder.sh"
    opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{marker}'\n")
    opener.chmod(0o755)
    applications = home / "xdg_data_home" / "applications"
    applications.mkdir(parents=True, exist_ok=True)
    (applications / "velmora-test-files.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Files\n"
        f"Exec={opener} %u\nMimeType=inode/directory;\n")
    (home / "xdg_config_home" / "mimeapps.list").write_text(
        "[Default Applications]\ninode/directory=velmora-test-files.desktop\n")


def download(page, name: str, text: str) -> None:
    """What a page does to save a file it made: a link with a download name, clicked."""
    page.eval(f"""const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob([{json.dumps(text)}], {{type: 'text/plain'}}));
        a.download = {json.dumps(name)}; document.body.append(a); a.click(); a.remove();""")


def told(notifications, count: int) -> list[dict]:
    return wait_until(lambda: (lambda n: n if len(n) >= count else None)(notifications()), 15,
                      f"{count} notifications")


def test_a_download_goes_to_the_download_folder_under_a_free_name_and_is_announced(
        launch_velmora, notifications, tmp_path):
    folder = tmp_path / "home" / "Files" / "My Downloads"  # not there yet
    home = home_with_download_folder(tmp_path / "home", folder)
    marker = tmp_path / "opened.txt"
    add_folder_opener(home, marker)
    app = launch_velmora(home)
    _, page = app.started()

    download(page, "notes.txt", "first")
    wait_until(lambda: (folder / "notes.txt").is_file() and (folder / "notes.txt").read_text() == "first",
               15, "notes.txt in the download folder")
    started, finished = told(notifications, 2)[:2]
    assert (started["summary"], started["body"], started["replaces_id"]) == ("Download started", "notes.txt", 0)
    # One notification, updated in place when the download ends.
    assert (finished["summary"], finished["replaces_id"]) == ("Download finished", started["id"])
    assert "notes.txt" in finished["body"] and str(folder) in finished["body"]
    assert "open-folder" in finished["actions"][::2]
    assert finished["hints"].get("desktop-entry") == "com.dunel.velmora"

    # The same name again: the first file stays as it was.
    download(page, "notes.txt", "second")
    wait_until(lambda: (folder / "notes (1).txt").is_file() and (folder / "notes (1).txt").read_text() == "second",
               15, "notes (1).txt in the download folder")
    assert (folder / "notes.txt").read_text() == "first"
    second_started, second_finished = told(notifications, 4)[2:4]
    assert second_started["body"] == "notes (1).txt"
    assert second_finished["replaces_id"] == second_started["id"] != started["id"]
    assert sorted(p.name for p in folder.iterdir()) == ["notes (1).txt", "notes.txt"]

    # The notification's action opens the folder with the user's file manager.
    app.display.run("gdbus", "emit", "--session", "--object-path", "/org/freedesktop/Notifications",
                    "--signal", "org.freedesktop.Notifications.ActionInvoked",
                    f"uint32 {second_finished['id']}", "'open-folder'")
    opened = wait_until(lambda: marker.exists() and marker.read_text().strip(), 15, "the folder to be opened")
    assert opened in (str(folder), folder.as_uri())


def test_a_download_that_cannot_be_saved_is_reported_as_failed(launch_velmora, notifications, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("not a folder")
    app = launch_velmora(home_with_download_folder(tmp_path / "home", blocker / "Downloads"))
    _, page = app.started()
    download(page, "notes.txt", "text")
    failed = told(notifications, 1)[-1]
    assert failed["summary"] == "Download failed"
    assert failed["body"].startswith("notes.txt: cannot create the download folder")
    assert failed["actions"] == []
    app.check_running()
    assert blocker.read_text() == "not a folder"


# ---------------------------------------------------------------------------
# Hand-over on Wayland


class Weston:
    """weston on its headless back end, with a session bus of its own: a Wayland compositor
    that offers no activation protocol. Stands in for the harness's X display."""

    def __init__(self, workdir: Path) -> None:
        self.workdir = workdir
        self.env: dict[str, str] = {}
        self._processes: list = []

    def start(self) -> None:
        runtime = self.workdir / "runtime"
        runtime.mkdir(parents=True, mode=0o700)
        socket = runtime / "wayland-velmora"
        self._processes.append(spawn(
            # Pixman draws for real, so screenshots show what a user would see.
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--debug", "--idle-time=0",
             "--width=1280", "--height=800", f"--socket={socket.name}"],
            env=dict(os.environ, XDG_RUNTIME_DIR=str(runtime)), stdin=subprocess.DEVNULL,
            stdout=open(self.workdir / "weston.log", "wb"), stderr=subprocess.STDOUT))
        wait_until(socket.exists, 20, "weston to start")
        self.env = {"WAYLAND_DISPLAY": str(socket), "GDK_BACKEND": "wayland", "NO_AT_BRIDGE": "1"}
        bus = spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.child_env(),
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._processes.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = read_line(bus.stdout, 15, "the session bus").decode().strip()

    def stop(self) -> None:
        for process in reversed(self._processes):
            kill_group(process)

    def child_env(self, extra: dict[str, str] | None = None) -> dict[str, str]:
        return {**os.environ, **self.env, **(extra or {})}

    def shows(self, colour: str) -> bool:
        """Whether some of the screen has this colour."""
        shots = self.workdir / "shots"
        shutil.rmtree(shots, ignore_errors=True)
        shots.mkdir()
        subprocess.run(["weston-screenshooter"], cwd=shots, env=self.child_env(), capture_output=True,
                       timeout=30, check=True)
        shot = next(shots.glob("*.png"))
        share = subprocess.run(["convert", str(shot), "-fuzz", "2%", "-fill", "black", "+opaque", colour,
                                "-fill", "white", "-opaque", colour, "-format", "%[fx:mean]", "info:"],
                               capture_output=True, text=True, timeout=30, check=True).stdout
        return float(share) > 0.1


@pytest.fixture(scope="module")
def weston(workdir):
    if shutil.which("weston") is None:
        pytest.skip("weston is not installed (scripts/setup.sh installs it)")
    compositor = Weston(workdir / "weston")
    try:
        compositor.start()
        yield compositor
    finally:
        compositor.stop()


MAGENTA = "#ff00ff"
NO_ACTIVATION_LINE = "velmora: the compositor offers no window activation"


def test_hand_over_on_wayland_without_activation_shows_the_minimized_window_again(
        weston, demo_site, tmp_path):
    demo_site.reset()
    first = Velmora(BINARY, weston, demo_site, tmp_path / "first")
    second = Velmora(BINARY, weston, demo_site, tmp_path / "second")
    try:
        first.start()
        page = first.main_page(timeout=40)
        page.eval(f"document.body.style.background = '{MAGENTA}';")
        wait_until(lambda: weston.shows(MAGENTA), 20, "the main window on the screen")
        assert page.settle_call("velmoraDesktop.minimize()") == {"resolved": None}
        wait_until(lambda: not weston.shows(MAGENTA), 20, "the main window to be minimized")

        second.start()
        assert second.wait_exit(20) == 0
        wait_until(lambda: weston.shows(MAGENTA), 20, "the main window to come back")
        first.check_running()
        assert first.log().count(NO_ACTIVATION_LINE) == 1
    finally:
        second.stop()
        first.stop()
