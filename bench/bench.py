#!/usr/bin/python3
"""Start-up, memory and bridge benchmarks of velmora against other hosts of the same page.

Runs everything on one private X display (Xvfb with openbox and a session bus, as users
have a window manager) against the demo site in --bench mode, on loopback only:

  start-up   for each round, each host in turn (the order rotates between rounds): exec,
             the first managed window mapped (an X listener on the root window sees the
             window manager map the frame), the page's load event (the page reports it),
             then PSS of the whole process tree once the page has loaded and settled.
             Once on the sign-in page (/auth) and once on the heavy course page (/course).
  frames     frames per second, counted with requestAnimationFrame in the page, while the
             motion page's CSS transform animation runs and while the page scrolls, in velmora
             as it decides by itself and with acceleration forced on.
  bridge     velmora's invoke of a refused command against a raw WebKit script message in
             the bare window, both timed inside the same page from call to settled promise.

Writes JSON files to the results folder and prints the table. Numbers are recorded, never
asserted.
"""

from __future__ import annotations

import argparse
from array import array
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from Xlib import X, display as xdisplay

BENCH_DIR = Path(__file__).resolve().parent
SOURCE_DIR = BENCH_DIR.parent

# Processes end the way the end-to-end tests end them.
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))
from harness import kill_group  # noqa: E402
# velmora has the site's origin compiled in, so every host loads this same address.
URL = "https://localhost:8443/auth"
DEMO_PORTS = (8443, 8444, 8080)
CERT = SOURCE_DIR / "demo" / "certs" / "dev-cert.pem"
WINDOW_SIZE = (1360, 860)
SETTLE_AFTER_LOAD = 2.0
RUN_TIMEOUT = 30.0

# Channel names as the page probe reports them.
VELMORA_CHANNEL = "velmora invoke"
RAW_CHANNEL = "raw script message"

# Pages the start-up rounds load; velmora opens /auth, so the site answers /auth with the page.
PAGES = {"auth": "sign-in page (/auth)", "course": "course page (/course), heavy"}
PROBE_LOG = "velmora: hardware acceleration "

ISOLATION_HEADERS = {"Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp"}

CHROMIUM_FLAGS = [
    "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--ignore-certificate-errors",
    "--no-default-browser-check", "--password-store=basic",
    # Every name but localhost fails to resolve: nothing can leave the machine.
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost",
]


