"""velmora end to end: the page side of the bridge. Command names are read exactly as
the page wrote them on both wires (the web process's direct channel and the relay
through the program's own script world); listeners belong to the document and the
frame that made them, across the back/forward cache; subscriptions are bounded; and
a frame that reaches the bridge through document.domain is refused."""

from __future__ import annotations

import json

import pytest

from harness import OTHER_ORIGIN, POST_RAW, SITE, PageInfo, Velmora, settle, wait_until

POLICY_REFUSAL = "not allowed by the access policy"
MALFORMED = "a command name that is not well-formed text is not allowed by the access policy"
TOO_LONG = "a command name longer than 128 bytes is not allowed by the access policy"

# Calls through the shell's own invoke, which takes the direct channel when the web process
# offers one.
THROUGH_THE_SHELL = """
try {
  return {resolved: await window.__velmoraShell.invoke(%s, {})};
} catch (e) {
  return {rejected: String(e)};
}
"""

# Posts one call onto the relay, as a page that bypasses the shell's own script can.
THROUGH_THE_RELAY = POST_RAW % ("%s", '"{}"')

# (what, name as a script expression, expected start of the rejection)
HOSTILE_NAMES = [
    ("lone low surrogate inside", '"window_minimize\\udc00x"', MALFORMED),
    ("lone low surrogate at the end", '"window_minimize\\udc00"', MALFORMED),
    ("lone high surrogate inside", '"window_minimize\\ud800x"', MALFORMED),
    ("lone high surrogate at the end", '"window_toggle_maximize\\ud83d"', MALFORMED),
    ("surrogates in the wrong order", '"window_minimize\\ude00\\ud83d"', MALFORMED),
    ("NUL inside", '"window_minimize\\u0000x"', f"window_minimize\u0000x {POLICY_REFUSAL}"),
    ("over-long", '"window_minimize" + "x".repeat(100000)', TOO_LONG),
    ("Cyrillic look-alike", '"window_minimiz\\u0435"', f"window_minimiz\u0435 {POLICY_REFUSAL}"),
    ("full-width look-alike", '"\\uff57indow_minimize"', f"\uff57indow_minimize {POLICY_REFUSAL}"),
    ("a whole pair after the name", '"window_minimize\\ud83d\\ude00"',
     f"window_minimize\U0001F600 {POLICY_REFUSAL}"),
]

WIRES = [("shell", THROUGH_THE_SHELL), ("relay", THROUGH_THE_RELAY)]


def shell_uses_direct_channel(page: PageInfo) -> bool:
    # The shell takes the web process's channel out of the page's sight, so it shows only in how
    # quickly calls come back; the e2e build always ships the module, and the shell's calls take
    # it whenever the module is there.
    return page.eval("return typeof window.__velmoraNative") == "undefined"


@pytest.mark.parametrize("wire,template", WIRES, ids=[w for w, _ in WIRES])
def test_hostile_command_names_are_refused_on_both_wires(velmora, wire, template):
    window, main = velmora.started()
    assert shell_uses_direct_channel(main)
    for what, name, expected in HOSTILE_NAMES:
        outcome = main.eval(template % name)
        assert outcome.get("rejected", "").startswith(expected), (wire, what, outcome)
    settle()
    velmora.check_running()
    assert not window.hidden, "a hostile name minimized the window"
    assert not window.maximized, "a hostile name maximized the window"
    # The whole name still works on the same wire.
    assert main.eval(template % '"window_minimize"') == {"resolved": None}
    window.wait_for(lambda w: w.hidden, "to be minimized by the whole name")


EXPERIENCE_A = "3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01"

# A call from a frame onto the relay in its parent; resolves with how the program answered.
FRAME_CALL = """
const id = 1000000000 + Math.floor(Math.random() * 1000000000);
return await new Promise((resolve) => {
  addEventListener("message", function answer(e) {
    const reply = e.data && e.data.__velmoraReply;
    if (!reply || reply.id !== id) return;
    removeEventListener("message", answer);
    resolve(reply.ok ? {resolved: reply.value === undefined ? null : reply.value} : {rejected: String(reply.error)});
  });
  window.parent.postMessage({__velmoraIpc: {id, cmd: %s, args: JSON.stringify(%s)}}, "*");
});
"""


