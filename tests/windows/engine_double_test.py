"""The real velmora.exe under Wine against the engine double (tests/windows/engine_double/), a
WebView2Loader.dll of our own beside a copy of the program that holds it to WebView2's rules on
threads, apartments and re-entrancy, records what the program asks of the engine and plays the
engine's part when the test says so.

The double and the test talk through two files: the double appends a JSON record per line to the
log, the test appends JSON commands to the control file, which the double reads from the
program's message loop. Every wait polls with a deadline. Every test ends by checking that the
double saw no breach of the rules.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

FOLDER = Path(os.environ.get("VELMORA_DOUBLE_FOLDER", ""))
WINE_RUN = os.environ.get("VELMORA_WINE_RUN", "")
PREFIX = Path(os.environ.get("VELMORA_WINE_PREFIX", ""))
TARGET_VERSION = os.environ.get("VELMORA_WEBVIEW2_TARGET_VERSION", "")
SITE = "https://localhost:8443"
OTHER = "https://evil.example"
EXPERIENCE = "0123abcd-4567-89ef-0123-456789abcdef"
TIMEOUT = 60.0


def windows_path(path: Path) -> str:
    # Wine shows the Linux root as drive Z:.
    return "Z:" + str(path).replace("/", "\\")


class Program:
    """One run of velmora.exe with the double."""

    def __init__(self, folder: Path, runtime: str = "", without: tuple[str, ...] = ()):
        self.log = folder / "log.jsonl"
        self.control = folder / "control.jsonl"
        self.errors = folder / "stderr.txt"
        self.log.write_bytes(b"")
        self.control.write_bytes(b"")
        self.next_tag = 1
        self.next_call = 1
        # A run starts without the placement, profile and settings earlier runs left.
        for base in PREFIX.glob("drive_c/users/*/AppData/*/com.dunel.velmora"):
            shutil.rmtree(base, ignore_errors=True)
        env = dict(os.environ)
        env["VELMORA_ENGINE_DOUBLE_LOG"] = windows_path(self.log)
        env["VELMORA_ENGINE_DOUBLE_CONTROL"] = windows_path(self.control)
        env["VELMORA_ENGINE_DOUBLE_RUNTIME"] = runtime
        # Wine's own DLLs the run goes without, as on a system that lacks them.
        if without:
            env["WINEDLLOVERRIDES"] = ",".join(("mscoree", "mshtml") + without) + "="
        self.process = subprocess.Popen(
            [WINE_RUN, str(PREFIX), str(FOLDER / "velmora.exe")],
            env=env, stdin=subprocess.DEVNULL, stdout=self.errors.open("wb"),
            stderr=subprocess.STDOUT)

    def records(self) -> list[dict]:
        lines = self.log.read_bytes().decode("utf-8", "replace").splitlines()
        return [json.loads(line) for line in lines if line.strip()]

    def wait_for(self, condition, what: str, timeout: float = TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            # Read after the look at the process: the records of a program that ended are all in.
            ended = self.process.poll() is not None
            for record in self.records():
                if condition(record):
                    return record
            if ended:
                raise AssertionError(f"the program ended ({self.process.returncode}) before "
                                     f"{what}\n{self.output()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}\n{self.output()}")
            time.sleep(0.05)

    def output(self) -> str:
        records = "\n".join(json.dumps(r) for r in self.records()[-40:])
        return f"stderr: {self.errors.read_text(errors='replace')}\nlast records:\n{records}"

    def command(self, **command) -> dict:
        tag = self.next_tag
        self.next_tag += 1
        command["tag"] = tag
        with self.control.open("a") as file:
            file.write(json.dumps(command) + "\n")
        return self.wait_for(lambda r: r.get("done") == command["do"] and r.get("tag") == tag,
                             f"the double to run {command}")

    def bridge_message(self, cmd: str, args: dict, view: int = 1) -> tuple[int, dict]:
        """A bridge call as the double's message command; returns its id and the command."""
        call_id = self.next_call
        self.next_call += 1
        text = json.dumps({"id": call_id, "cmd": cmd, "args": json.dumps(args)})
        return call_id, {"do": "message", "view": view, "source": SITE + "/app", "text": text}

    def reply_to(self, call_id: int, view: int = 1) -> dict:
        def reply(record):
            if record.get("call") != "PostWebMessageAsJson" or record.get("view") != view:
                return None
            answer = json.loads(record["json"]).get("__velmoraReply")
            return answer if answer and answer.get("id") == call_id else None

        self.wait_for(reply, f"the reply to call {call_id}")
        return next(reply(r) for r in self.records() if reply(r))

    def started(self) -> None:
        """Waits for the main window's first navigation."""
        self.wait_for(lambda r: r.get("call") == "Navigate" and r.get("view") == 1,
                      "the main window's first navigation")

    def call(self, cmd: str, args: dict | None = None, source: str = SITE + "/app",
             view: int = 1) -> dict:
        """A bridge call as the page-side script posts it; returns the program's reply."""
        call_id = self.next_call
        self.next_call += 1
        text = json.dumps({"id": call_id, "cmd": cmd, "args": json.dumps(args or {})})
        self.command(do="message", view=view, source=source, text=text)

        def reply(record):
            if record.get("call") != "PostWebMessageAsJson" or record.get("view") != view:
                return None
            message = json.loads(record["json"])
            answer = message.get("__velmoraReply") if isinstance(message, dict) else None
            return answer if answer and answer.get("id") == call_id else None

        self.wait_for(reply, f"the reply to {cmd}")
        return next(reply(r) for r in self.records() if reply(r))

    def window(self, view: int = 1) -> dict:
        return self.command(do="window", view=view)["window"]

    def violations(self) -> list[dict]:
        return [r for r in self.records() if "violation" in r]

    def stop(self) -> int:
        if self.process.poll() is None:
            self.process.kill()
        return self.process.wait(timeout=30)


