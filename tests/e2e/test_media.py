"""velmora end to end: a video the page shows full screen draws its picture in every
way velmora chooses to render, hardware acceleration off included (where WebKit paints
such a video only while it composites), as it does in a window; once the page leaves
full screen, a view without acceleration draws without compositing again."""

from __future__ import annotations

import pytest

from harness import Velmora, XWindow, wait_until

VIDEO = """
    const video = document.createElement('video');
    video.id = 'clip';
    video.src = '/test/bars.webm';
    video.muted = true;
    video.autoplay = true;
    video.style.cssText = 'position: fixed; left: 100px; top: 100px; width: 320px; height: 240px;'
        + ' z-index: 10000;';
    // The page's full-screen request needs the learner's click, as in a browser.
    video.addEventListener('click', () => video.requestFullscreen());
    document.body.append(video);
    await new Promise((resolve, reject) => {
        video.addEventListener('playing', resolve, {once: true});
        video.addEventListener('error', () => reject(new Error('the video does not play')), {once: true});
    });
    return true;
"""


def coloured_share(app: Velmora, window: XWindow) -> float:
    """The share of sampled pixels in the middle half of the window that are not black."""
    width, height, raw = app.window_pixels(window)
    samples = coloured = 0
    for y in range(height // 4, 3 * height // 4, 8):
        for x in range(width // 4, 3 * width // 4, 8):
            i = (y * width + x) * 3
            samples += 1
            if max(raw[i], raw[i + 1], raw[i + 2]) > 40:
                coloured += 1
    return coloured / samples


# WebKit matches this media feature only while accelerated compositing is on.
COMPOSITING = "return matchMedia('(-webkit-transform-3d)').matches;"


# The harness sets WebKit's own process-wide switch for every test; these runs clear it, so
# that velmora's choice is what they see.
@pytest.mark.parametrize("mode, composited", [
    ({"VELMORA_HARDWARE_ACCELERATION": "off", "WEBKIT_DISABLE_COMPOSITING_MODE": "0"}, False),
    # This machine has no GPU device: velmora turns acceleration off by itself, where it used to
    # switch compositing off for the whole process.
    ({"VELMORA_HARDWARE_ACCELERATION": "auto", "WEBKIT_DISABLE_COMPOSITING_MODE": "0"}, False),
    ({"VELMORA_HARDWARE_ACCELERATION": "on", "WEBKIT_DISABLE_COMPOSITING_MODE": "0"}, True),
], ids=["acceleration off", "automatic, no GPU device", "acceleration on"])
def test_a_full_screen_video_draws_its_picture(launch_velmora, mode, composited):
    app = launch_velmora(extra_env=mode)
    main, page = app.started()
    page.eval(VIDEO)
    assert page.eval(COMPOSITING) is composited
    main.activate()
    app.display.xdotool("mousemove", "--window", str(main.id), "260", "220", "click", "1")
    main.wait_for(lambda w: w.fullscreen, "to be full screen")
    wait_until(lambda: page.eval("return document.fullscreenElement?.id ?? null;") == "clip", 10,
               "the video to be the full-screen element")
    # Colour bars fill the picture; letterboxing leaves the middle of the screen to them.
    wait_until(lambda: coloured_share(app, main) > 0.9, 15, "the video's picture to show full screen")

    page.eval("await document.exitFullscreen(); return true;")
    main.wait_for(lambda w: not w.fullscreen, "to leave full screen")
    wait_until(lambda: page.eval(COMPOSITING) is composited, 10,
               "the view to draw as it did before full screen")