def test_a_page_back_from_the_history_cache_still_hears_its_events(velmora):
    window, main = velmora.started()
    main.run(f"location.href = {json.dumps(f'{SITE}/auth?history=keep')}")
    kept = velmora.wait_page(f"{SITE}/auth?history=keep", after=main)
    kept.eval("""
      window.__heard = [];
      addEventListener("pageshow", (e) => { if (e.persisted) window.__restored = true; });
      velmoraDesktop.onMaximizedChange((maximized) => window.__heard.push(maximized));
      // Calls are answered in order: once this one is, the subscription is in place.
      await __velmoraShell.invoke("event_unlisten", {event: "x:y", eventId: 0});
      return true;""")
    kept.run(f"location.href = {json.dumps(f'{SITE}/play/{EXPERIENCE_A}?history=keep')}")
    other = velmora.wait_page(f"{SITE}/play/{EXPERIENCE_A}", after=kept)
    other.run("history.back()")
    back = velmora.wait_page(f"{SITE}/auth?history=keep", after=other)
    assert back.eval("return window.__restored === true"), "the page was loaded again, not restored"
    assert back.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    window.wait_for(lambda w: w.maximized, "to be maximized")
    wait_until(lambda: back.eval("return window.__heard.includes(true)"), 10,
               "the restored page to hear that the window was maximized")


def test_a_new_document_does_not_receive_the_events_of_the_one_before(velmora):
    window, main = velmora.started()
    # Fixes the callback number that the bridge draws for the subscription, and makes the next
    # document register a callback under the same number.
    subscribe = """
      const random = crypto.getRandomValues;
      crypto.getRandomValues = (array) => { array[0] = 515151; return array; };
      try { %s } finally { crypto.getRandomValues = random; }
      await __velmoraShell.invoke("event_unlisten", {event: "x:y", eventId: 0});
      return true;"""
    main.eval(subscribe % "velmoraDesktop.onUpdateError(() => {});")
    main.run(f"location.href = {json.dumps(f'{SITE}/auth?next=1')}")
    after = velmora.wait_page(f"{SITE}/auth?next=1", after=main)
    after.eval(subscribe % "window.__calls = 0; __velmoraShell.transformCallback(() => { window.__calls++; });")
    assert after.settle_call('__velmoraShell.invoke("event_emit", {event: "update:error", payload: "x"})') == {
        "resolved": None}
    after.eval('await __velmoraShell.invoke("event_unlisten", {event: "x:y", eventId: 0}); return true;')
    assert after.eval("return window.__calls") == 0, "the event of the document before reached this one"


def test_a_frame_hears_its_own_subscriptions_and_the_top_document_does_not(velmora):
    window, main = velmora.started()
    main.run(f"location.href = {json.dumps(f'{SITE}/frame-host?src=/play/{EXPERIENCE_A}')}")
    host = velmora.wait_page(f"{SITE}/frame-host", after=main)
    frame = velmora.wait_page(f"/play/{EXPERIENCE_A}", top=False)
    assert frame.origin == SITE
    handler = 737373
    # The top document holds a callback under the number the frame subscribes with.
    host.eval(f"""
      const random = crypto.getRandomValues;
      crypto.getRandomValues = (array) => {{ array[0] = {handler}; return array; }};
      window.__calls = 0;
      try {{ __velmoraShell.transformCallback(() => {{ window.__calls++; }}); }}
      finally {{ crypto.getRandomValues = random; }}
      return true;""")
    frame.eval(f"""
      window.__heard = [];
      addEventListener("message", (e) => {{
        const event = e.data && e.data.__velmoraEvent;
        if (event && event.handler === {handler}) window.__heard.push(event);
      }});
      return true;""")
    listened = frame.eval(FRAME_CALL % ('"event_listen"',
                                        f'{{event: "lesson:ping", target: {{kind: "Any"}}, handler: {handler}}}'))
    assert "resolved" in listened, listened
    assert host.settle_call('__velmoraShell.invoke("event_emit", {event: "lesson:ping", payload: 7})') == {
        "resolved": None}
    heard = wait_until(lambda: frame.eval("return window.__heard"), 10, "the frame to hear its event")
    assert heard == [{"event": "lesson:ping", "handler": handler, "payload": "7"}]
    host.eval('await __velmoraShell.invoke("event_unlisten", {event: "x:y", eventId: 0}); return true;')
    assert host.eval("return window.__calls") == 0, "the frame's event reached the top document"