def log(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


# Scheduling priority for everything the benchmark starts; 0 leaves it alone.
PRIORITY = {"nice": 0}


def prioritize(pid: int) -> None:
    """Gives a process's session the benchmark's priority. With autogroup scheduling each
    session competes as a whole, so a nice value alone reaches no further than its session."""
    nice = PRIORITY["nice"]
    if not nice:
        return
    try:
        Path(f"/proc/{pid}/autogroup").write_text(str(nice))
    except OSError:
        pass


def start(args: list[str], **kwargs) -> subprocess.Popen:
    """Starts a process in a session of its own, at the benchmark's priority."""
    process = subprocess.Popen(args, start_new_session=True, **kwargs)
    prioritize(process.pid)
    return process


# ---------------------------------------------------------------------------
# Display


class Display:
    """Xvfb on a fixed display number, a session bus, and openbox."""

    def __init__(self, number: int, workdir: Path) -> None:
        self.number = number
        self.workdir = workdir
        self.env: dict[str, str] = {}
        self.processes: list[subprocess.Popen] = []

    @property
    def name(self) -> str:
        return f":{self.number}"

    def start(self) -> None:
        if Path(f"/tmp/.X{self.number}-lock").exists():
            raise SystemExit(f"display {self.name} is in use: pick another with --display")
        xvfb = start(
            ["Xvfb", self.name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.workdir / "xvfb.log", "wb"))
        self.processes.append(xvfb)
        deadline = time.monotonic() + 15
        while not Path(f"/tmp/.X11-unix/X{self.number}").exists():
            if xvfb.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"Xvfb did not start on {self.name}; see {self.workdir / 'xvfb.log'}")
            time.sleep(0.05)
        self.env = {"DISPLAY": self.name, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1"}
        bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               env=self.child_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        self.processes.append(bus)
        assert bus.stdout is not None
        ready = select.select([bus.stdout], [], [], 15)[0]
        if not ready:
            raise SystemExit("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        # The system's openbox configuration, plus one rule: surf has no option for its window
        # size (800 x 600 is compiled in), so the window manager gives it the size the others ask.
        wm_config = self.workdir / "wm-config"
        (wm_config / "openbox").mkdir(parents=True, exist_ok=True)
        rc = Path("/etc/xdg/openbox/rc.xml").read_text()
        rule = (f'<application class="Surf"><size><width>{WINDOW_SIZE[0]}</width>'
                f'<height>{WINDOW_SIZE[1]}</height></size></application>')
        (wm_config / "openbox" / "rc.xml").write_text(rc.replace("<applications>", "<applications>" + rule, 1))
        wm = start(["openbox", "--sm-disable"],
                              env=self.child_env({"XDG_CONFIG_HOME": str(wm_config)}),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=open(self.workdir / "openbox.log", "wb"))
        self.processes.append(wm)
        dpy = xdisplay.Display(self.name)
        check = dpy.intern_atom("_NET_SUPPORTING_WM_CHECK")
        deadline = time.monotonic() + 15
        while dpy.screen().root.get_full_property(check, X.AnyPropertyType) is None:
            if time.monotonic() > deadline:
                raise SystemExit("openbox did not start")
            time.sleep(0.05)
        dpy.close()

    def stop(self) -> None:
        for process in reversed(self.processes):
            kill_group(process)

    def child_env(self, extra: dict[str, str] | None = None) -> dict[str, str]:
        env = dict(os.environ)
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
        env.update(self.env)
        env.update(extra or {})
        return env


class MapWatcher:
    """Listens on the root window for the window manager mapping frames; each map is kept
    with the moment it arrived and the client window inside the frame."""

    def __init__(self, display_name: str) -> None:
        self._dpy = xdisplay.Display(display_name)
        root = self._dpy.screen().root
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self._dpy.sync()
        self._lock = threading.Lock()
        self._frames: dict[int, int] = {}
        self.maps: list[tuple[float, int, int]] = []  # (monotonic, frame, client)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self) -> None:
        while True:
            try:
                event = self._dpy.next_event()
            except Exception:  # the display went away at the end of the run
                return
            now = time.monotonic()
            with self._lock:
                if event.type == X.ReparentNotify:
                    self._frames[event.parent.id] = event.window.id
                elif event.type == X.MapNotify and not event.override:
                    frame = event.window.id
                    self.maps.append((now, frame, self._frames.get(frame, frame)))

    def first_map_after(self, start: float) -> tuple[float, int] | None:
        with self._lock:
            for when, _, client in self.maps:
                if when >= start:
                    return when, client
        return None


# ---------------------------------------------------------------------------
# Processes


def process_table() -> dict[int, tuple[int, int, str]]:
    """pid -> (parent pid, session id, command name)."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            text = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), int(fields[3]), name)
    return table


def process_tree(root: int) -> dict[int, str]:
    """The root, its descendants, and anything else in its session (its own group leader)."""
    table = process_table()
    members = {root}
    changed = True
    while changed:
        changed = False
        for pid, (parent, session, _) in table.items():
            if pid not in members and (parent in members or session == root):
                members.add(pid)
                changed = True
    return {pid: table[pid][2] for pid in sorted(members) if pid in table}


WEBKIT_LIBRARY = "libwebkit2gtk-4.1.so"


def cpu_of(pids: dict[int, str]) -> dict:
    """CPU time each process's live threads have used so far, and the sum, in ms (from each
    thread's schedstat, in ns, where /proc/PID/stat counts 10 ms ticks). Unlike wall times this
    barely depends on what else runs on the machine: it is the work a host does."""
    by_process = {pid_text: {"name": name, "cpu_ms": wakeups_of({pid: name})["cpu_ms"]}
                  for pid, name in pids.items() for pid_text in [str(pid)]}
    return {"cpu_ms": sum(p["cpu_ms"] for p in by_process.values()), "cpu_by_process": by_process}


def thread_times(pids: dict[int, str]) -> dict[str, tuple[float, int]]:
    """Per thread of the processes: CPU time (ms) and times it was put on a CPU (the second and
    third fields of its schedstat; the count grows by every wake-up and every preemption)."""
    threads = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                fields = Path(f"/proc/{pid}/task/{tid}/schedstat").read_text().split()
            except OSError:
                continue
            threads[f"{pid}/{tid}"] = (int(fields[0]) / 1e6, int(fields[2]))
    return threads


def wakeups_of(pids: dict[int, str], since: dict[str, tuple[float, int]] | None = None) -> dict:
    """CPU time (ms) and times on a CPU summed over the threads, or what they added after
    `since` (threads that ended meanwhile are not counted)."""
    since = since or {}
    cpu_ms = 0.0
    runs = 0
    for key, (cpu, count) in thread_times(pids).items():
        before = since.get(key, (0.0, 0))
        cpu_ms += cpu - before[0]
        runs += count - before[1]
    return {"cpu_ms": cpu_ms, "runs": runs}


def memory_of(pids: dict[int, str]) -> dict:
    """PSS, RSS and USS (private pages only) summed over the processes."""
    totals = {"pss_kb": 0, "rss_kb": 0, "uss_kb": 0}
    counted = {}
    for pid, name in pids.items():
        try:
            text = Path(f"/proc/{pid}/smaps_rollup").read_text()
        except OSError:
            continue
        values = {}
        for line in text.splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                values[parts[0][:-1]] = int(parts[1])
        row = {"name": name, "pss_kb": values.get("Pss", 0), "rss_kb": values.get("Rss", 0),
               "uss_kb": values.get("Private_Clean", 0) + values.get("Private_Dirty", 0),
               # What the PSS is made of: heaps and stacks, mapped files (code, fonts, data), and
               # shared memory (buffers shared with the other processes or with the X server).
               "pss_anon_kb": values.get("Pss_Anon", 0), "pss_file_kb": values.get("Pss_File", 0),
               "pss_shmem_kb": values.get("Pss_Shmem", 0)}
        for key in totals:
            totals[key] += row[key]
        counted[str(pid)] = row
    return {**totals, "processes": len(counted), "by_process": counted}


PFN_MASK = (1 << 55) - 1
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


# Where to keep every process's /proc/PID/smaps at the memory reading (--smaps), or None.
SMAPS_DIR: dict[str, Path | None] = {"path": None}


def keep_smaps(pids: dict[int, str], folder: Path) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for pid, name in pids.items():
        try:
            (folder / f"{name.replace('/', '_')}-{pid}.smaps").write_text(Path(f"/proc/{pid}/smaps").read_text())
        except OSError:
            continue


def mapping_kind(path: str) -> str:
    """anon for heaps and stacks, file for a mapped file, shared for shared memory and devices
    (System V segments, memfd and deleted files, /dev mappings)."""
    if not path or (path.startswith("[") and not path.startswith("[vdso") and not path.startswith("[vvar")):
        return "anon"
    if path.startswith("/") and not path.startswith(("/memfd:", "/dev/", "/SYSV")) and not path.endswith("(deleted)"):
        return "file"
    return "shared"


def tree_frames(pids: dict[int, str]) -> dict[str, set[int]] | None:
    """The physical page frames the tree's processes map, by the kind of their mapping (a frame
    goes to the first kind it is seen under)."""
    frames: dict[str, set[int]] = {"anon": set(), "file": set(), "shared": set()}
    try:
        for pid in pids:
            ranges = []
            current = None
            with open(f"/proc/{pid}/smaps") as smaps:
                for line in smaps:
                    head = line.split(None, 1)[0]
                    if "-" in head and not head.endswith(":"):
                        start, end = head.split("-")
                        fields = line.split(None, 5)
                        path = fields[5].strip() if len(fields) > 5 else ""
                        current = (int(start, 16), int(end, 16), mapping_kind(path))
                    elif head == "Rss:" and current and int(line.split()[1]) > 0:
                        ranges.append(current)
            with open(f"/proc/{pid}/pagemap", "rb", buffering=0) as pagemap:
                for start, end, kind in ranges:
                    pagemap.seek(start // (PAGE_KB * 1024) * 8)
                    entries = array("Q")
                    entries.frombytes(pagemap.read((end - start) // (PAGE_KB * 1024) * 8))
                    frames[kind].update(e & PFN_MASK for e in entries if e >> 63)
    except (OSError, ValueError):
        return None
    for kind in frames.values():
        kind.discard(0)  # without the right to read frames, every entry reads 0
    frames["file"] -= frames["anon"]
    frames["shared"] -= frames["anon"] | frames["file"]
    return frames


def tree_footprint_kb(pids: dict[int, str]) -> int | None:
    """Resident memory of the tree as if nothing else ran: each physical page that any of its
    processes maps, counted once (from /proc/PID/pagemap, which gives page frames to root).
    This is what the tree's summed PSS would be on a machine of its own."""
    frames = tree_frames(pids)
    total = sum(len(kind) for kind in frames.values()) if frames else 0
    return total * PAGE_KB if total else None


def tree_footprint_by_kind_kb(pids: dict[int, str]) -> dict[str, int] | None:
    """tree_footprint_kb split into heaps and stacks, mapped files and shared memory."""
    frames = tree_frames(pids)
    return {kind: len(found) * PAGE_KB for kind, found in frames.items()} if frames else None


def webkit_sharers(tree: dict[int, str]) -> int:
    """Processes outside the tree that map WebKitGTK. PSS divides shared pages among all who
    map them, so on a shared machine other WebKit programs lower a WebKit host's PSS."""
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in tree:
            continue
        try:
            with open(f"/proc/{entry}/maps") as maps:
                if any(WEBKIT_LIBRARY in line for line in maps):
                    count += 1
        except OSError:
            continue
    return count


# ---------------------------------------------------------------------------
# Demo site


class Site:
    def __init__(self, workdir: Path) -> None:
        self.dir = workdir / "site"
        self.dir.mkdir(parents=True, exist_ok=True)
        shutil.copy(BENCH_DIR / "page.js", self.dir / "page.js")
        self.reports = self.dir / "reports.jsonl"
        self.process: subprocess.Popen | None = None
        self._seen = 0

    def start(self, wait_for_ports: float, ports: tuple[int, int, int]) -> None:
        deadline = time.monotonic() + wait_for_ports
        port_args = ["--https-port", str(ports[0]), "--other-port", str(ports[1]), "--http-port", str(ports[2])]
        while True:
            log_file = open(self.dir / "server.log", "wb")
            self.process = start(
                ["/usr/bin/python3", str(SOURCE_DIR / "demo" / "server.py"), "--bench", str(self.dir), *port_args],
                cwd=SOURCE_DIR, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log_file)
            assert self.process.stdout is not None
            ready = select.select([self.process.stdout], [], [], 20)[0]
            line = self.process.stdout.readline() if ready else b""
            if b"ready" in line:
                return
            kill_group(self.process)
            self.process = None
            reason = (self.dir / "server.log").read_text(errors="replace").strip()
            if time.monotonic() > deadline:
                raise SystemExit(f"the demo site did not start: {reason}")
            log(f"demo site ports busy ({reason.splitlines()[-1] if reason else 'no answer'}); retrying")
            time.sleep(5)

    def stop(self) -> None:
        if self.process is not None:
            kill_group(self.process)

    def set_page(self, name: str) -> None:
        """The page /auth answers: the sign-in page itself, or another of the site's pages."""
        path = self.dir / "auth-page"
        if name == "auth":
            path.unlink(missing_ok=True)
        else:
            path.write_text(name)

    def set_task(self, task: dict | None) -> None:
        path = self.dir / "task.json"
        headers = self.dir / "headers.json"
        if task is None:
            path.unlink(missing_ok=True)
            headers.unlink(missing_ok=True)
        else:
            path.write_text(json.dumps(task))
            # WebKit rounds performance.now() to 1 ms unless the page is cross-origin isolated
            # (then 20 us): too coarse for calls that take well under a millisecond.
            headers.write_text(json.dumps(ISOLATION_HEADERS))

    def wait_report(self, kind: str, timeout: float, alive) -> dict | None:
        """The next report of this kind the site receives, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.reports.read_text() if self.reports.exists() else ""
            # The site may be half-way through writing a report: only whole lines count.
            lines = text[: text.rfind("\n") + 1].splitlines()
            while self._seen < len(lines):
                entry = json.loads(lines[self._seen])
                self._seen += 1
                if entry["report"].get("kind") == kind:
                    return entry
            if not alive():
                return None
            time.sleep(0.01)
        return None


# ---------------------------------------------------------------------------
# Hosts


@dataclass
class Host:
    key: str
    label: str
    command: list[str]
    env: dict[str, str] = field(default_factory=dict)
    # Folders that must be fresh for every run: env name -> sub-folder.
    fresh_dirs: tuple[str, ...] = ()
    fresh_profile_arg: str | None = None


# Builds of velmora with one part taken out (bench/variants.sh), as NAME -> program.
VARIANTS: dict[str, Path] = {}


def make_hosts(velmora: Path, bare: Path, names: list[str], url: str) -> list[Host]:
    xdg = ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME")
    bare_cmd = [str(bare), url, "--cert", str(CERT), "--cert-host", "localhost",
                "--width", str(WINDOW_SIZE[0]), "--height", str(WINDOW_SIZE[1])]
    every = {
        "velmora": Host("velmora", "velmora", [str(velmora)], fresh_dirs=xdg),
        "bare": Host("bare", "bare GTK 3 + WebKitGTK window", bare_cmd, fresh_dirs=xdg),
        "surf": Host("surf", "surf -t (strict TLS off)", ["surf", "-t", url], fresh_dirs=xdg),
        "chromium": Host("chromium", "chromium --app", [
            "chromium", f"--app={url}", f"--window-size={WINDOW_SIZE[0]},{WINDOW_SIZE[1]}", *CHROMIUM_FLAGS],
            fresh_dirs=xdg, fresh_profile_arg="--user-data-dir="),
        "velmora-nocomp": Host("velmora-nocomp", "velmora, WEBKIT_DISABLE_COMPOSITING_MODE=1", [str(velmora)],
                               env={"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}, fresh_dirs=xdg),
        # What velmora did before it chose by the renderer: compositing on, whatever draws it.
        "velmora-accel": Host("velmora-accel", "velmora, VELMORA_HARDWARE_ACCELERATION=on", [str(velmora)],
                              env={"VELMORA_HARDWARE_ACCELERATION": "on"}, fresh_dirs=xdg),
        # Acceleration forced off: the same choice velmora makes here, without the GL probe.
        "velmora-noprobe": Host("velmora-noprobe", "velmora, VELMORA_HARDWARE_ACCELERATION=off (no GL probe)",
                                [str(velmora)], env={"VELMORA_HARDWARE_ACCELERATION": "off"}, fresh_dirs=xdg),
        # Diagnostic hosts, not in the default list: the bare window plus one of velmora's parts.
        "bare-relay": Host("bare-relay", "bare window + isolated-world relay scripts", bare_cmd + ["--relay"],
                           fresh_dirs=xdg),
        "bare-profile": Host("bare-profile", "bare window + persistent profile, SQLite cookies",
                             bare_cmd + ["--profile", "profile"], fresh_dirs=xdg),
        "bare-noaccel": Host("bare-noaccel", "bare window, hardware acceleration policy NEVER",
                             bare_cmd + ["--no-acceleration"], fresh_dirs=xdg),
        # The same two parts with acceleration off, as velmora runs on software GL.
        "bare-noaccel-relay": Host("bare-noaccel-relay", "bare window, acceleration NEVER + relay scripts",
                                   bare_cmd + ["--no-acceleration", "--relay"], fresh_dirs=xdg),
        "bare-noaccel-profile": Host("bare-noaccel-profile", "bare window, acceleration NEVER + persistent profile",
                                     bare_cmd + ["--no-acceleration", "--profile", "profile"], fresh_dirs=xdg),
        "bare-nocomp": Host("bare-nocomp", "bare window, WEBKIT_DISABLE_COMPOSITING_MODE=1", bare_cmd,
                            env={"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}, fresh_dirs=xdg),
    }
    for name, program in VARIANTS.items():
        every[f"variant-{name}"] = Host(f"variant-{name}", f"velmora variant: {name}", [str(program)],
                                        fresh_dirs=xdg)
    unknown = [n for n in names if n not in every]
    if unknown:
        raise SystemExit(f"unknown hosts: {', '.join(unknown)} (known: {', '.join(every)})")
    return [every[n] for n in names]


class Run:
    """One start of one host, up to the moment it is stopped."""

    def __init__(self, host: Host, display: Display, workdir: Path) -> None:
        self.host = host
        self.home = Path(tempfile.mkdtemp(prefix=f"{host.key}-", dir=workdir))
        extra = dict(host.env)
        for name in host.fresh_dirs:
            path = self.home / name.lower()
            path.mkdir()
            extra[name] = str(path)
        runtime = self.home / "runtime"
        runtime.mkdir(mode=0o700)
        extra["XDG_RUNTIME_DIR"] = str(runtime)
        self.command = list(host.command)
        if host.fresh_profile_arg:
            self.command.append(host.fresh_profile_arg + str(self.home / "profile"))
        self.env = display.child_env(extra)
        self.process: subprocess.Popen | None = None
        self.started_mono = 0.0
        self.started_wall = 0.0

    def start(self) -> None:
        log_file = open(self.home / "output.log", "wb")
        self.started_wall = time.time()
        self.started_mono = time.monotonic()
        self.process = start(self.command, env=self.env, cwd=self.home, stdin=subprocess.DEVNULL,
                             stdout=log_file, stderr=subprocess.STDOUT)

    def alive(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def stop(self) -> None:
        if self.process is None:
            return
        tree = process_tree(self.process.pid)
        kill_group(self.process)
        for pid in tree:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        shutil.rmtree(self.home, ignore_errors=True)

    def output(self) -> str:
        try:
            return (self.home / "output.log").read_text(errors="replace")[-2000:]
        except OSError:
            return ""

    def acceleration_log(self) -> str | None:
        """velmora's line about its hardware acceleration decision."""
        try:
            text = (self.home / "output.log").read_text(errors="replace")
        except OSError:
            return None
        return next((line for line in text.splitlines() if line.startswith(PROBE_LOG)), None)


def window_info(display_name: str, window: int) -> dict:
    """Title and client size of a window, to check that each host showed what it should."""
    try:
        dpy = xdisplay.Display(display_name)
        try:
            w = dpy.create_resource_object("window", window)
            name = w.get_full_property(dpy.intern_atom("_NET_WM_NAME"), dpy.intern_atom("UTF8_STRING"))
            if name is not None:
                value = name.value
                title = value.decode(errors="replace") if isinstance(value, bytes) else str(value)
            else:
                title = str(w.get_wm_name() or "")
            geometry = w.get_geometry()
            return {"title": title, "size": [geometry.width, geometry.height]}
        finally:
            dpy.close()
    except Exception:  # a window that closed meanwhile has nothing to tell
        return {}


def probe_ms(line: str | None) -> float | None:
    """The time velmora's GL probe took, from its log line."""
    if not line or "probed in " not in line:
        return None
    try:
        return float(line.split("probed in ", 1)[1].split(" ms", 1)[0])
    except ValueError:
        return None


def startup_run(host: Host, display: Display, watcher: MapWatcher, site: Site, workdir: Path) -> dict:
    run = Run(host, display, workdir)
    try:
        run.start()
        loaded = site.wait_report("load", RUN_TIMEOUT, run.alive)
        if loaded is None:
            return {"host": host.key, "error": "no load event", "output": run.output()}
        cpu_at_load = cpu_of(process_tree(run.process.pid)) if run.process else {}
        mapped = watcher.first_map_after(run.started_mono)
        time.sleep(SETTLE_AFTER_LOAD)
        assert run.process is not None
        tree = process_tree(run.process.pid)
        memory = memory_of(tree)
        memory["alone_kb"] = tree_footprint_kb(tree)
        if SMAPS_DIR["path"] is not None:
            keep_smaps(tree, SMAPS_DIR["path"] / f"{host.key}-{int(run.started_wall * 1000)}")
        report = loaded["report"]
        result = {
            "host": host.key,
            "load_ms": report["wall_ms"] - run.started_wall * 1000,
            "load_received_ms": (loaded["received"] - run.started_wall) * 1000,
            "mapped_ms": (mapped[0] - run.started_mono) * 1000 if mapped else None,
            "window": window_info(display.name, mapped[1]) if mapped else None,
            "user_agent": report.get("user_agent"),
            **memory,
            "cpu_at_load_ms": cpu_at_load.get("cpu_ms"),
            "cpu_at_load_by_process": cpu_at_load.get("cpu_by_process"),
            "other_webkit_processes": webkit_sharers(tree),
        }
        if host.key.startswith("velmora"):
            result["acceleration_log"] = run.acceleration_log()
            result["probe_ms"] = probe_ms(result["acceleration_log"])
        return result
    finally:
        run.stop()


def frames_run(host: Host, display: Display, site: Site, workdir: Path, task: dict) -> dict:
    run = Run(host, display, workdir)
    try:
        site.set_page("motion")
        site.set_task({"frames": task})
        run.start()
        report = site.wait_report("frames", RUN_TIMEOUT + 2 * task["seconds"], run.alive)
        if report is None:
            return {"host": host.key, "error": "no frames report", "output": run.output()}
        result = {"host": host.key, **report["report"]}
        if host.key.startswith("velmora"):
            result["acceleration_log"] = run.acceleration_log()
        return result
    finally:
        site.set_task(None)
        site.set_page("auth")
        run.stop()


def bridge_run(host: Host, display: Display, site: Site, workdir: Path, task: dict) -> dict:
    if host.key == "bare":
        host = Host(host.key, host.label, host.command + ["--relay"], host.env, host.fresh_dirs)
    run = Run(host, display, workdir)
    try:
        site.set_task({"bridge": task})
        run.start()
        report = site.wait_report("bridge", RUN_TIMEOUT + task["calls"] / 100, run.alive)
        if report is None:
            return {"host": host.key, "error": "no bridge report", "output": run.output()}
        return {"host": host.key, **report["report"]}
    finally:
        site.set_task(None)
        run.stop()


def idle_run(host: Host, display: Display, site: Site, workdir: Path, seconds: float, settle: float) -> dict:
    """The host on the sign-in page with nothing happening: CPU time and times its threads were
    put on a CPU over `seconds`, from `settle` seconds after the load event."""
    run = Run(host, display, workdir)
    try:
        site.set_page("auth")
        run.start()
        loaded = site.wait_report("load", RUN_TIMEOUT, run.alive)
        if loaded is None or run.process is None:
            return {"host": host.key, "error": "no load event", "output": run.output()}
        time.sleep(settle)
        tree = process_tree(run.process.pid)
        before = thread_times(tree)
        began = time.monotonic()
        time.sleep(seconds)
        tree = process_tree(run.process.pid)
        total = wakeups_of(tree, before)
        elapsed = time.monotonic() - began
        by_process = {}
        for pid, name in tree.items():
            one = wakeups_of({pid: name}, before)
            by_process[str(pid)] = {"name": name, "cpu_percent": one["cpu_ms"] / (elapsed * 10),
                                    "wakeups_per_s": one["runs"] / elapsed}
        # Which threads wake: process and thread names, for finding timers and polling.
        by_thread: dict[str, int] = {}
        for key, (_, count) in thread_times(tree).items():
            pid, tid = key.split("/")
            try:
                name = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
            except OSError:
                continue
            label = f"{tree.get(int(pid), '?')}: {name}"
            by_thread[label] = by_thread.get(label, 0) + count - before.get(key, (0.0, 0))[1]
        return {"host": host.key, "seconds": elapsed, "processes": len(tree),
                "wakeups_by_thread_per_s": {k: round(v / elapsed, 2) for k, v in
                                            sorted(by_thread.items(), key=lambda kv: -kv[1]) if v},
                "cpu_percent": total["cpu_ms"] / (elapsed * 1000) * 100,
                "wakeups_per_s": total["runs"] / elapsed,
                "by_process": by_process}
    finally:
        run.stop()


# ---------------------------------------------------------------------------
# Summary


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = q / 100 * (len(ordered) - 1)
    low = int(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def median_of(runs: list[dict], key: str) -> float | None:
    values = [r[key] for r in runs if r.get(key) is not None]
    return statistics.median(values) if values else None


def summarize_startup(hosts: list[Host], startup: list[dict]) -> dict:
    summary = {}
    for host in hosts:
        runs = [r for r in startup if r["host"] == host.key and "error" not in r]
        if not runs:
            continue
        summary[host.key] = {
            "label": host.label,
            "runs": len(runs),
            "failed_runs": len([r for r in startup if r["host"] == host.key and "error" in r]),
            "mapped_ms": median_of(runs, "mapped_ms"),
            "load_ms": median_of(runs, "load_ms"),
            "pss_mb": median_of(runs, "pss_kb") / 1024,
            "rss_mb": median_of(runs, "rss_kb") / 1024,
            "uss_mb": median_of(runs, "uss_kb") / 1024,
            "alone_mb": (median_of(runs, "alone_kb") or 0) / 1024 or None,
            "other_webkit_processes": [r.get("other_webkit_processes") for r in runs],
            "processes": median_of(runs, "processes"),
            "cpu_at_load_ms": median_of(runs, "cpu_at_load_ms"),
            "probe_ms": median_of(runs, "probe_ms"),
            "acceleration_log": next((r["acceleration_log"] for r in runs if r.get("acceleration_log")), None),
        }
    return summary


def summarize_frames(hosts: list[Host], frames: list[dict]) -> dict:
    summary = {}
    for host in hosts:
        runs = [r for r in frames if r["host"] == host.key and "error" not in r]
        if not runs:
            continue
        row = {"label": host.label, "runs": len(runs), "composited": [r.get("composited") for r in runs]}
        for phase in ("animation", "scroll"):
            row[phase] = {key: statistics.median(r[phase][key] for r in runs)
                          for key in ("fps", "gap_p50_ms", "gap_p95_ms", "gap_max_ms", "long_gaps")}
        row["scroll"]["scrolled_px"] = statistics.median(r["scroll"]["scrolled_px"] for r in runs)
        summary[host.key] = row
    return summary


def summarize(hosts: list[Host], startup: list[dict], frames: list[dict], bridge: list[dict],
              frame_hosts: list[Host], idle: dict | None = None) -> dict:
    summary: dict = {"startup": {}, "frames": summarize_frames(frame_hosts, frames), "bridge": {},
                     "idle": idle or {}}
    for page in PAGES:
        rows = summarize_startup(hosts, [r for r in startup if r.get("page") == page])
        if rows:
            summary["startup"][page] = rows
    measured = [(r, c) for r in bridge if "channels" in r for c in r["channels"]]
    for name in dict.fromkeys(c["channel"] for _, c in measured):
        runs = [(r, c) for r, c in measured if c["channel"] == name]
        pooled = [s for _, c in runs for s in c["samples_ms"]]
        summary["bridge"][name] = {
            "host": runs[0][0]["host"],
            "outcome": runs[0][1]["outcome"],
            "runs": len(runs),
            "calls": len(pooled),
            "p50_ms": percentile(pooled, 50),
            "p99_ms": percentile(pooled, 99),
            "mean_ms": statistics.fmean(c["total_ms"] / c["calls"] for _, c in runs),
            "per_run_p50_ms": [percentile(c["samples_ms"], 50) for _, c in runs],
            "per_run_p99_ms": [percentile(c["samples_ms"], 99) for _, c in runs],
            "clock_step_ms": max(r["clock_step_ms"] for r, _ in runs),
            "cross_origin_isolated": all(r["cross_origin_isolated"] for r, _ in runs),
        }
    summary["targets"] = judge(summary)
    return summary


def summarize_idle(hosts: list[Host], idle: list[dict]) -> dict:
    summary = {}
    for host in hosts:
        runs = [r for r in idle if r["host"] == host.key and "error" not in r]
        if runs:
            summary[host.key] = {"label": host.label, "runs": len(runs),
                                 "cpu_percent": [round(r["cpu_percent"], 3) for r in runs],
                                 "wakeups_per_s": [round(r["wakeups_per_s"], 1) for r in runs],
                                 "cpu_percent_median": median_of(runs, "cpu_percent"),
                                 "wakeups_per_s_median": median_of(runs, "wakeups_per_s")}
    return summary


def judge(summary: dict) -> list[dict]:
    b = summary["bridge"]
    targets = []

    def add(what: str, value, limit, met) -> None:
        targets.append({"target": what, "value": value, "limit": limit, "met": met})

    for page, s in summary["startup"].items():
        if "velmora" in s and "chromium" in s:
            v, c = s["velmora"], s["chromium"]
            memory = "alone_mb" if v.get("alone_mb") and c.get("alone_mb") else "pss_mb"
            for key in ("load_ms", memory):
                add(f"{page}: {key} at or below chromium --app", round(v[key], 1), round(c[key], 1), v[key] <= c[key])
    s = summary["startup"].get("auth", {})
    if "velmora" in s:
        v = s["velmora"]
        # PSS as read depends on what else maps the same libraries at that moment; the tree's
        # footprint alone does not, so the targets are judged on it when it could be read.
        memory = "alone_mb" if v.get("alone_mb") else "pss_mb"
        if "surf" in s:
            for key in ("load_ms", memory):
                add(f"{key} no worse than surf", round(v[key], 1), round(s["surf"][key], 1),
                    v[key] <= s["surf"][key])
        if "bare" in s:
            for key in ("load_ms", memory):
                limit = s["bare"][key] * 1.10
                add(f"{key} within 10% of the bare window", round(v[key], 1), round(limit, 1), v[key] <= limit)
    # Against the bare window with the same compositing: velmora as it chooses here (off) against
    # the bare window with compositing off, and velmora with it forced on against the bare window.
    for page, rows in summary["startup"].items():
        for mine, bare in (("velmora", "bare-nocomp"), ("velmora-accel", "bare")):
            if mine not in rows or bare not in rows:
                continue
            v, w = rows[mine], rows[bare]
            for key in ("alone_mb", "uss_mb"):
                if v.get(key) and w.get(key):
                    add(f"{page}: {mine} {key} at or below {bare}", round(v[key], 1), round(w[key], 1), v[key] <= w[key])
            for key in ("mapped_ms", "load_ms"):
                if v.get(key) and w.get(key):
                    limit = w[key] * 1.05
                    add(f"{page}: {mine} {key} within 5% of {bare}", round(v[key], 1), round(limit, 1), v[key] <= limit)
    idle = summary.get("idle", {})
    if "velmora" in idle:
        value = idle["velmora"]["cpu_percent_median"]
        add("idle: velmora CPU under 0.5% of one core", round(value, 3), 0.5, value < 0.5)
    if VELMORA_CHANNEL in b and RAW_CHANNEL in b:
        limit = b[RAW_CHANNEL]["p50_ms"] * 1.25
        add("bridge p50 within 1.25x of the raw message", round(b[VELMORA_CHANNEL]["p50_ms"], 3), round(limit, 3),
            b[VELMORA_CHANNEL]["p50_ms"] <= limit)
    if VELMORA_CHANNEL in b and RAW_CHANNEL in b:
        limit = b[RAW_CHANNEL]["p50_ms"] * 1.5
        add("bridge p50 within 1.5x of the raw message", round(b[VELMORA_CHANNEL]["p50_ms"], 3), round(limit, 3),
            b[VELMORA_CHANNEL]["p50_ms"] <= limit)
    return targets


def table(summary: dict) -> str:
    def fmt(value, digits=0) -> str:
        return "n/a" if value is None else f"{value:.{digits}f}"

    lines = []
    for page, rows in summary["startup"].items():
        if lines:
            lines.append("")
        lines += [f"{PAGES[page]}:", "",
                  "| host | window mapped (ms) | load event (ms) | PSS, tree, alone (MB) | PSS, tree, as read (MB) "
                  "| USS, tree (MB) | RSS, tree (MB) | CPU until load, tree (ms) | processes | runs |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for row in rows.values():
            failed = f" ({row['failed_runs']} failed)" if row["failed_runs"] else ""
            lines.append(f"| {row['label']} | {fmt(row['mapped_ms'])} | {fmt(row['load_ms'])} | {fmt(row['alone_mb'])} | "
                         f"{fmt(row['pss_mb'])} | {fmt(row['uss_mb'])} | {fmt(row['rss_mb'])} | "
                         f"{fmt(row.get('cpu_at_load_ms'))} | {fmt(row['processes'])} | {row['runs']}{failed} |")
    probes = [(page, row["probe_ms"]) for page, rows in summary["startup"].items()
              for key, row in rows.items() if key == "velmora" and row.get("probe_ms") is not None]
    if probes:
        line = next(row["acceleration_log"] for rows in summary["startup"].values()
                    for key, row in rows.items() if key == "velmora" and row.get("acceleration_log"))
        lines += ["", "velmora's GL probe, median: " +
                  ", ".join(f"{fmt(ms, 1)} ms ({page})" for page, ms in probes) + f"; it logged: `{line}`"]
    if summary["frames"]:
        lines += ["", "| frames (motion page) | compositing | animation fps | animation gap p95 (ms) | "
                  "animation gaps > 33 ms | scroll fps | scroll gap p95 (ms) | scroll gaps > 33 ms | "
                  "scrolled (px) | runs |",
                  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for row in summary["frames"].values():
            a, sc = row["animation"], row["scroll"]
            composited = "/".join(sorted({"on" if c else "off" for c in row["composited"] if c is not None})) or "n/a"
            lines.append(f"| {row['label']} | {composited} | {fmt(a['fps'], 1)} | {fmt(a['gap_p95_ms'])} | "
                         f"{fmt(a['long_gaps'])} | {fmt(sc['fps'], 1)} | {fmt(sc['gap_p95_ms'])} | "
                         f"{fmt(sc['long_gaps'])} | {fmt(sc['scrolled_px'])} | {row['runs']} |")
    if summary["bridge"]:
        lines += ["", "| bridge round trip | window | p50 (ms) | p99 (ms) | mean (ms) | calls | settles as |",
                  "|---|---|---:|---:|---:|---:|---|"]
        for name, row in summary["bridge"].items():
            outcome = row["outcome"]
            settled = f"rejects \"{outcome['rejected']}\"" if "rejected" in outcome else "resolves"
            lines.append(f"| {name} | {row['host']} | {row['p50_ms']:.3f} | {row['p99_ms']:.3f} | "
                         f"{row['mean_ms']:.3f} | {row['calls']} | {settled} |")
    if summary.get("idle"):
        lines += ["", "| idle on the sign-in page | CPU, tree (% of one core) | wake-ups per second, tree | "
                  "each run: CPU % / wake-ups per s | runs |", "|---|---:|---:|---|---:|"]
        for row in summary["idle"].values():
            each = ", ".join(f"{c:.2f} / {w:.0f}" for c, w in zip(row["cpu_percent"], row["wakeups_per_s"]))
            lines.append(f"| {row['label']} | {row['cpu_percent_median']:.2f} | {row['wakeups_per_s_median']:.0f} | "
                         f"{each} | {row['runs']} |")
    if summary["targets"]:
        lines += ["", "| target | velmora | limit | met |", "|---|---:|---:|---|"]
        for t in summary["targets"]:
            lines.append(f"| {t['target']} | {t['value']} | {t['limit']} | {'yes' if t['met'] else 'no'} |")
    return "\n".join(lines)


# ---------------------------------------------------------------------------


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--velmora", type=Path, required=True, help="the built velmora program")
    parser.add_argument("--bare", type=Path, required=True, help="the built bare_window program")
    parser.add_argument("--results", type=Path, default=BENCH_DIR / "results")
    parser.add_argument("--display", type=int, default=91, help="X display number to use (default 91)")
    parser.add_argument("--rounds", type=int, default=7, help="measured start-up rounds (at least 5)")
    parser.add_argument("--hosts", default="velmora,bare,surf,chromium,velmora-nocomp,bare-nocomp,velmora-accel")
    parser.add_argument("--pages", default=",".join(PAGES),
                        help=f"pages of the start-up rounds (default {','.join(PAGES)})")
    parser.add_argument("--frames-hosts", default="velmora,velmora-accel,chromium",
                        help="hosts whose frame rate is counted on the motion page")
    parser.add_argument("--frames-runs", type=int, default=3, help="frame-rate runs per host (0: none)")
    parser.add_argument("--frames-seconds", type=float, default=5.0, help="length of each counted phase (s)")
    parser.add_argument("--idle-hosts", default="velmora,bare,surf",
                        help="hosts whose idle cost is measured on the sign-in page")
    parser.add_argument("--idle-runs", type=int, default=2, help="idle runs per host (0: none)")
    parser.add_argument("--idle-seconds", type=float, default=60.0, help="length of each idle measurement (s)")
    parser.add_argument("--variant", action="append", default=[], metavar="NAME=PROGRAM",
                        help="a build of velmora with one part taken out (bench/variants.sh); adds the host "
                             "variant-NAME, to name in --hosts")
    parser.add_argument("--smaps", type=Path, default=None, metavar="DIR",
                        help="keep each process's /proc/PID/smaps at every memory reading under DIR")
    parser.add_argument("--bridge-runs", type=int, default=5)
    parser.add_argument("--bridge-calls", type=int, default=2000)
    parser.add_argument("--nice", type=int, default=-19,
                        help="scheduling priority of the benchmark and everything it starts (default -19, "
                             "so that other work on a shared machine disturbs the numbers less; 0 to leave it)")
    parser.add_argument("--ports", default=",".join(map(str, DEMO_PORTS)),
                        help="the demo site's three ports; others than 8443,8444,8080 only for trying the "
                             "other hosts while the demo ports are busy, since velmora always loads 8443")
    parser.add_argument("--wait-for-ports", type=float, default=1800,
                        help="how long to wait for another user of the demo ports (s)")
    args = parser.parse_args(argv)
    if args.rounds < 5 or args.bridge_runs < 5:
        log("fewer than 5 runs: a trial, not numbers for the README")

    ports = tuple(int(p) for p in args.ports.split(","))
    if len(ports) != 3:
        parser.error("--ports takes three port numbers")
    url = URL.replace(":8443/", f":{ports[0]}/")
    SMAPS_DIR["path"] = args.smaps.resolve() if args.smaps else None
    for variant in args.variant:
        name, _, program = variant.partition("=")
        if not name or not program:
            parser.error("--variant takes NAME=PROGRAM")
        VARIANTS[name] = Path(program).resolve()
    idle_hosts = make_hosts(args.velmora.resolve(), args.bare.resolve(),
                            [h for h in args.idle_hosts.split(",") if h], url)
    hosts = make_hosts(args.velmora.resolve(), args.bare.resolve(), args.hosts.split(","), url)
    frame_hosts = make_hosts(args.velmora.resolve(), args.bare.resolve(),
                             [h for h in args.frames_hosts.split(",") if h], url)
    pages = args.pages.split(",")
    if any(page not in PAGES for page in pages):
        parser.error(f"--pages takes {', '.join(PAGES)}")
    args.results.mkdir(parents=True, exist_ok=True)
    own_group = Path(f"/proc/{os.getpid()}/autogroup")
    own_group_nice = own_group.read_text().split()[-1] if own_group.exists() else None
    if args.nice:
        try:
            os.setpriority(os.PRIO_PROCESS, 0, args.nice)
            PRIORITY["nice"] = args.nice
            # The X listener times the maps, so this process competes at the same priority.
            prioritize(os.getpid())
        except PermissionError:
            log(f"cannot set priority {args.nice}: running at the default")
    # Stopping the run still takes down the display, the site and any host.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    workdir = Path(tempfile.mkdtemp(prefix="velmora-bench-"))
    display = Display(args.display, workdir)
    site = Site(workdir)
    startup: list[dict] = []
    frames: list[dict] = []
    bridge: list[dict] = []
    idle: list[dict] = []
    try:
        display.start()
        watcher = MapWatcher(display.name)
        site.start(args.wait_for_ports, ports)  # type: ignore[arg-type]
        for page in pages:
            site.set_page(page)
            # Round 0 warms the page cache and is not counted.
            for round_no in range(args.rounds + 1):
                shift = round_no % len(hosts)
                for host in hosts[shift:] + hosts[:shift]:
                    result = startup_run(host, display, watcher, site, workdir)
                    result["round"] = round_no
                    result["page"] = page
                    if round_no > 0:
                        startup.append(result)
                    log(f"{page} round {round_no} {host.key}: " + (result.get("error") or
                        f"mapped {result['mapped_ms']:.0f} ms, load {result['load_ms']:.0f} ms, "
                        f"PSS {result['pss_kb'] / 1024:.0f} MB (alone {(result['alone_kb'] or 0) / 1024:.0f} MB) "
                        f"in {result['processes']} processes, "
                        f"{result['other_webkit_processes']} other WebKit processes on the machine"))
        site.set_page("auth")
        frame_task = {"seconds": args.frames_seconds, "scroll_px": 8, "delay_ms": 1500}
        for run_no in range(args.frames_runs):
            for host in (frame_hosts if run_no % 2 == 0 else frame_hosts[::-1]):
                result = frames_run(host, display, site, workdir, frame_task)
                result["run"] = run_no
                frames.append(result)
                if "animation" in result:
                    log(f"frames {run_no} {host.key} (composited {result.get('composited')}): animation "
                        f"{result['animation']['fps']:.1f} fps, scroll {result['scroll']['fps']:.1f} fps")
                else:
                    log(f"frames {run_no} {host.key}: {result.get('error')}")
        for run_no in range(args.idle_runs):
            for host in (idle_hosts if run_no % 2 == 0 else idle_hosts[::-1]):
                result = idle_run(host, display, site, workdir, args.idle_seconds, settle=5.0)
                result["run"] = run_no
                idle.append(result)
                log(f"idle {run_no} {host.key}: " + (result.get("error") or
                    f"CPU {result['cpu_percent']:.2f} % of one core, {result['wakeups_per_s']:.1f} wake-ups/s"))
        bridge_hosts = [h for h in hosts if h.key in ("velmora", "bare")]
        task = {"calls": args.bridge_calls, "warmup": 200, "delay_ms": 1000}
        for run_no in range(args.bridge_runs):
            for host in (bridge_hosts if run_no % 2 == 0 else bridge_hosts[::-1]):
                result = bridge_run(host, display, site, workdir, task)
                result["run"] = run_no
                bridge.append(result)
                if "channels" in result:
                    for c in result["channels"]:
                        log(f"bridge {run_no} {c['channel']}: p50 {percentile(c['samples_ms'], 50):.3f} ms, "
                            f"p99 {percentile(c['samples_ms'], 99):.3f} ms, {c['outcome']}")
                else:
                    log(f"bridge {run_no} {host.key}: {result.get('error')}")
    finally:
        site.stop()
        display.stop()
        shutil.rmtree(workdir, ignore_errors=True)
        if own_group_nice is not None and PRIORITY["nice"]:
            try:
                own_group.write_text(own_group_nice)  # the session outlives this run
            except OSError:
                pass

    commit = subprocess.run(["git", "-C", str(SOURCE_DIR), "describe", "--always", "--dirty"],
                            capture_output=True, text=True).stdout.strip()
    meta = {
        "date": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "commit": commit,
        "url": url,
        "display": "Xvfb 1920x1080x24 with openbox and a session bus",
        "load_average": os.getloadavg(),
        "cpus": os.cpu_count(),
        "chromium_flags": CHROMIUM_FLAGS,
        "priority": os.getpriority(os.PRIO_PROCESS, 0),
        "bridge_page_headers": ISOLATION_HEADERS,
    }
    summary = summarize(hosts, startup, frames, bridge, frame_hosts, summarize_idle(idle_hosts, idle))
    (args.results / "startup.json").write_text(json.dumps({"meta": meta, "runs": startup}, indent=1))
    (args.results / "bridge.json").write_text(json.dumps({"meta": meta, "runs": bridge}))
    (args.results / "idle.json").write_text(json.dumps({"meta": meta, "runs": idle}, indent=1))
    (args.results / "frames.json").write_text(json.dumps({"meta": meta, "runs": frames}, indent=1))
    (args.results / "summary.json").write_text(json.dumps({"meta": meta, **summary}, indent=1))
    text = table(summary)
    (args.results / "table.md").write_text(text + "\n")
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
