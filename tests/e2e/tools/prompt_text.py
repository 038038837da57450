"""Reads, over AT-SPI, the questions that a velmora process (its id is the first argument)
puts to the learner: the permission bars over its pages and its dialogs. Prints them as
JSON, {"bars": [...], "dialogs": [...]}, each {"title", "texts", "buttons"}. With
`press KIND BUTTON` ("bar" or "dialog", and a button's name) it clicks that button of the
first showing bar or dialog instead, once it takes clicks, and prints "pressed". The session bus and display come
from the environment."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

BAR_NAME = "Permission request"
MAX_DEPTH = 14


def showing(node) -> bool:
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def collect(node, texts, buttons, depth=0):
    if node is None or depth > MAX_DEPTH:
        return
    role = node.get_role()
    if role in (Atspi.Role.DOCUMENT_WEB, Atspi.Role.DOCUMENT_FRAME):
        return
    if role == Atspi.Role.LABEL and node.get_name():
        texts.append(node.get_name())
    elif role == Atspi.Role.PUSH_BUTTON and node.get_name() and showing(node):
        buttons.append(node)
    for i in range(node.get_child_count()):
        collect(node.get_child_at_index(i), texts, buttons, depth + 1)


def find_bars(node, found, depth=0):
    if node is None or depth > MAX_DEPTH:
        return
    if node.get_name() == BAR_NAME and showing(node):
        found.append(node)
        return
    # The web view's own tree is large and never holds a bar.
    if node.get_role() in (Atspi.Role.DOCUMENT_WEB, Atspi.Role.DOCUMENT_FRAME):
        return
    for i in range(node.get_child_count()):
        find_bars(node.get_child_at_index(i), found, depth + 1)


def questions(pid):
    bars, dialogs = [], []
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        for j in range(app.get_child_count()):
            top = app.get_child_at_index(j)
            if top is None:
                continue
            if top.get_role() in (Atspi.Role.ALERT, Atspi.Role.DIALOG) and showing(top):
                dialogs.append(top)
            else:
                find_bars(top, bars)
    return bars, dialogs


def describe(node):
    texts, buttons = [], []
    collect(node, texts, buttons)
    return {"title": node.get_name(), "texts": texts, "buttons": [b.get_name() for b in buttons]}


def main() -> None:
    pid = int(sys.argv[1])
    bars, dialogs = questions(pid)
    if len(sys.argv) > 2 and sys.argv[2] == "press":
        kind, name = sys.argv[3], sys.argv[4]
        for node in bars if kind == "bar" else dialogs:
            texts, buttons = [], []
            collect(node, texts, buttons)
            for button in buttons:
                # A button that does not take clicks yet is not pressed: the caller tries again.
                if button.get_name() == name and button.get_state_set().contains(Atspi.StateType.SENSITIVE):
                    button.get_action_iface().do_action(0)
                    print("pressed")
                    return
        sys.exit(f"no {kind} with a button {name!r}")
    print(json.dumps({"bars": [describe(b) for b in bars], "dialogs": [describe(d) for d in dialogs]}))


if __name__ == "__main__":
    main()
