"""Reads, or answers, the question a velmora window puts before a download, over AT-SPI, as a
screen reader user would. Arguments: the program's process id, then optionally the label of the
button to press ("Allow" or "Block"). Prints JSON: {"open": bool, "text": str} when reading,
{"pressed": bool} when answering. The session bus and display come from the environment."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

PROMPT_NAME = "Download permission"


def find(node, predicate, depth=0):
    if node is None or depth > 14:
        return None
    if predicate(node):
        return node
    # The web view's own tree is large and never holds the prompt.
    if node.get_role() in (Atspi.Role.DOCUMENT_WEB, Atspi.Role.DOCUMENT_FRAME):
        return None
    for i in range(node.get_child_count()):
        found = find(node.get_child_at_index(i), predicate, depth + 1)
        if found is not None:
            return found
    return None


def showing(node) -> bool:
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def prompts(pid: int):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        prompt = find(app, lambda n: n.get_name() == PROMPT_NAME and showing(n))
        if prompt is not None:
            yield prompt


def main() -> None:
    pid = int(sys.argv[1])
    button = sys.argv[2] if len(sys.argv) > 2 else None
    for prompt in prompts(pid):
        if button is None:
            label = find(prompt, lambda n: n.get_role() == Atspi.Role.LABEL)
            print(json.dumps({"open": True, "text": label.get_name() if label else ""}))
            return
        target = find(prompt, lambda n: n.get_role() == Atspi.Role.PUSH_BUTTON and n.get_name() == button)
        # A button that does not answer yet (Allow waits a moment after the question appears).
        if target is None or not target.get_state_set().contains(Atspi.StateType.SENSITIVE):
            break
        action = target.get_action_iface()
        for k in range(action.get_n_actions()):
            if action.get_action_name(k) == "click":
                action.do_action(k)
                print(json.dumps({"pressed": True}))
                return
        break
    print(json.dumps({"open": False, "text": ""} if button is None else {"pressed": False}))


if __name__ == "__main__":
    main()
