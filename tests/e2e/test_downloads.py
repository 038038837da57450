"""velmora end to end: what reaches the download folder. A suggested name as long as the file
system allows is saved, shortened with its extension kept. The app's own pages save what they
download; a page of another site, and an app page that starts more than a few downloads by
itself, must have the learner's consent, asked in the window."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest

from harness import OTHER_ORIGIN, HarnessError, Velmora, settle, wait_until

TOOLS = Path(__file__).resolve().parent / "tools"
# The question is read and answered over AT-SPI, as a screen reader user would.
A11Y = {"NO_AT_BRIDGE": "0"}


def home_with_download_folder(home: Path, folder: Path) -> Path:
    """A home whose user-dirs.dirs names `folder` as the download folder."""
    config = home / "xdg_config_home"
    config.mkdir(parents=True, exist_ok=True)
    (config / "user-dirs.dirs").write_text(f'XDG_DOWNLOAD_DIR="{folder}"\n')
    return home


# Where a download's bytes come from: a file the page made (the engine's UI side writes it), or
# a file of the site (the network process writes it, through a partial file of its own).
MADE_BY_PAGE = "URL.createObjectURL(new Blob(['made by the page'], {type: 'text/plain'}))"
FROM_SITE = "'/test/tone.wav'"


def download(page, name: str, source: str = MADE_BY_PAGE) -> None:
    """What a page does to save a file: a link with a download name, clicked."""
    page.eval(f"""const a = document.createElement('a'); a.href = {source};
        a.download = {json.dumps(name)}; document.body.append(a); a.click(); a.remove();""")


def saved(folder: Path) -> list[Path]:
    """Finished files in the folder (not the engine's partial files)."""
    if not folder.is_dir():
        return []
    return sorted(p for p in folder.iterdir() if not p.name.endswith(".wkdownload") and p.stat().st_size > 0)


# ---------------------------------------------------------------------------
# Names


@pytest.mark.parametrize("source", [MADE_BY_PAGE, FROM_SITE], ids=["made-by-page", "from-site"])
@pytest.mark.parametrize("name", ["a" * 241 + ".wav", "é" * 120 + "n" * 11 + ".wav"], ids=["245-ascii", "255-utf8"])
def test_a_long_name_up_to_the_file_system_limit_is_saved_shortened_with_its_extension(
        launch_velmora, tmp_path, source, name):
    folder = tmp_path / "home" / "Downloads"
    app = launch_velmora(home_with_download_folder(tmp_path / "home", folder))
    _, page = app.started()
    download(page, name, source)
    files = wait_until(lambda: saved(folder) or None, 20, "the download to be saved")
    assert len(files) == 1
    kept = files[0].name
    assert kept.endswith(".wav") and name.startswith(kept[:-len(".wav")])
    assert len(kept.encode()) + len(".wkdownload") <= 255


# ---------------------------------------------------------------------------
# Consent


def prompt_tool(app: Velmora, *args: str) -> dict:
    assert app.process is not None
    result = subprocess.run(["/usr/bin/python3", str(TOOLS / "download_prompt.py"), str(app.process.pid), *args],
                            capture_output=True, text=True, timeout=30, env=app.display.child_env())
    if result.returncode != 0:
        # The accessibility bus and its registry start on first use, and may not answer yet.
        raise HarnessError(f"reading the download question failed: {result.stderr}")
    return json.loads(result.stdout)


def question(app: Velmora) -> str:
    """The text of the open question, once it is shown."""
    return wait_until(lambda: prompt_tool(app)["text"] if prompt_tool(app)["open"] else None, 30,
                      "the download question")


def answer(app: Velmora, button: str) -> None:
    wait_until(lambda: prompt_tool(app, button) == {"pressed": True}, 10, f"{button} to be pressed")
    wait_until(lambda: not prompt_tool(app)["open"], 10, "the question to close")


def files_in(folder: Path) -> list[str]:
    """Everything in the folder, partial and claimed files included."""
    return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


def page_of_another_site(app: Velmora):
    _, page = app.started()
    page.run(f"location.href = {json.dumps(OTHER_ORIGIN + '/auth')};")
    return app.wait_page(OTHER_ORIGIN + "/auth", after=page)


@pytest.mark.parametrize("choice, kept", [("Block", []), ("Allow", ["tool.sh"])])
def test_a_download_from_another_site_waits_for_the_learner_and_is_saved_only_if_allowed(
        launch_velmora, tmp_path, choice, kept):
    folder = tmp_path / "home" / "Downloads"
    app = launch_velmora(home_with_download_folder(tmp_path / "home", folder), extra_env=A11Y)
    other = page_of_another_site(app)

    download(other, "tool.sh")
    text = question(app)
    assert "localhost:8444" in text and "tool.sh" in text
    # Nothing is written while the learner decides.
    assert files_in(folder) == []

    answer(app, choice)
    if kept:
        wait_until(lambda: [p.name for p in saved(folder)] == kept, 15, "the allowed file")
    settle()
    assert files_in(folder) == kept

    # The answer holds for that site in this window: no second question.
    download(other, "again.sh")
    settle(2)
    assert not prompt_tool(app)["open"]
    if kept:
        wait_until(lambda: "again.sh" in files_in(folder), 15, "the second file")
    else:
        assert files_in(folder) == []


def test_the_apps_own_download_is_saved_without_a_question(launch_velmora, tmp_path):
    folder = tmp_path / "home" / "Downloads"
    app = launch_velmora(home_with_download_folder(tmp_path / "home", folder), extra_env=A11Y)
    _, page = app.started()
    download(page, "notes.txt")
    wait_until(lambda: [p.name for p in saved(folder)] == ["notes.txt"], 15, "notes.txt")
    assert not prompt_tool(app)["open"]


BURST = """for (let i = 1; i <= 6; i++) {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['file ' + i], {type: 'text/plain'}));
    a.download = 'burst-' + i + '.txt'; document.body.append(a); a.click(); a.remove();
    await new Promise(r => setTimeout(r, 150));
}"""


def test_a_burst_of_scripted_downloads_stops_after_three_until_the_learner_allows(launch_velmora, tmp_path):
    folder = tmp_path / "home" / "Downloads"
    app = launch_velmora(home_with_download_folder(tmp_path / "home", folder), extra_env=A11Y)
    _, page = app.started()

    page.eval(BURST)
    text = question(app)
    assert "localhost:8443" in text and "burst-4.txt" in text
    wait_until(lambda: [p.name for p in saved(folder)] == ["burst-1.txt", "burst-2.txt", "burst-3.txt"], 15,
               "the first three files")
    settle()
    # The ones started while the learner was being asked were refused, not queued.
    assert files_in(folder) == ["burst-1.txt", "burst-2.txt", "burst-3.txt"]

    answer(app, "Allow")
    wait_until(lambda: "burst-4.txt" in files_in(folder), 15, "the allowed file")
    download(page, "later.txt")
    wait_until(lambda: "later.txt" in files_in(folder), 15, "a later scripted download")
    assert not prompt_tool(app)["open"]
    assert files_in(folder) == ["burst-1.txt", "burst-2.txt", "burst-3.txt", "burst-4.txt", "later.txt"]


CLICKABLE = """const a = document.createElement('a');
a.href = URL.createObjectURL(new Blob(['clicked'], {type: 'text/plain'}));
a.download = 'clicked.txt'; a.textContent = 'Download';
Object.assign(a.style, {position: 'fixed', left: '0', top: '0', width: '100vw', height: '100vh',
                        display: 'block', zIndex: '2147483647', background: 'white'});
document.body.append(a);"""


def test_downloads_the_learner_clicks_are_not_counted_as_a_burst(launch_velmora, tmp_path):
    folder = tmp_path / "home" / "Downloads"
    app = launch_velmora(home_with_download_folder(tmp_path / "home", folder), extra_env=A11Y)
    window, page = app.started()
    page.eval(CLICKABLE)
    window.activate()
    names = ["clicked.txt"] + [f"clicked ({n}).txt" for n in range(1, 5)]
    for count in range(1, len(names) + 1):
        app.display.xdotool("mousemove", "--window", str(window.id), "200", "200", "click", "1")
        wait_until(lambda: files_in(folder) == sorted(names[:count]), 15, f"{count} clicked files")
    assert not prompt_tool(app)["open"]
