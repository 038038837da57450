"""velmora end to end: the main window, the desktop bridge, the window commands,
experience windows, maximized-state events and the access policy, driven through
the real program under Xvfb and openbox against the demo site."""

from __future__ import annotations

import json

import pytest

from harness import (
    EXPERIENCE_TITLE,
    OTHER_ORIGIN,
    PLAIN_HTTP,
    SCREEN_SIZE,
    SITE,
    PageInfo,
    Velmora,
    XWindow,
    settle,
    wait_until,
)

EXPERIENCE_A = "3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01"
EXPERIENCE_B = "a9e4d2c7-1b3f-4c8a-8e6d-5f0b9a2c3d12"
POLICY_REFUSAL = "not allowed by the access policy"

BRIDGE_MEMBERS = [
    "platform", "minimize", "toggleMaximize", "close", "launchExperience", "installUpdate",
    "onMaximizedChange", "onUpdateAvailable", "onUpdateProgress", "onUpdateError",
]

# Subscribes the page to "window:maximized" through the shell directly (awaited, so
# the subscription is in place when the call returns) and, where the page has the
# bridge, through onMaximizedChange as well (made first, so it is served first).
LISTEN_MAXIMIZED = """
window.__bridgeLog = [];
window.__shellLog = [];
if (window.velmoraDesktop) velmoraDesktop.onMaximizedChange((v) => __bridgeLog.push(v));
const handler = __velmoraShell.transformCallback((e) => __shellLog.push(e.payload));
return await __velmoraShell.invoke("event_listen",
    {event: "window:maximized", target: {kind: "Any"}, handler: handler});
"""


def invoke(command: str, args: dict | None = None) -> str:
    return f"window.__velmoraShell.invoke({json.dumps(command)}, {json.dumps(args or {})})"






def navigate(app: Velmora, page: PageInfo, url: str) -> PageInfo:
    """Sends the page's top frame to `url` and returns the page that loads there."""
    page.run(f"location.href = {json.dumps(url)}")
    return app.wait_page(url, after=page)


def point_on_screen(window: XWindow, page: PageInfo, script: str) -> tuple[int, int]:
    """Screen position of a point the page names in CSS pixels of its viewport."""
    spot = page.eval(script)
    geometry = window.geometry()
    ratio = spot.get("ratio", 1)
    return geometry.x + round(spot["x"] * ratio), geometry.y + round(spot["y"] * ratio)


DRAG_SPOT = """
const bar = document.getElementById("titlebar").getBoundingClientRect();
const x = bar.left + bar.width / 2, y = bar.top + bar.height / 2;
const hit = document.elementFromPoint(x, y);
if (!hit || hit.closest("button")) throw new Error("the middle of the title bar is a button");
return {x, y, ratio: devicePixelRatio};
"""

BUTTON_SPOT = """
const r = document.getElementById("btn-minimize").getBoundingClientRect();
return {x: r.left + r.width / 2, y: r.top + r.height / 2, ratio: devicePixelRatio};
"""


