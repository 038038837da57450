"""velmora end to end: hostile page messages. Messages nested too deep, too large, of
the wrong types or with a NUL inside a name, sent by the allowed page or by a
refused cross-origin frame, are refused with a clear text; the program keeps
running and the bridge keeps answering."""

from __future__ import annotations

import json

import pytest

from harness import OTHER_ORIGIN, POST_RAW, SITE, PageInfo, Velmora, settle

EXPERIENCE_A = "3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01"
POLICY_REFUSAL = "not allowed by the access policy"
TOO_LARGE = "the message is larger than 1048576 bytes"
TOO_DEEP = "nested deeper than 64 levels"

DEEP = '"[".repeat(150000) + "]".repeat(150000)'
HUGE = '"\\"" + "a".repeat(20 * 1024 * 1024) + "\\""'
# 600002 characters, but 1.2 MB of UTF-8: over the cap only when counted in bytes.
WIDE = '"\\"" + "\\u00e9".repeat(600000) + "\\""'

# (what, command expression, argument expression, expected start of the rejection)
FROM_THE_ALLOWED_PAGE = [
    ("deep nesting", '"launch_experience"', DEEP,
     f"invalid args for command `launch_experience`: {TOO_DEEP}"),
    ("deep nesting in an event payload", '"event_emit"',
     '"{\\"event\\":\\"x:y\\",\\"payload\\":" + "[".repeat(100) + "]".repeat(100) + "}"',
     f"invalid args for command `event_emit`: {TOO_DEEP}"),
    ("20 MB message", '"window_minimize"', HUGE, f"invalid args for command `window_minimize`: {TOO_LARGE}"),
    ("1.2 MB of UTF-8 in fewer characters", '"window_minimize"', WIDE,
     f"invalid args for command `window_minimize`: {TOO_LARGE}"),
    ("id of the wrong type", '"launch_experience"', '"{\\"id\\":42}"',
     "invalid args `id` for command `launch_experience`: invalid type: integer `42`, expected a string"),
    ("arguments that are an array", '"launch_experience"', '"[1,2]"',
     "invalid args `id` for command `launch_experience`: command launch_experience missing required key id"),
    ("arguments that are null", '"event_listen"', '"null"',
     "invalid args for command event_listen: expected an object"),
    ("arguments that are not JSON", '"window_minimize"', '"{\\"a\\":"',
     "invalid args for command `window_minimize`: not a JSON text"),
    ("a number as the name", "42", '"{}"', f"42 {POLICY_REFUSAL}"),
    ("NUL inside the name", '"window_minimize\\u0000anything"', '"{}"',
     f"window_minimize\u0000anything {POLICY_REFUSAL}"),
    ("NUL at the end of the name", '"window_close\\u0000"', '"{}"', f"window_close\u0000 {POLICY_REFUSAL}"),
    ("NUL inside an event name", '"event_listen"',
     '"{\\"event\\":\\"window:maximized\\\\u0000x\\",\\"handler\\":1}"',
     "invalid args `event` for command `event_listen`: an event name holds only"),
]

FROM_A_REFUSED_FRAME = [
    ("20 MB message", '"window_minimize"', HUGE, f"window_minimize {POLICY_REFUSAL}"),
    ("deep nesting", '"launch_experience"', DEEP, f"launch_experience {POLICY_REFUSAL}"),
    ("NUL inside the name", '"window_minimize\\u0000anything"', '"{}"',
     f"window_minimize\u0000anything {POLICY_REFUSAL}"),
    ("wrong types", '"launch_experience"', '"{\\"id\\":42}"', f"launch_experience {POLICY_REFUSAL}"),
]


def bridge_answers(app: Velmora, page: PageInfo) -> None:
    app.check_running()
    outcome = page.settle_call('window.__velmoraShell.invoke("event_unlisten", {event: "x:y", eventId: 0})')
    assert outcome == {"resolved": None}


def assert_refused_all(app: Velmora, sender: PageInfo, main: PageInfo, cases) -> None:
    for what, command, args, expected in cases:
        outcome = sender.eval(POST_RAW % (command, args), timeout=30)
        assert outcome.get("rejected", "").startswith(expected), (what, outcome)
        bridge_answers(app, main)


def test_hostile_messages_from_the_allowed_page_are_refused_and_the_program_runs_on(velmora):
    window, main = velmora.started()
    assert_refused_all(velmora, main, main, FROM_THE_ALLOWED_PAGE)
    settle()
    velmora.check_running()
    assert not window.hidden, "a refused call minimized the window"
    assert main.settle_call(f"velmoraDesktop.launchExperience({json.dumps('nope')})") == {
        "rejected": "Invalid experience"}


def test_hostile_messages_from_a_refused_frame_meet_the_policy_first(velmora):
    window, main = velmora.started()
    main.run(f"location.href = {json.dumps(f'{SITE}/frame-host?src={OTHER_ORIGIN}/play/{EXPERIENCE_A}')}")
    host = velmora.wait_page(f"{SITE}/frame-host", after=main)
    frame = velmora.wait_page(f"/play/{EXPERIENCE_A}", top=False)
    assert frame.origin == OTHER_ORIGIN
    assert_refused_all(velmora, frame, host, FROM_A_REFUSED_FRAME)
    settle()
    velmora.check_running()
    assert not window.hidden


# Subscribes, hears one emitted event, unsubscribes and emits again. Calls are answered in order,
# and an event is handed to the page before the call that emitted it is answered.
UNSUBSCRIBE = """
let calls = 0;
const off = velmoraDesktop.onUpdateError(() => { calls++; });
const roundTrip = () => __velmoraShell.invoke("event_unlisten", {event: "x:y", eventId: 0});
const emit = (payload) => __velmoraShell.invoke("event_emit", {event: "update:error", payload});
const heard = async (n) => {
  for (let i = 0; i < 500 && calls < n; i++) await new Promise((r) => setTimeout(r, 10));
  return calls;
};
await roundTrip();
await emit("first");
const subscribed = await heard(1);
off();
// The unsubscription goes out once the subscription's promise has settled, before this task ends.
await new Promise((r) => setTimeout(r, 0));
await roundTrip();
await emit("second");
await roundTrip();
return {subscribed, after: calls};
"""


def test_unsubscribing_lets_go_of_the_page_callback(velmora):
    _, main = velmora.started()
    assert main.eval(UNSUBSCRIBE) == {"subscribed": 1, "after": 1}
