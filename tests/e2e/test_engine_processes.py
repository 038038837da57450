"""velmora end to end: the engine's helper processes. Web pages run in a sandbox of their own
(other mount, pid and, unless run by root, user namespaces than the program's, under a seccomp
filter), and where no sandbox can be made the program still starts and says so once. When the
network process dies, the next one trusts the demo site's certificate too, so the site keeps
loading."""

from __future__ import annotations

import os
import signal
from pathlib import Path

import pytest

from conftest import BINARY
from harness import SITE, Velmora, wait_until

NAMESPACES = ("mnt", "pid", "user")
NO_SANDBOX = "velmora: web pages run without a sandbox"


def network_process(app: Velmora) -> int:
    return wait_until(lambda: (lambda p: p[0] if len(p) == 1 else None)(app.descendants_named("WebKitNetworkPr")),
                      20, "one network process")


# ---------------------------------------------------------------------------
# Network process


def test_after_the_network_process_dies_the_site_still_loads_over_https(velmora):
    window, page = velmora.started()
    first = network_process(velmora)
    os.kill(first, signal.SIGKILL)
    wait_until(lambda: first not in velmora.descendants_named("WebKitNetworkPr"), 10,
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


# ---------------------------------------------------------------------------
# Web process sandbox


def namespaces(pid: int) -> dict[str, str]:
    return {name: os.readlink(f"/proc/{pid}/ns/{name}") for name in NAMESPACES}


def status_field(pid: int, name: str) -> str:
    status = Path(f"/proc/{pid}/status").read_text()
    return next(line.split()[1] for line in status.splitlines() if line.startswith(name + ":"))


def seccomp_mode(pid: int) -> int:
    return int(status_field(pid, "Seccomp"))


def web_process(app: Velmora) -> int:
    return wait_until(lambda: (lambda p: p[0] if p else None)(app.web_processes()), 20, "a web process")


def test_web_pages_run_in_namespaces_of_their_own_under_a_seccomp_filter(velmora):
    window, page = velmora.started()
    process = web_process(velmora)
    assert velmora.process is not None
    own = namespaces(velmora.process.pid)
    theirs = namespaces(process)
    # bubblewrap run by root needs no user namespace, and WebKit asks for none then: the
    # sandbox of a program run as root has the other walls only.
    separate = NAMESPACES if os.geteuid() != 0 else ("mnt", "pid")
    for name in separate:
        assert theirs[name] != own[name], f"the web process shares the program's {name} namespace"
    assert seccomp_mode(process) == 2
    assert status_field(process, "NoNewPrivs") == "1"
    assert NO_SANDBOX not in velmora.log()
    # What the page needs from the program still reaches it: the bridge answers.
    assert page.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
    window.wait_for(lambda w: w.maximized, "to be maximized by the page")


# How each environment is made: a shell command run as root in the program's own mount
# namespace just before it starts ({tmp} is the test's folder, with a stand-in bwrap that
# refuses and a file that is not a program), and what the line must name.
UNSANDBOXABLE = {
    # bubblewrap cannot make namespaces, as in a container that forbids them.
    "no-namespaces": ("mount --bind {tmp}/refusing-bwrap /usr/bin/bwrap", "No permissions to create new namespace"),
    # bubblewrap is not installed.
    "no-bubblewrap": ("mount --bind {tmp}/not-a-program /usr/bin/bwrap", "/usr/bin/bwrap is not installed"),
    # The X server is reached through its abstract socket only: there is no socket file that the
    # sandbox could take along.
    "no-x-socket-file": ("mount -t tmpfs tmpfs /tmp/.X11-unix", "socket /tmp/.X11-unix/X"),
}


@pytest.mark.parametrize("environment", UNSANDBOXABLE)
def test_where_no_sandbox_can_be_made_the_program_starts_and_says_so_once(display, demo_site, tmp_path,
                                                                          environment):
    setup, reason = UNSANDBOXABLE[environment]
    refusing = tmp_path / "refusing-bwrap"
    refusing.write_text("#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n")
    refusing.chmod(0o755)
    (tmp_path / "not-a-program").write_text("")
    (tmp_path / "not-a-program").chmod(0o644)
    wrapper = tmp_path / "velmora-unsandboxable"
    wrapper.write_text("#!/bin/sh\n"
                       f"exec unshare -m sh -c '{setup.format(tmp=tmp_path)} && exec \"$0\" \"$@\"' {BINARY} \"$@\"\n")
    wrapper.chmod(0o755)
    demo_site.reset()
    app = Velmora(wrapper, display, demo_site, tmp_path / "home")
    app.start()
    try:
        _, page = app.started()
        assert page.settle_call("velmoraDesktop.toggleMaximize()") == {"resolved": None}
        lines = [line for line in app.log().splitlines() if line.startswith("velmora: web pages")]
        assert len(lines) == 1 and lines[0].startswith(NO_SANDBOX), app.log()
        assert reason in lines[0]
        assert app.process is not None
        assert namespaces(web_process(app)) == namespaces(app.process.pid)
    finally:
        app.stop()
