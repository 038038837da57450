"""velmora end to end: the frameless main window keeps a way out when its page is not
the app's. A page that stops answering gets the system's title bar and an offer to
wait or to reload; a page of another site gets the title bar until the app is back;
a failed load of another site leads back to the app."""

from __future__ import annotations

import json
import os
import signal
import time
from pathlib import Path

from harness import OTHER_ORIGIN, SITE, PageInfo, Velmora, XWindow, wait_until

EXPERIENCE = "3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01"
OFFER_TITLE = "This page isn't responding"
# WebKit takes a few seconds to call a page unresponsive, the program a few more before
# it asks the learner; generous for a loaded machine.
HANG_TIMEOUT = 40


def assert_bridge_works(window: XWindow, page: PageInfo) -> None:
    assert page.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    window.wait_for(lambda w: w.maximized, "to be maximized by the page")


def alive(pid: int) -> bool:
    """Whether the process exists and has not ended (a zombie has ended)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def wait_for_offer(app: Velmora, window: XWindow) -> XWindow:
    """Pokes the hung page with key presses, as a learner would, until the offer shows.
    WebKit only notices a hung page when it asks it for something."""

    def offer() -> XWindow | None:
        app.check_running()
        found = [w for w in app.windows(OFFER_TITLE) if w.map_state == "IsViewable"]
        if found:
            return found[0]
        try:
            window.activate()
            window.display.xdotool("key", "--clearmodifiers", "shift")
        except Exception:  # noqa: BLE001 (the window manager may be busy re-framing)
            pass
        time.sleep(0.5)
        return None

    return wait_until(offer, HANG_TIMEOUT, "the offer for the hung page")


def go_deeper(app: Velmora, main: PageInfo) -> tuple[str, PageInfo]:
    deeper = f"{SITE}/play/{EXPERIENCE}"
    main.run(f"location.href = {json.dumps(deeper)}")
    return deeper, app.wait_page(deeper, exact=True, after=main)


def test_spinning_page_offers_a_reload_that_brings_the_app_back_frameless(velmora):
    window, main = velmora.started()
    deeper, page = go_deeper(velmora, main)
    before = velmora.web_processes()
    assert before

    page.run("setTimeout(() => { for (;;) {} }, 100)")
    offer = wait_for_offer(velmora, window)
    assert window.decorated

    offer.activate()
    offer.display.xdotool("key", "--clearmodifiers", "alt+r")
    again = velmora.wait_page(deeper, exact=True, after=page, timeout=30)
    wait_until(lambda: not velmora.windows(OFFER_TITLE), 10, "the offer to go")
    window.wait_for(lambda w: not w.decorated, "to be frameless again")
    wait_until(lambda: not any(alive(pid) for pid in before), 10, "the hung web process to end")
    assert_bridge_works(window, again)


def test_stopped_page_that_answers_again_loses_the_offer_and_the_title_bar(velmora):
    window, page = velmora.started()
    processes = velmora.web_processes()
    assert processes
    for pid in processes:
        os.kill(pid, signal.SIGSTOP)
    try:
        wait_for_offer(velmora, window)
        assert window.decorated
    finally:
        for pid in processes:
            os.kill(pid, signal.SIGCONT)

    wait_until(lambda: not velmora.windows(OFFER_TITLE), 20, "the offer to go")
    window.wait_for(lambda w: not w.decorated, "to be frameless again", timeout=20)
    # Nothing was reloaded: the same document answers.
    assert page.eval("return location.href") == f"{SITE}/auth"
    assert_bridge_works(window, page)


def test_waiting_keeps_the_title_bar_while_the_page_does_not_answer(velmora):
    window, page = velmora.started()
    page.run("setTimeout(() => { for (;;) {} }, 100)")
    offer = wait_for_offer(velmora, window)

    offer.activate()
    offer.display.xdotool("key", "--clearmodifiers", "alt+w")
    wait_until(lambda: not velmora.windows(OFFER_TITLE), 10, "the offer to go")
    assert window.decorated
    # Still hung: the offer comes back.
    wait_for_offer(velmora, window)


def test_closing_a_window_with_a_stopped_page_ends_its_web_process(velmora):
    window, _ = velmora.started()
    processes = velmora.web_processes()
    assert processes
    for pid in processes:
        os.kill(pid, signal.SIGSTOP)
    wait_for_offer(velmora, window)

    window.close_by_window_manager()
    velmora.wait_exit(timeout=20)
    wait_until(lambda: not any(alive(pid) for pid in processes), 10, "the stopped web process to end")


def test_a_stopped_web_process_ends_with_the_program_even_unnoticed(velmora):
    # Closed before WebKit has found the page unresponsive: nothing asked the page anything.
    window, _ = velmora.started()
    processes = velmora.web_processes()
    assert processes
    for pid in processes:
        os.kill(pid, signal.SIGSTOP)
    window.close_by_window_manager()
    velmora.wait_exit(timeout=30)
    wait_until(lambda: not any(alive(pid) for pid in processes), 10, "the stopped web process to end")


def test_page_of_another_site_has_the_title_bar_until_the_app_is_back(velmora):
    window, main = velmora.started()
    outside = f"{OTHER_ORIGIN}/auth"
    main.run(f"location.href = {json.dumps(outside)}")
    page = velmora.wait_page(outside, exact=True, after=main)
    window.wait_for(lambda w: w.decorated, "to carry the system's title bar")

    page.run(f"location.href = {json.dumps(SITE + '/auth')}")
    back = velmora.wait_page(f"{SITE}/auth", exact=True, after=page)
    window.wait_for(lambda w: not w.decorated, "to be frameless again")
    assert_bridge_works(window, back)


def test_failed_load_of_another_site_leads_back_to_the_app(velmora):
    window, main = velmora.started()
    deeper, page = go_deeper(velmora, main)
    # Nothing listens on this port: the load fails on the way, as an outage would.
    page.run("location.href = 'https://localhost:8445/somewhere'")

    back = velmora.wait_page(deeper, exact=True, after=page, timeout=30)
    window.wait_for(lambda w: not w.decorated, "to be frameless again")
    assert_bridge_works(window, back)
