"""velmora driven by WebDriver: WebKit's own driver (WebKitWebDriver) and a
Selenium client, as the web app's team runs its tests, against an automation
build (VELMORA_AUTOMATION_BINARY) under Xvfb and openbox with the demo site.
A program built without automation must refuse every session."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest
from selenium.common.exceptions import SessionNotCreatedException, WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import ARTIFACTS, BINARY, SOURCE_DIR
from harness import EXPERIENCE_TITLE, MAIN_TITLE, OTHER_ORIGIN, SITE, XWindow, settle, wait_until
from webdriver_support import (  # noqa: F401 (fixtures)
    AUTOMATION_SYMBOLS,
    automation_binary,
    has_automation,
    imported_symbols,
    process_ended,
    program_windows,
    webdriver_server,
)

pytestmark = pytest.mark.filterwarnings("ignore:platform is not a w3c capability:DeprecationWarning")

POLICY_REFUSAL = "not allowed by the access policy"
FIRST_EXPERIENCE = "3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01"

# Awaits a promise expression in the page and reports how it settled.
SETTLE_CALL = """
const done = arguments[arguments.length - 1];
Promise.resolve().then(() => %s).then(
    (value) => done({resolved: value === undefined ? null : value}),
    (e) => done({rejected: typeof e === "string" ? e : String(e && e.message || e)}));
"""


def settle_call(session, expression: str) -> dict:
    return session.execute_async_script(SETTLE_CALL % expression)


def one_window(display, title: str, timeout: float = 20) -> XWindow:
    def find():
        windows = [w for w in program_windows(display, title) if w.map_state == "IsViewable"]
        assert len(windows) <= 1, f"{len(windows)} windows titled {title!r}"
        return windows[0] if windows else None

    return wait_until(find, timeout, f"a mapped window titled {title!r}")


def wait_handles(session, count: int, timeout: float = 20) -> list[str]:
    return WebDriverWait(session, timeout).until(
        lambda s: s.window_handles if len(s.window_handles) == count else None,
        f"the driver to see {count} windows")


@pytest.fixture
def session(request, webdriver_server, automation_binary):
    """A session on the automation build, open on the main window's sign-in page."""
    driver = webdriver_server.session(automation_binary)
    yield driver
    report = getattr(request.node, "report_call", None)
    if report is not None and report.failed:
        folder = ARTIFACTS / re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.nodeid)
        folder.mkdir(parents=True, exist_ok=True)
        webdriver_server.display.screenshot(folder / "screen.png")
        (folder / "webdriver.log").write_text(webdriver_server.log())
        print(f"\nartifacts of the failure: {folder}")
    try:
        driver.quit()
    except WebDriverException:
        pass  # the test may have ended the program and with it the session


# --- A session on an automation build -------------------------------------------------


def test_session_opens_on_the_main_window_with_the_bridge(session):
    assert session.capabilities["browserName"] == "velmora"
    assert re.fullmatch(r"\d+\.\d+\.\d+", session.capabilities["browserVersion"])
    WebDriverWait(session, 20).until(lambda s: s.current_url == SITE + "/auth", "the sign-in page")
    assert len(session.window_handles) == 1
    assert session.execute_script("return typeof velmoraDesktop") == "object"
    assert session.execute_script("return velmoraDesktop.platform") == "win32"
    assert session.find_element(By.ID, "signin").is_displayed()
    assert session.find_element(By.ID, "btn-maximize").is_displayed()


def test_clicking_the_pages_maximize_button_maximizes_then_restores_the_window(session, webdriver_server):
    display = webdriver_server.display
    WebDriverWait(session, 20).until(lambda s: s.current_url == SITE + "/auth", "the sign-in page")
    window = one_window(display, MAIN_TITLE)
    assert window.frame_extents() == (0, 0, 0, 0), "the main window is frameless under a driver too"
    assert not window.maximized

    session.find_element(By.ID, "btn-maximize").click()
    window.wait_for(lambda w: w.maximized, "to be maximized by the page's button")
    WebDriverWait(session, 10).until(
        lambda s: s.find_element(By.ID, "btn-maximize").get_attribute("data-state") == "restore",
        "the page to hear window:maximized")

    session.find_element(By.ID, "btn-maximize").click()
    window.wait_for(lambda w: not w.maximized, "to be restored by the page's button")


def test_experience_opened_by_the_page_is_a_new_window_the_driver_can_switch_to(session, webdriver_server):
    display = webdriver_server.display
    WebDriverWait(session, 20).until(lambda s: s.current_url == SITE + "/auth", "the sign-in page")
    main_handle = session.current_window_handle

    session.find_element(By.CSS_SELECTOR, f'[data-experience-id="{FIRST_EXPERIENCE}"]').click()
    handles = wait_handles(session, 2)
    (experience_handle,) = [h for h in handles if h != main_handle]
    session.switch_to.window(experience_handle)
    WebDriverWait(session, 20).until(lambda s: s.current_url == f"{SITE}/play/{FIRST_EXPERIENCE}",
                                     "the experience page")
    assert session.find_element(By.ID, "experience-id").text == FIRST_EXPERIENCE
    assert session.execute_script("return typeof velmoraDesktop") == "undefined"
    assert session.execute_script("return typeof __velmoraShell") == "object"
    experience = one_window(display, EXPERIENCE_TITLE)
    assert experience.decorated

    # Closing it through the driver closes its window and leaves the main one.
    session.close()
    wait_until(lambda: not program_windows(display, EXPERIENCE_TITLE), 10, "the experience window to close")
    assert session.window_handles == [main_handle]
    session.switch_to.window(main_handle)
    assert session.execute_script("return typeof velmoraDesktop") == "object"