@pytest.fixture
def program(tmp_path):
    runs = []

    def start(runtime: str = "", without: tuple[str, ...] = ()) -> Program:
        run = Program(tmp_path, runtime, without)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.stop()
        assert run.violations() == [], run.output()


def test_starts_in_a_single_threaded_apartment_with_the_sdk_target_version(program):
    p = program()
    p.started()
    records = p.records()
    environment = next(r for r in records
                       if r.get("call") == "CreateCoreWebView2EnvironmentWithOptions")
    assert "violation" not in environment
    assert environment["target_version"] == TARGET_VERSION
    assert environment["user_data_folder"].endswith("\\com.dunel.velmora")

    # The scripts are taken before the first navigation, so the first document has them.
    calls = [r.get("call") for r in records if r.get("view") == 1]
    navigate = calls.index("Navigate")
    assert "AddScriptToExecuteOnDocumentCreated" in calls[:navigate]
    assert next(r for r in records if r.get("call") == "Navigate")["uri"].startswith(SITE + "/")

    window = p.window()
    assert window["visible"] and not window["minimized"] and not window["maximized"]
    assert window["title"] == "velmora"


@pytest.mark.parametrize("source, admitted", [
    (SITE + "/app", True),
    (OTHER + "/app", False),
    ("not an address", False),
])
def test_a_bridge_call_is_judged_by_the_origin_of_its_document(program, source, admitted):
    p = program()
    p.started()
    reply = p.call("window_toggle_maximize", source=source)
    assert reply["ok"] is admitted, reply
    if not admitted:
        assert reply["error"] == "window_toggle_maximize not allowed by the access policy"
    assert p.window()["maximized"] is admitted


def test_calls_from_frames_are_judged_by_the_frame(program):
    p = program()
    p.started()
    created = p.command(do="frame", view=1, frame=7, name="ad")
    assert created["handlers"] == 1, "the program follows the frame's own messages"
    text = json.dumps({"id": 99, "cmd": "window_minimize", "args": "{}"})
    p.command(do="message", view=1, frame=7, source=OTHER + "/frame", text=text)
    answer = p.wait_for(lambda r: r.get("call") == "PostWebMessageAsJson" and r.get("frame") == 7,
                        "the answer to the frame")
    reply = json.loads(answer["json"])["__velmoraReply"]
    assert reply["ok"] is False and reply["id"] == 99
    assert not p.window()["minimized"]


def test_window_controls_through_the_bridge(program):
    p = program()
    p.started()
    assert p.call("window_minimize")["ok"]
    p.wait_for(lambda r: r.get("call") == "put_IsVisible" and r.get("value") is False,
               "the hidden view of a minimized window")
    assert p.window()["minimized"]

    assert p.call("window_toggle_maximize")["ok"]
    assert p.window()["maximized"]
    assert p.call("window_toggle_maximize")["ok"]
    assert not p.window()["maximized"]

    p.call("window_close")
    p.wait_for(lambda r: r.get("call") == "Close" and r.get("view") == 1,
               "the main window's web view to close")
    assert p.process.wait(timeout=TIMEOUT) == 0, p.output()


