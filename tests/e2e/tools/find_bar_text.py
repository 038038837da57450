"""Prints, as JSON, the texts that the find bar of a velmora window shows to assistive
technology: {"open": bool, "texts": [...]}, read over AT-SPI from the process whose id
is the argument. The session bus and display come from the environment."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

BAR_NAME = "Find in page"


def find_bar(node, depth=0):
    if node is None or depth > 12:
        return None
    if node.get_name() == BAR_NAME:
        return node
    # The web view's own tree is large and never holds the bar.
    if node.get_role() in (Atspi.Role.DOCUMENT_WEB, Atspi.Role.DOCUMENT_FRAME):
        return None
    for i in range(node.get_child_count()):
        found = find_bar(node.get_child_at_index(i), depth + 1)
        if found is not None:
            return found
    return None


def main() -> None:
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        bar = find_bar(app)
        if bar is None:
            continue
        showing = bar.get_state_set().contains(Atspi.StateType.SHOWING)
        texts = []
        for j in range(bar.get_child_count()):
            child = bar.get_child_at_index(j)
            if child.get_role() == Atspi.Role.LABEL:
                texts.append(child.get_name())
        print(json.dumps({"open": showing, "texts": texts}))
        return
    print(json.dumps({"open": False, "texts": []}))


if __name__ == "__main__":
    main()
