"""velmora end to end: the engine's helper processes. When the network process dies, the
next one trusts the demo site's certificate too, so the site keeps loading."""

from __future__ import annotations

import os
import signal
from pathlib import Path

from harness import SITE, Velmora, wait_until


def process_tree() -> tuple[dict[int, list[int]], dict[int, str]]:
    """Children by parent and the kernel's short name of every process."""
    children: dict[int, list[int]] = {}
    names: dict[int, str] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The name sits in parentheses and may hold spaces; the parent follows the state.
        names[int(entry.name)] = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry.name))
    return children, names


def descendants_named(app: Velmora, prefix: str) -> list[int]:
    """The program's descendants whose name starts with `prefix` (the kernel keeps 15 characters)."""
    assert app.process is not None
    children, names = process_tree()
    found, pending = [], [app.process.pid]
    while pending:
        for child in children.get(pending.pop(), []):
            pending.append(child)
            if names[child].startswith(prefix):
                found.append(child)
    return found


def network_process(app: Velmora) -> int:
    return wait_until(lambda: (lambda p: p[0] if len(p) == 1 else None)(descendants_named(app, "WebKitNetworkPr")),
                      20, "one network process")


# ---------------------------------------------------------------------------
# Network process


def test_after_the_network_process_dies_the_site_still_loads_over_https(velmora):
    window, page = velmora.started()
    first = network_process(velmora)
    os.kill(first, signal.SIGKILL)
    wait_until(lambda: first not in descendants_named(velmora, "WebKitNetworkPr"), 10,
               "the network process to be gone")

    # The loaded page's own requests keep failing once its network process is gone (the engine
    # does not reconnect that document), so the harness cannot reach it: the learner reloads.
    window.activate()
    velmora.display.xdotool("key", "--clearmodifiers", "F5")
    reloaded = velmora.wait_page(SITE + "/auth", after=page, timeout=30)
    assert network_process(velmora) != first
    # The page's own requests go through the new process as well.
    assert reloaded.eval("return (await fetch('/auth', {cache: 'no-store'})).status;") == 200
    velmora.check_running()