def test_an_experience_window(program):
    p = program()
    p.started()
    assert p.call("launch_experience", {"id": EXPERIENCE})["ok"]
    navigation = p.wait_for(lambda r: r.get("call") == "Navigate" and r.get("view") == 2,
                            "the experience window's navigation")
    assert navigation["uri"] == f"{SITE}/play/{EXPERIENCE}"
    window = p.window(view=2)
    assert window["visible"] and not window["minimized"]

    # Asked again, the same window comes forward: no second controller.
    assert p.call("launch_experience", {"id": EXPERIENCE})["ok"]
    views = p.command(do="views")["views"]
    assert len(views) == 2, views


def test_new_windows_are_refused_and_local_content_is_served(program):
    p = program()
    p.started()
    refused = p.command(do="new-window", view=1, uri=OTHER + "/popup")
    assert refused["handled"] and not refused["window_given"]

    local = p.command(do="resource", view=1, uri="http://offline.localhost/")
    assert local["filtered"] and local["status"] == 200, local
    assert "Content-Type: text/html" in local["headers"] and "<html" in local["body"]
    elsewhere = p.command(do="resource", view=1, uri=SITE + "/app")
    assert not elsewhere["filtered"], "the site's own requests go to the network"


def test_drag_regions_only_for_documents_of_the_app(program):
    p = program()
    p.started()
    first = p.wait_for(lambda r: r.get("event") == "navigation-completed" and r.get("view") == 1,
                       "the first navigation to complete")
    assert first["non_client_regions"] is True, first
    # The page itself goes elsewhere and back: each document gets what its origin may.
    for uri, allowed in [(OTHER + "/elsewhere", False), ("about:blank", False),
                         (SITE + "/back", True)]:
        navigation = p.command(do="navigate", view=1, uri=uri)["navigation"]
        done = p.wait_for(lambda r: r.get("event") == "navigation-completed"
                          and r.get("view") == 1 and r.get("navigation") == navigation,
                          f"the navigation to {uri}")
        assert done["non_client_regions"] is allowed, done


def test_two_quick_launches_for_one_id_make_one_window(program):
    p = program()
    p.started()
    # The second call arrives while the first one's web view is starting.
    second, message = p.bridge_message("launch_experience", {"id": EXPERIENCE})
    p.command(do="while-starting", then=message)
    first, message = p.bridge_message("launch_experience", {"id": EXPERIENCE})
    p.command(**message)
    assert p.reply_to(first)["ok"] and p.reply_to(second)["ok"]
    views = p.command(do="views")["views"]
    assert len(views) == 2, views


CANNOT_CONNECT = 12  # COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT
OFFLINE_PAGE = "http://offline.localhost/"
BROWSER_PROCESS_EXITED = 0  # COREWEBVIEW2_PROCESS_FAILED_KIND_*
RENDER_PROCESS_EXITED = 1


def title_bar_lent(p: Program, view: int = 1) -> bool:
    """Whether the window carries the system's title bar: a frameless window's view covers the
    whole window, a framed one's only the client area below the caption."""
    rect = p.window(view)["rect"]
    bounds = [r for r in p.records() if r.get("call") == "put_Bounds" and r.get("view") == view]
    top, bottom = bounds[-1]["bounds"][1], bounds[-1]["bounds"][3]
    return bottom - top < rect[3] - rect[1]


def navigations_since(p: Program, mark: int, view: int = 1) -> list[str]:
    return [r["uri"] for r in p.records()[mark:]
            if r.get("call") == "Navigate" and r.get("view") == view]


def shown(p: Program, uri: str, view: int = 1, mark: int = 0) -> None:
    """Waits until a navigation of the program's to `uri` has completed successfully."""
    p.wait_for(lambda r: r.get("event") == "navigation-completed" and r.get("view") == view
               and r.get("uri") == uri and r.get("status") == 0 and p.records().index(r) >= mark,
               f"{uri} shown in view {view}")


def on_a_lesson(p: Program) -> str:
    """The app's page after the first one, reached by the page itself."""
    p.started()
    lesson = SITE + "/lessons/7"
    mark = len(p.records())
    p.command(do="navigate", view=1, uri=lesson)
    shown(p, lesson, mark=mark)
    assert not title_bar_lent(p)
    return lesson


def offline_at(p, failed):
    """Makes the site unreachable and the window go to `failed`: the offline page takes its place
    at once, never the engine's own error page. Gives the record count before the navigation."""
    p.command(do="navigation-outcome", view=1, status=CANNOT_CONNECT)
    mark = len(p.records())
    p.command(do="navigate", view=1, uri=failed)
    p.wait_for(lambda r: r.get("event") == "navigation-completed" and r.get("uri") == failed,
               "the failed navigation")
    assert navigations_since(p, mark)[:1] == [OFFLINE_PAGE], p.output()
    return mark


