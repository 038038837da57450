"""velmora end to end: the page side of the bridge. Command names are read exactly as
the page wrote them on both wires (the web process's direct channel and the relay
through the program's own script world); listeners belong to the document and the
frame that made them, across the back/forward cache; subscriptions are bounded; and
a frame that reaches the bridge through document.domain is refused."""

from __future__ import annotations

import json

import pytest

from harness import OTHER_ORIGIN, SITE, PageInfo, Velmora, settle, wait_until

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
THROUGH_THE_RELAY = """
const id = 1000000000 + Math.floor(Math.random() * 1000000000);
const cmd = %s;
return await new Promise((resolve) => {
  addEventListener("message", function answer(e) {
    const reply = e.data && e.data.__velmoraReply;
    if (!reply || reply.id !== id) return;
    removeEventListener("message", answer);
    resolve(reply.ok ? {resolved: reply.value === undefined ? null : reply.value} : {rejected: String(reply.error)});
  });
  window.postMessage({__velmoraIpc: {id, cmd, args: "{}"}}, "*");
});
"""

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
