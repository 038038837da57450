"""velmora end to end: the local content origin serves the offline page for any
path, and the main window renders it: a window-filling dark plum background with
one line of white text in the middle. (That the bytes served equal the file is
checked by the local content unit tests.)"""

from __future__ import annotations

import json

import pytest

from harness import wait_until


@pytest.mark.parametrize("address", [
    "velmora://offline.localhost/",
    "velmora://offline.localhost/index.html",
    "velmora://offline.localhost/some/deep/path/",
    "velmora://offline.localhost/unknown.png?reason=offline#top",
])
def test_main_window_renders_the_offline_page_from_any_path(velmora, address):
    page = velmora.main_page()
    window = velmora.main_window()
    window.wait_for(lambda w: w.map_state == "IsViewable", "to be mapped")
    assert not velmora.shows_offline_page(window)

    page.run(f"location.href = {json.dumps(address)}")
    wait_until(lambda: velmora.shows_offline_page(window), 20, "the offline page to render")
    velmora.check_running()
