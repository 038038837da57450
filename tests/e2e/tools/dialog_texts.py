"""Prints, as JSON, the texts that the shown dialogs drawn inside the web views of a velmora
process show to assistive technology: {"labels": [...], "buttons": [...]}, read over
AT-SPI from the process whose id is the first argument. With a second argument, the
push button of that name is pressed, as a user would click it; the output then says
whether one was found ({"pressed": bool}). The session bus and display come from the
environment."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(node, found, pid, depth=0):
    if node is None or depth > 16:
        return
    # The page's tree lives in its web process, which does not answer while WebKit waits for
    # the answer to its dialog; the dialog itself belongs to the program.
    try:
        if node.get_process_id() != pid:
            return
    except gi.repository.GLib.Error:
        return
    # Widgets kept for later (the find bar's) are there but not shown.
    if depth > 0 and not node.get_state_set().contains(Atspi.StateType.SHOWING):
        return
    role = node.get_role()
    if role == Atspi.Role.LABEL and node.get_name():
        found["labels"].append(node.get_name())
    elif role == Atspi.Role.PUSH_BUTTON and node.get_name():
        found["buttons"].append(node.get_name())
        found["button_nodes"].append(node)
    for i in range(node.get_child_count()):
        walk(node.get_child_at_index(i), found, pid, depth + 1)


def main() -> None:
    pid = int(sys.argv[1])
    press = sys.argv[2] if len(sys.argv) > 2 else None
    found = {"labels": [], "buttons": [], "button_nodes": []}
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            walk(app, found, pid)
    if press is None:
        print(json.dumps({"labels": found["labels"], "buttons": found["buttons"]}))
        return
    for node in found["button_nodes"]:
        if node.get_name() == press:
            node.get_action_iface().do_action(0)
            print(json.dumps({"pressed": True}))
            return
    print(json.dumps({"pressed": False}))


if __name__ == "__main__":
    main()
