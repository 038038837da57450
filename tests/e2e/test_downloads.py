"""velmora end to end: what reaches the download folder. A suggested name as long as the file
system allows is saved, shortened with its extension kept."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from harness import wait_until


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