def drag(app: Velmora, start: tuple[int, int], offset: tuple[int, int], steps: int = 10) -> None:
    x, y = start
    actions = ["mousemove", "--sync", str(x), str(y), "sleep", "0.2", "mousedown", "1", "sleep", "0.2"]
    for i in range(1, steps + 1):
        actions += ["mousemove", str(x + offset[0] * i // steps), str(y + offset[1] * i // steps), "sleep", "0.05"]
    actions += ["sleep", "0.2", "mouseup", "1"]
    app.display.xdotool(*actions)


def double_click(app: Velmora, x: int, y: int) -> None:
    # Held and spaced like a person's double click; xdotool's own click releases at once.
    app.display.xdotool("mousemove", "--sync", str(x), str(y), "sleep", "0.1",
                        "mousedown", "1", "sleep", "0.08", "mouseup", "1", "sleep", "0.12",
                        "mousedown", "1", "sleep", "0.08", "mouseup", "1")


def assert_nothing_changed(app: Velmora, main: XWindow) -> None:
    settle()
    app.check_running()
    assert not main.hidden, "the main window was minimized"
    assert not main.maximized, "the main window was maximized"
    assert app.windows(EXPERIENCE_TITLE) == [], "an experience window opened"


# --- Main window -----------------------------------------------------------------


def test_main_window_is_frameless_and_1360_by_860_on_first_run(velmora):
    window, _ = velmora.started()
    geometry = window.geometry()
    assert (geometry.width, geometry.height) == (1360, 860)
    assert window.frame_extents() == (0, 0, 0, 0)
    assert window.title == "velmora"
    assert not window.maximized and not window.hidden


def test_closing_the_only_window_ends_the_program_with_status_0(velmora):
    window, _ = velmora.started()
    window.close_by_window_manager()
    assert velmora.wait_exit() == 0


# --- Desktop bridge ----------------------------------------------------------------


def test_bridge_exists_before_page_scripts_on_first_load_reload_and_navigation(velmora):
    _, first = velmora.started()
    assert first.early["bridge"] == "object"
    assert first.eval("return Object.keys(window.velmoraDesktop)") == BRIDGE_MEMBERS
    assert first.eval("return velmoraDesktop.platform") == "win32"

    first.run("location.reload()")
    reloaded = velmora.wait_page(f"{SITE}/auth", after=first)
    assert reloaded.early["bridge"] == "object"

    elsewhere = navigate(velmora, reloaded, f"{SITE}/play/{EXPERIENCE_B}?from=main")
    assert elsewhere.early["bridge"] == "object"

    back = navigate(velmora, elsewhere, f"{SITE}/auth?again=1")
    assert back.early["bridge"] == "object"
    assert back.eval("return typeof velmoraDesktop.toggleMaximize") == "function"


@pytest.mark.parametrize("frame_src", [f"/play/{EXPERIENCE_A}", f"{OTHER_ORIGIN}/play/{EXPERIENCE_A}"],
                         ids=["same-origin", "other-origin"])
def test_bridge_is_absent_from_iframes_of_the_main_window(velmora, frame_src):
    _, main = velmora.started()
    host = navigate(velmora, main, f"{SITE}/frame-host?src={frame_src}")
    frame = velmora.wait_page(f"/play/{EXPERIENCE_A}", top=False)
    assert host.early["bridge"] == "object"
    assert frame.early["bridge"] == "undefined"
    assert frame.eval("return typeof window.velmoraDesktop") == "undefined"


def test_experience_window_has_the_shell_interface_but_no_bridge(velmora):
    _, main = velmora.started()
    window, page = velmora.open_experience(main, EXPERIENCE_A)
    assert page.early["bridge"] == "undefined"
    assert page.early["shell"] == "object"
    assert page.eval("return typeof window.velmoraDesktop") == "undefined"

    page.run("location.reload()")
    reloaded = velmora.wait_page(f"{SITE}/play/{EXPERIENCE_A}", after=page)
    assert reloaded.early == {**reloaded.early, "bridge": "undefined", "shell": "object"}

    geometry = window.geometry()
    assert (geometry.width, geometry.height) == (1280, 900)
    assert window.decorated
    assert window.title == EXPERIENCE_TITLE


# --- Window commands ------------------------------------------------------------------


@pytest.mark.parametrize("caller", ["main", "experience"])
def test_minimize_acts_on_the_calling_window_only(velmora, caller):
    main_window, main = velmora.started()
    exp_window, exp = velmora.open_experience(main, EXPERIENCE_A)
    if caller == "main":
        target, other, outcome = main_window, exp_window, main.settle_call("velmoraDesktop.minimize()")
    else:
        target, other, outcome = exp_window, main_window, exp.settle_call(invoke("window_minimize"))
    assert outcome == {"resolved": None}
    target.wait_for(lambda w: w.hidden, "to be minimized")
    settle()
    assert not other.hidden


@pytest.mark.parametrize("caller", ["main", "experience"])
def test_toggle_maximize_maximizes_then_restores_the_calling_window_only(velmora, caller):
    main_window, main = velmora.started()
    exp_window, exp = velmora.open_experience(main, EXPERIENCE_A)
    if caller == "main":
        target, other, page, call = main_window, exp_window, main, "velmoraDesktop.toggleMaximize()"
    else:
        target, other, page, call = exp_window, main_window, exp, invoke("window_toggle_maximize")

    assert page.settle_call(call) == {"resolved": None}
    target.wait_for(lambda w: w.maximized, "to be maximized")
    assert not other.maximized

    assert page.settle_call(call) == {"resolved": None}
    target.wait_for(lambda w: not w.maximized, "to be restored")
    settle()
    assert not other.maximized


@pytest.mark.parametrize("caller", ["main", "experience"])
def test_window_close_ends_the_whole_program_with_status_0(velmora, caller):
    main_window, main = velmora.started()
    _, exp = velmora.open_experience(main, EXPERIENCE_A)
    if caller == "main":
        main.run("velmoraDesktop.close()")
    else:
        exp.run(invoke("window_close"))
    assert velmora.wait_exit() == 0


def test_closing_the_main_window_keeps_the_program_while_an_experience_is_open(velmora):
    main_window, main = velmora.started()
    exp_window, exp = velmora.open_experience(main, EXPERIENCE_A)

    main_window.close_by_window_manager()
    wait_until(lambda: not velmora.windows("velmora"), 10, "the main window to close")
    settle()
    velmora.check_running()
    assert exp_window.map_state == "IsViewable"
    assert exp.eval("return document.getElementById('experience-id').textContent") == EXPERIENCE_A

    exp_window.close_by_window_manager()
    assert velmora.wait_exit() == 0


# --- Maximized-state events -----------------------------------------------------------


def test_maximized_event_reports_true_then_false_on_two_toggles(velmora):
    window, main = velmora.started()
    assert isinstance(main.eval(LISTEN_MAXIMIZED), (int, float))

    assert main.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    window.wait_for(lambda w: w.maximized, "to be maximized")
    wait_until(lambda: main.eval("return __bridgeLog.includes(true) && __shellLog.includes(true)"), 10,
               "a window:maximized event with true")

    assert main.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    window.wait_for(lambda w: not w.maximized, "to be restored")

    def false_after_true(log: str) -> bool:
        return main.eval(f"const l = {log}; return l.lastIndexOf(false) > l.indexOf(true)")

    wait_until(lambda: false_after_true("__bridgeLog") and false_after_true("__shellLog"), 10,
               "a window:maximized event with false after the true one")
    logs = main.eval("return [__bridgeLog, __shellLog]")
    for log in logs:
        assert all(isinstance(v, bool) for v in log), log
    # The bridge hands the page a boolean whatever the payload; the payload itself is one.
    assert logs[0] == logs[1]


def test_maximizing_a_window_that_already_fills_the_screen_sends_true_then_false(velmora):
    window, main = velmora.started()
    velmora.display.xdotool("windowsize", str(window.id), str(SCREEN_SIZE[0]), str(SCREEN_SIZE[1]))
    velmora.display.xdotool("windowmove", str(window.id), "0", "0")
    window.wait_for(lambda w: (lambda g: (g.x, g.y, g.width, g.height))(w.geometry()) == (0, 0, *SCREEN_SIZE),
                    "to fill the screen")
    settle(0.5)
    main.eval(LISTEN_MAXIMIZED)

    assert main.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    window.wait_for(lambda w: w.maximized, "to be maximized")
    wait_until(lambda: main.eval("return __bridgeLog.includes(true)"), 10, "a window:maximized event with true")
    assert main.eval("return __bridgeLog[__bridgeLog.length - 1]") is True

    assert main.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    window.wait_for(lambda w: not w.maximized, "to be restored")
    wait_until(lambda: main.eval("const l = __bridgeLog; return l.lastIndexOf(false) > l.indexOf(true)"), 10,
               "a window:maximized event with false after the true one")


def test_unsubscribing_right_after_subscribing_stops_the_events(velmora):
    window, main = velmora.started()
    main.eval("""
window.__kept = []; window.__dropped = [];
velmoraDesktop.onMaximizedChange((v) => __dropped.push(v))();
velmoraDesktop.onMaximizedChange((v) => __kept.push(v));
""")
    # Served in arrival order, so once this resolves both subscriptions and the
    # unsubscription have been handled.
    main.eval(LISTEN_MAXIMIZED)
    assert main.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    window.wait_for(lambda w: w.maximized, "to be maximized")
    wait_until(lambda: main.eval("return __kept.includes(true)"), 10, "the kept listener to hear true")
    assert main.eval("return __dropped") == []


def test_experience_window_toggles_send_no_maximized_event(velmora):
    main_window, main = velmora.started()
    exp_window, exp = velmora.open_experience(main, EXPERIENCE_A)
    main.eval(LISTEN_MAXIMIZED)
    exp.eval(LISTEN_MAXIMIZED)

    assert exp.settle_call(invoke("window_toggle_maximize")) == {"resolved": None}
    exp_window.wait_for(lambda w: w.maximized, "to be maximized")
    assert exp.settle_call(invoke("window_toggle_maximize")) == {"resolved": None}
    exp_window.wait_for(lambda w: not w.maximized, "to be restored")
    settle()
    assert main.eval("return [__bridgeLog, __shellLog]") == [[], []]
    assert exp.eval("return __shellLog") == []

    # The main window's own events reach listeners in every window.
    assert main.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    main_window.wait_for(lambda w: w.maximized, "to be maximized")
    wait_until(lambda: exp.eval("return __shellLog.includes(true)"), 10,
               "the experience page to hear the main window's event")


# --- Experience windows -------------------------------------------------------------------


def test_launch_experience_opens_one_window_per_id_and_focuses_an_open_one(velmora):
    main_window, main = velmora.started()
    exp_window, exp_page = velmora.open_experience(main, EXPERIENCE_A)
    assert len(velmora.windows(EXPERIENCE_TITLE)) == 1

    main_window.activate()
    main_window.wait_for(lambda w: w.active, "to be active")
    assert main.settle_call(f"velmoraDesktop.launchExperience({json.dumps(EXPERIENCE_A)})") == {"resolved": None}
    exp_window.wait_for(lambda w: w.active, "to take the focus")
    settle()
    assert velmora.windows(EXPERIENCE_TITLE) == [exp_window]
    reloads = [p for p in velmora.site.pages() if p.top and EXPERIENCE_A in p.href and p.seq > exp_page.seq]
    assert reloads == [], "the open experience was loaded again"

    # A minimized experience window is restored as well as focused.
    assert exp_page.settle_call(invoke("window_minimize")) == {"resolved": None}
    exp_window.wait_for(lambda w: w.hidden, "to be minimized")
    assert main.settle_call(f"velmoraDesktop.launchExperience({json.dumps(EXPERIENCE_A)})") == {"resolved": None}
    exp_window.wait_for(lambda w: not w.hidden and w.active, "to be restored and focused")

    # An experience page may open another experience; other keys of the arguments are
    # ignored, and ids are taken as spelt.
    assert exp_page.settle_call(invoke("launch_experience", {"id": EXPERIENCE_B, "extra": 1})) == {"resolved": None}
    upper = EXPERIENCE_A.upper()
    assert main.settle_call(f"velmoraDesktop.launchExperience({json.dumps(upper)})") == {"resolved": None}
    velmora.wait_page(f"{SITE}/play/{EXPERIENCE_B}")
    velmora.wait_page(f"{SITE}/play/{upper}")
    wait_until(lambda: len(velmora.windows(EXPERIENCE_TITLE)) == 3, 10, "three experience windows")


MISSING_ID = ("invalid args `id` for command `launch_experience`: "
              "command launch_experience missing required key id")
WRONG_KIND = "invalid args `id` for command `launch_experience`: "


@pytest.mark.parametrize("argument, expected", [
    ('"not-an-experience"', "Invalid experience"),
    ('""', "Invalid experience"),
    (json.dumps(EXPERIENCE_A[:-1]), "Invalid experience"),
    (json.dumps(EXPERIENCE_A + "0"), "Invalid experience"),
    (json.dumps("g" * 36), "Invalid experience"),
    (json.dumps("\u00e9" + "0" * 34), "Invalid experience"),
    ("", MISSING_ID),
    ("undefined", MISSING_ID),
    ("42", WRONG_KIND),
    ("null", WRONG_KIND),
    ("{}", WRONG_KIND),
    ("[]", WRONG_KIND),
], ids=["word", "empty", "35-chars", "37-chars", "non-hex", "non-ascii-36-bytes", "missing", "undefined",
        "number", "null", "object", "array"])
def test_launch_experience_rejects_bad_ids_with_exact_texts(velmora, argument, expected):
    main_window, main = velmora.started()
    outcome = main.settle_call(f"velmoraDesktop.launchExperience({argument})")
    assert "rejected" in outcome, outcome
    if expected == WRONG_KIND:
        assert outcome["rejected"].startswith(WRONG_KIND) and len(outcome["rejected"]) > len(WRONG_KIND)
    else:
        assert outcome["rejected"] == expected
    assert_nothing_changed(velmora, main_window)


# --- Access policy ---------------------------------------------------------------------------

REFUSED_CALLS = [
    ("window_minimize", {}),
    ("window_toggle_maximize", {}),
    ("launch_experience", {"id": EXPERIENCE_A}),
    ("install_update", {}),
    ("event_listen", {"event": "window:maximized", "target": {"kind": "Any"}, "handler": 1}),
    ("window_close", {}),
]


def test_allowed_page_is_refused_a_command_nobody_serves(velmora):
    main_window, main = velmora.started()
    outcome = main.settle_call(invoke("no_such_command"))
    assert outcome.get("rejected", "").endswith(POLICY_REFUSAL), outcome
    assert_nothing_changed(velmora, main_window)


@pytest.mark.parametrize("url", [f"{OTHER_ORIGIN}/auth", f"{PLAIN_HTTP}/auth"], ids=["other-https-origin", "http"])
def test_top_level_page_of_another_origin_is_refused_every_call(velmora, url):
    main_window, main = velmora.started()
    page = navigate(velmora, main, url)
    has_shell = page.eval("return typeof window.__velmoraShell === 'object'")
    if not has_shell:
        # Nothing to call at all is as good as a refusal.
        assert page.eval("return typeof window.velmoraDesktop") == "undefined"
        return
    for command, args in REFUSED_CALLS:
        outcome = page.settle_call(invoke(command, args))
        assert outcome.get("rejected", "").endswith(POLICY_REFUSAL), (command, outcome)
    if page.eval("return typeof window.velmoraDesktop === 'object'"):
        for call in ["minimize()", "toggleMaximize()", f"launchExperience({json.dumps(EXPERIENCE_A)})", "close()"]:
            outcome = page.settle_call(f"velmoraDesktop.{call}")
            assert outcome.get("rejected", "").endswith(POLICY_REFUSAL), (call, outcome)
    assert_nothing_changed(velmora, main_window)
    assert page.eval("return location.href") == url


# Captures, in the allowed top frame, whatever the shell puts on the wire for one
# call: a window message, a fetch or XMLHttpRequest, or a script-message handler
# whose name appears in the shell's own source. A frame then replays it, as a
# hostile frame that had read the shell's script would.
CAPTURE_WIRE = """
const shell = window.__velmoraShell;
const wire = {messages: [], fetches: [], xhrs: [], handlers: {}};
const onMessage = (e) => { try { wire.messages.push(JSON.parse(JSON.stringify(e.data))); } catch (_) {} };
addEventListener("message", onMessage);
const realFetch = window.fetch;
window.fetch = function (input, init) {
  try {
    const url = typeof input === "string" ? input : input.url;
    if (!url.includes("/test/")) {
      wire.fetches.push({url: new URL(url, location.href).href, method: init && init.method || "GET",
                         headers: init && init.headers || {}, body: init && typeof init.body === "string" ? init.body : null});
    }
  } catch (_) {}
  return realFetch.apply(this, arguments);
};
const realOpen = XMLHttpRequest.prototype.open, realSend = XMLHttpRequest.prototype.send;
XMLHttpRequest.prototype.open = function (method, url) { this.__wire = {method, url: new URL(url, location.href).href}; return realOpen.apply(this, arguments); };
XMLHttpRequest.prototype.send = function (body) { if (this.__wire) wire.xhrs.push({...this.__wire, body: typeof body === "string" ? body : null}); return realSend.apply(this, arguments); };
const source = Object.values(shell).map(String).join("\\n");
const names = new Set();
for (const m of source.matchAll(/messageHandlers(?:\\.|\\[\\s*["'])([A-Za-z0-9_$]+)/g)) names.add(m[1]);
const handlers = window.webkit && window.webkit.messageHandlers;
const restore = [];
for (const name of names) {
  const h = handlers && handlers[name];
  if (!h) continue;
  const real = h.postMessage;
  wire.handlers[name] = [];
  h.postMessage = function (m) { try { wire.handlers[name].push(JSON.parse(JSON.stringify(m))); } catch (_) {} return real.apply(this, arguments); };
  restore.push(() => { h.postMessage = real; });
}
try {
  await shell.invoke("window_toggle_maximize", {});
} finally {
  await new Promise((r) => setTimeout(r, 100));
  removeEventListener("message", onMessage);
  window.fetch = realFetch;
  XMLHttpRequest.prototype.open = realOpen;
  XMLHttpRequest.prototype.send = realSend;
  restore.forEach((f) => f());
}
return wire;
"""

REPLAY_WIRE = """
const wire = %s;
const tried = [];
for (const m of wire.messages) {
  for (const target of [window.parent, window.top, window]) {
    try { target.postMessage(m, "*"); tried.push("message"); } catch (_) {}
  }
}
for (const f of wire.fetches.concat(wire.xhrs)) {
  try { await fetch(f.url, {method: f.method, headers: f.headers || {}, body: f.body}); tried.push("fetch"); } catch (_) {}
}
const handlers = window.webkit && window.webkit.messageHandlers;
for (const [name, messages] of Object.entries(wire.handlers)) {
  for (const m of messages) {
    try {
      const h = handlers && handlers[name];
      if (h) { Promise.resolve(h.postMessage(m)).catch(() => {}); tried.push("handler " + name); }
    } catch (_) {}
  }
}
return tried;
"""


@pytest.mark.parametrize("frame_src", [f"{OTHER_ORIGIN}/play/{EXPERIENCE_A}", f"/play/{EXPERIENCE_A}&sandbox=1"],
                         ids=["other-origin-iframe", "sandboxed-same-origin-iframe"])
def test_iframe_in_the_main_window_is_refused_every_call(velmora, frame_src):
    main_window, main = velmora.started()
    host = navigate(velmora, main, f"{SITE}/frame-host?src={frame_src}")
    frame = velmora.wait_page(f"/play/{EXPERIENCE_A}", top=False)
    assert frame.origin in ("null", OTHER_ORIGIN)

    # No bridge, and no way to the top frame's.
    assert frame.eval("return typeof window.velmoraDesktop") == "undefined"
    assert frame.eval("try { return typeof window.top.__velmoraShell; } catch (e) { return 'blocked'; }") \
        in ("blocked", "undefined")
    if frame.eval("return typeof window.__velmoraShell === 'object'"):
        for command, args in REFUSED_CALLS:
            outcome = frame.settle_call(invoke(command, args))
            assert outcome.get("rejected", "").endswith(POLICY_REFUSAL), (command, outcome)
        assert_nothing_changed(velmora, main_window)

    # Replay what the allowed top frame sends for a maximize call.
    wire = host.eval(CAPTURE_WIRE)
    main_window.wait_for(lambda w: w.maximized, "to be maximized by its own page")
    assert host.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    main_window.wait_for(lambda w: not w.maximized, "to be restored")
    frame.eval(REPLAY_WIRE % json.dumps(wire))
    assert_nothing_changed(velmora, main_window)


# --- Drag regions -------------------------------------------------------------------------------


def test_dragging_the_title_bar_moves_the_window(velmora):
    window, main = velmora.started()
    before = window.geometry()
    drag(velmora, point_on_screen(window, main, DRAG_SPOT), (150, 100))

    def moved() -> bool:
        now = window.geometry()
        return abs(now.x - before.x - 150) <= 3 and abs(now.y - before.y - 100) <= 3

    wait_until(moved, 10, f"the window to move from {before} by (150, 100)")
    after = window.geometry()
    assert (after.width, after.height) == (before.width, before.height)
    assert not window.maximized


# A grip the page adds once it has loaded, away from the title bar, declared a drag region in
# one of the ways a page can; `%s` is where the declaration goes.
ADD_GRIP = """
const grip = document.createElement("div");
grip.id = "late-grip";
grip.style.cssText = "position: fixed; left: 300px; top: 300px; width: 240px; height: 120px; background: #888;";
const declaration = %s;
if (declaration === "inline") {
  grip.setAttribute("style", grip.getAttribute("style") + " app-region: drag;");
} else if (declaration === "style element") {
  const style = document.createElement("style");
  style.textContent = "/* late */ #late-grip { -webkit-app-region: drag; }";
  document.body.appendChild(style);
} else {
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = URL.createObjectURL(new Blob(["#late-grip { app-region: drag }"], {type: "text/css"}));
  document.head.appendChild(link);
}
document.body.appendChild(grip);
"""

GRIP_SPOT = """
const grip = document.getElementById("late-grip");
if (getComputedStyle(grip).getPropertyValue("--app-region").trim() !== "drag") return null;
const r = grip.getBoundingClientRect();
return {x: r.left + r.width / 2, y: r.top + r.height / 2, ratio: devicePixelRatio};
"""


@pytest.mark.parametrize("declaration", ["inline", "style element", "linked style sheet"])
def test_drag_region_added_after_the_load_moves_the_window(velmora, declaration):
    window, main = velmora.started()
    main.run(ADD_GRIP % json.dumps(declaration))
    wait_until(lambda: main.eval(GRIP_SPOT) is not None, 10, f"the page's {declaration} to make a drag region")
    before = window.geometry()
    drag(velmora, point_on_screen(window, main, GRIP_SPOT), (150, 100))
    wait_until(lambda: abs(window.geometry().x - before.x - 150) <= 3 and abs(window.geometry().y - before.y - 100) <= 3,
               10, f"the window to move by the {declaration} drag region")


def test_dragging_a_window_button_does_not_move_the_window(velmora):
    window, main = velmora.started()
    before = window.geometry()
    drag(velmora, point_on_screen(window, main, BUTTON_SPOT), (150, 100))
    settle()
    assert window.geometry() == before
    assert not window.hidden


def test_double_click_on_the_title_bar_toggles_maximize(velmora):
    window, main = velmora.started()
    x, y = point_on_screen(window, main, DRAG_SPOT)
    double_click(velmora, x, y)
    window.wait_for(lambda w: w.maximized, "to be maximized by a double click")

    x, y = point_on_screen(window, main, DRAG_SPOT)
    double_click(velmora, x, y)
    window.wait_for(lambda w: not w.maximized, "to be restored by a double click")


def test_short_click_on_the_title_bar_leaves_the_window_in_place(velmora):
    window, main = velmora.started()
    before = window.geometry()
    x, y = point_on_screen(window, main, DRAG_SPOT)
    # xdotool's own click releases at once, before the page has told the program about the press.
    velmora.display.xdotool("mousemove", "--sync", str(x), str(y), "click", "1")
    settle()
    velmora.display.xdotool("mousemove", "--sync", str(x + 200), str(y + 150))
    settle()
    assert window.geometry() == before, "the window followed the pointer after the click"

    # The pointer is free: a real drag afterwards still moves the window.
    drag(velmora, point_on_screen(window, main, DRAG_SPOT), (150, 100))
    wait_until(lambda: abs(window.geometry().x - before.x - 150) <= 3, 10, "a later drag to move the window")


def test_quick_double_click_on_the_title_bar_toggles_maximize(velmora):
    window, main = velmora.started()
    x, y = point_on_screen(window, main, DRAG_SPOT)
    velmora.display.xdotool("mousemove", "--sync", str(x), str(y), "click", "--repeat", "2", "--delay", "40", "1")
    window.wait_for(lambda w: w.maximized, "to be maximized by a quick double click")

    x, y = point_on_screen(window, main, DRAG_SPOT)
    velmora.display.xdotool("mousemove", "--sync", str(x), str(y), "click", "--repeat", "2", "--delay", "40", "1")
    window.wait_for(lambda w: not w.maximized, "to be restored by a quick double click")