def test_page_of_a_refused_origin_is_refused_through_the_bridge(session, webdriver_server):
    display = webdriver_server.display
    WebDriverWait(session, 20).until(lambda s: s.current_url == SITE + "/auth", "the sign-in page")
    window = one_window(display, MAIN_TITLE)
    session.get(OTHER_ORIGIN + "/auth")
    assert session.current_url == OTHER_ORIGIN + "/auth"

    if session.execute_script("return typeof window.velmoraDesktop") == "object":
        for call in ["toggleMaximize()", f'launchExperience("{FIRST_EXPERIENCE}")', "minimize()", "close()"]:
            outcome = settle_call(session, f"velmoraDesktop.{call}")
            assert outcome.get("rejected", "").endswith(POLICY_REFUSAL), (call, outcome)
    # The page's own button makes the same call, refused too; the page shows why.
    session.find_element(By.ID, "btn-maximize").click()
    WebDriverWait(session, 10).until(
        lambda s: s.find_element(By.ID, "launch-status").text.endswith(POLICY_REFUSAL),
        "the page to show the refusal")
    settle()
    assert not window.maximized and not window.hidden
    assert program_windows(display, EXPERIENCE_TITLE) == []
    assert session.window_handles == [session.current_window_handle]


def test_window_the_driver_opens_gets_no_bridge_and_is_refused_every_call(session, webdriver_server):
    WebDriverWait(session, 20).until(lambda s: s.current_url == SITE + "/auth", "the sign-in page")
    main_handle = session.current_window_handle
    session.switch_to.new_window("window")
    assert session.current_window_handle != main_handle
    assert len(session.window_handles) == 2
    session.get(SITE + "/auth")
    assert session.execute_script("return typeof velmoraDesktop") == "undefined"
    outcome = settle_call(session, '__velmoraShell.invoke("window_toggle_maximize", {})')
    assert outcome.get("rejected", "").endswith(POLICY_REFUSAL), outcome
    session.close()
    assert session.window_handles == [main_handle]


def test_closing_the_last_window_through_the_driver_ends_the_program(session, webdriver_server):
    display = webdriver_server.display
    WebDriverWait(session, 20).until(lambda s: s.current_url == SITE + "/auth", "the sign-in page")
    pid = one_window(display, MAIN_TITLE).pid
    assert pid is not None
    session.close()
    wait_until(lambda: process_ended(pid), 15, "velmora to end")
    assert program_windows(display, MAIN_TITLE) == []


def test_profile_persists_from_one_session_to_the_next(webdriver_server, automation_binary):
    display = webdriver_server.display
    first = webdriver_server.session(automation_binary)
    try:
        WebDriverWait(first, 20).until(lambda s: s.current_url == SITE + "/auth", "the sign-in page")
        first.execute_script("localStorage.setItem('velmora-webdriver', 'kept')")
        pid = one_window(display, MAIN_TITLE).pid
        # The program ends as it does for a user: its last window closes.
        first.close()
        wait_until(lambda: process_ended(pid), 15, "velmora to end")
    finally:
        try:
            first.quit()
        except WebDriverException:
            pass
    second = webdriver_server.session(automation_binary)
    try:
        WebDriverWait(second, 20).until(lambda s: s.current_url == SITE + "/auth", "the sign-in page")
        assert second.execute_script("return localStorage.getItem('velmora-webdriver')") == "kept"
    finally:
        second.quit()
    profile = webdriver_server.home / "xdg_data_home" / "com.dunel.velmora"
    assert profile.is_dir() and any(profile.iterdir())


# --- A program built without automation ----------------------------------------------------


def default_binary() -> Path:
    if not BINARY.is_file():
        pytest.skip(f"no program at {BINARY} (build it, or set VELMORA_BINARY)")
    if has_automation(BINARY):
        pytest.skip(f"{BINARY} is an automation build; these checks need one built without it")
    return BINARY


def test_default_build_refuses_a_webdriver_session(webdriver_server):
    binary = default_binary()
    # Asked for by name, as the guide shows: the program never answers as velmora.
    with pytest.raises(SessionNotCreatedException):
        webdriver_server.session(binary).quit()
    # Asked for by binary alone: the driver waits for a session that never starts.
    answer = webdriver_server.request_session(binary, timeout=20)
    assert answer is None or "sessionId" not in answer.get("value", {}), answer


def test_default_build_imports_no_automation_interface():
    binary = default_binary()
    assert not imported_symbols(binary) & set(AUTOMATION_SYMBOLS)
    # The check itself can tell: an automation build does import them.
    automation = os.environ.get("VELMORA_AUTOMATION_BINARY")
    if automation:
        assert set(AUTOMATION_SYMBOLS) <= imported_symbols(Path(automation))


RELEASE_SETTINGS = {
    "VELMORA_SITE_ORIGIN": "https://app.example.org",
    "VELMORA_SITE_ORIGIN_WWW": "https://www.app.example.org",
    "VELMORA_HOSTING_ORIGIN": "https://hosting.example.org",
    "VELMORA_UPDATE_PUBLIC_KEY": "A" * 152,
    "VELMORA_UPDATE_RUNTIME_TOKEN": "token",
    "VELMORA_UPDATER_USER_AGENT": "velmora-updater",
}


def test_release_configuration_refuses_automation(tmp_path):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake on PATH")
    settings = [f"-D{name}={value}" for name, value in RELEASE_SETTINGS.items()]
    base = [cmake, "-S", str(SOURCE_DIR), "--preset", "release", *settings]
    refused = subprocess.run([*base, "-B", str(tmp_path / "with"), "-DVELMORA_AUTOMATION=ON"],
                             capture_output=True, text=True, timeout=300)
    assert refused.returncode != 0
    assert "VELMORA_AUTOMATION is refused" in refused.stdout + refused.stderr