def test_subscriptions_are_bounded_in_name_and_number(velmora):
    window, main = velmora.started()
    outcome = main.eval("""
      const listen = (event, handler) => __velmoraShell.invoke("event_listen", {event, target: {kind: "Any"}, handler})
        .then(() => "ok", (e) => String(e));
      const long = await listen("x".repeat(1000000), 1);
      const answers = await Promise.all(Array.from({length: 300}, (_, n) => listen("lesson:n" + n, n)));
      return {long, accepted: answers.filter((a) => a === "ok").length, refused: answers.find((a) => a !== "ok")};
    """, timeout=30)
    assert outcome["long"].startswith("invalid args `event` for command `event_listen`"), outcome["long"]
    # The sign-in page holds a few subscriptions of its own already.
    assert 240 <= outcome["accepted"] <= 256, outcome
    assert outcome["refused"] == "this document already holds 256 listeners"
    # The window still answers at once with its listeners in place.
    assert main.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    window.wait_for(lambda w: w.maximized, "to be maximized")


CLOSED = "the desktop bridge is closed to this document, since it set document.domain"

# What a refused frame on the same host tries once both documents set document.domain: the
# bridge object, the shell's invoke, and a message posted by a function of the top document's
# own realm (which the relay would take for the top document's own).
FROM_THE_FRAME_THROUGH_THE_DOMAIN = [
    ("the bridge object", "parent.velmoraDesktop.minimize()"),
    ("the shell", 'parent.__velmoraShell.invoke("window_minimize", {})'),
    ("a message posted in the top document's realm", """new Promise((resolve, reject) => {
        const id = 1234567;
        parent.addEventListener("message", function answer(e) {
          const reply = e.data && e.data.__velmoraReply;
          if (!reply || reply.id !== id) return;
          parent.removeEventListener("message", answer);
          reply.ok ? resolve(reply.value) : reject(reply.error);
        });
        parent.Function("id", 'window.postMessage({__velmoraIpc: {id, cmd: "window_minimize", args: "{}"}}, "*")')(id);
      })"""),
]


def test_a_refused_frame_gets_nothing_through_document_domain(velmora):
    window, main = velmora.started()
    main.run(f"location.href = {json.dumps(f'{SITE}/frame-host?src={OTHER_ORIGIN}/play/{EXPERIENCE_A}')}")
    host = velmora.wait_page(f"{SITE}/frame-host", after=main)
    frame = velmora.wait_page(f"/play/{EXPERIENCE_A}", top=False)
    assert frame.origin == OTHER_ORIGIN
    assert host.settle_call('__velmoraShell.invoke("event_unlisten", {event: "x:y", eventId: 0})') == {
        "resolved": None}
    host.eval('document.domain = "localhost"; return document.domain;')
    frame.eval('document.domain = "localhost"; return true;')
    # The frame now reaches the top document's realm.
    assert frame.eval("return typeof parent.velmoraDesktop.minimize") == "function"
    for what, expression in FROM_THE_FRAME_THROUGH_THE_DOMAIN:
        outcome = frame.settle_call(expression)
        assert outcome.get("rejected") == CLOSED, (what, outcome)
    # The page that set the domain has closed the bridge for itself as well.
    assert host.settle_call("velmoraDesktop.toggleMaximize()") == {"rejected": CLOSED}
    settle()
    velmora.check_running()
    assert not window.hidden, "the frame minimized the window"
    assert not window.maximized