def test_a_failed_connection_shows_the_offline_page_with_a_title_bar_until_the_site_answers(
        program):
    p = program()
    lesson = on_a_lesson(p)
    failed = SITE + "/lessons/8"
    mark = offline_at(p, failed)
    assert title_bar_lent(p)

    # The site answers again: the next attempt brings back the address that failed, frameless.
    p.command(do="navigation-outcome", view=1, status=0)
    shown(p, failed, mark=mark)
    assert failed in navigations_since(p, mark)
    assert not title_bar_lent(p)
    assert lesson not in navigations_since(p, mark)


def test_without_a_network_list_manager_the_program_says_so_once_and_goes_on(program):
    # Wine's network list manager lives in netprofm.dll; without it the program has no network
    # changes to hear of, and its windows rely on their retries alone.
    p = program(without=("netprofm",))
    on_a_lesson(p)
    offline_at(p, SITE + "/lessons/8")
    said = p.errors.read_text(errors="replace").count("velmora: network changes will not be "
                                                      "noticed: no network list manager")
    assert said == 1, p.output()
    assert p.process.poll() is None, p.output()


def test_a_dead_render_process_restarts_on_the_last_address_of_the_app(program):
    p = program()
    lesson = on_a_lesson(p)
    mark = len(p.records())
    p.command(do="process-failed", view=1, kind=RENDER_PROCESS_EXITED)
    assert navigations_since(p, mark) == [lesson], p.output()
    shown(p, lesson, mark=mark)
    assert not title_bar_lent(p)


def test_a_page_that_keeps_ending_its_process_waits_with_a_title_bar(program):
    p = program()
    lesson = on_a_lesson(p)
    mark = len(p.records())
    for _ in range(2):
        p.command(do="process-failed", view=1, kind=RENDER_PROCESS_EXITED)
    assert navigations_since(p, mark) == [lesson, lesson], p.output()
    # The third end within a minute: no restart now, and the window can still be moved and
    # closed through the system's title bar.
    mark = len(p.records())
    p.command(do="process-failed", view=1, kind=RENDER_PROCESS_EXITED)
    assert navigations_since(p, mark) == [], p.output()
    assert title_bar_lent(p)


def test_a_dead_browser_process_gets_a_new_engine_and_the_page_back(program):
    p = program()
    lesson = on_a_lesson(p)
    mark = len(p.records())
    p.command(do="process-failed", view=1, kind=BROWSER_PROCESS_EXITED)
    # The old view refuses every call: a new environment and controller take its place in the
    # same window, and load the last address of the app.
    shown(p, lesson, view=2, mark=mark)
    environments = [r for r in p.records()[mark:]
                    if r.get("call") == "CreateCoreWebView2EnvironmentWithOptions"]
    assert len(environments) == 1, p.output()
    views = p.command(do="views")["views"]
    assert len(views) == 2 and views[1]["window"] == views[0]["window"], views
    assert views[1]["window"]["visible"]
    assert not title_bar_lent(p, view=2)
    # The new view serves the page as the first one did.
    assert p.call("window_toggle_maximize", view=2)["ok"]


RENDER_PROCESS_UNRESPONSIVE = 2
HUNG_TITLE = "This page isn't responding"
RELOAD_BUTTON = 101


def offers(p: Program) -> list[dict]:
    return [d for d in p.command(do="dialogs", view=1)["dialogs"] if d["title"] == HUNG_TITLE]


def wait_for_offer(p: Program) -> None:
    deadline = time.monotonic() + TIMEOUT
    while not offers(p):
        assert time.monotonic() < deadline, f"no offer for the hung page\n{p.output()}"
        time.sleep(0.2)


def test_a_hung_page_is_offered_a_reload_that_brings_the_app_back(program):
    p = program()
    lesson = on_a_lesson(p)
    p.command(do="hang", view=1, on=True)
    p.command(do="process-failed", view=1, kind=RENDER_PROCESS_UNRESPONSIVE)
    # A page that does not answer the program's probe gets the offer, owned by its window, and
    # the window the system's title bar while it is up.
    wait_for_offer(p)
    assert title_bar_lent(p)
    mark = len(p.records())
    assert p.command(do="press", view=1, title=HUNG_TITLE, button=RELOAD_BUTTON)["pressed"]
    # Reloading lets go of the hung process: a new web view in the same window loads the app.
    shown(p, lesson, view=2, mark=mark)
    assert not offers(p)
    assert not title_bar_lent(p, view=2)

