#!/usr/bin/python3
"""How velmora holds up over a learner's day, beside chromium --app and the bare window.

Three measurements, on the same private display and demo site as bench.py (whose machinery
this reuses):

  experiences  the main window opens experience windows one after another (1, 2, then 4 open),
               then they all close. For each: from the page's call to the experience page's
               load event, and the process tree's memory with 0, 1, 2 and 4 open and again after
               closing them all. velmora opens them with launchExperience; chromium --app with
               window.open from its app window, which gives a second window of the same profile
               (started with --disable-popup-blocking, since the call has no user gesture); the
               bare window (bare-shared, bare-own) through a script message handler that opens a
               window whose view shares the main view's web process, or has one of its own.
  day          a compressed school day of --minutes: the main page moves between app pages every
               few seconds and on each makes bridge calls, subscribes and unsubscribes listeners;
               an experience window opens every 20 s and closes itself 10 s later; the update check
               runs on its own 300 s cycle against the demo service (no update). Every 30 s: the
               tree's memory, the UI process's open file descriptors and threads, and the number of
               web processes. Growth is the least-squares slope after the first 5 minutes.
  warm         the second start with the same profile and disk cache: window mapped and load
               event on the sign-in and course pages.

Writes bench/results/session-*.json and prints a table. Numbers are recorded, never asserted.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import bench
from bench import (CHROMIUM_FLAGS, SOURCE_DIR, URL, WINDOW_SIZE, Display, Host, MapWatcher, Run, Site, log,
                   memory_of, process_tree, tree_footprint_by_kind_kb)
from Xlib import X, display as xdisplay
from Xlib.protocol import event as xevent

sys.path.insert(0, str(SOURCE_DIR / "demo"))
EXPERIENCES = [
    "3f2b8c1e-7a4d-4e9b-9c1a-2d5e8f7a6b01",
    "a9e4d2c7-1b3f-4c8a-8e6d-5f0b9a2c3d12",
    "6c1d7e9f-2a5b-4d3c-b8e7-0f4a1c9d2e23",
    "d4b8f0a2-9c6e-4f1d-a3b5-7e2c8d0f1a34",
]
# The comm name of WebKitGTK's web process, as the kernel cuts it to 15 characters.
WEB_PROCESS = "WebKitWebProces"
SETTLE = 3.0
XDG = ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME")


# The bare window opening experience windows itself (bare_window --experiences MODE): the
# engine's floor for an experience window, with nothing of velmora in between.
BARE_EXPERIENCES = [
    ("bare-shared", "bare window, shared web process", "shared"),
    ("bare-own", "bare window, a web process per window", "own"),
    ("bare-popup", "bare window, window.open answered with a related view", "popup"),
]

# Other builds of velmora to run beside it, as NAME -> program (--other-velmora).
OTHER_VELMORA: dict[str, Path] = {}
# The bare window with options of one's choosing, as NAME -> its options (--bare-variant).
BARE_VARIANTS: dict[str, list[str]] = {}


def hosts_for(velmora: Path, bare: Path, names: list[str], popups: bool = False) -> list[Host]:
    chromium_extra = ["--disable-popup-blocking"] if popups else []
    every = {
        **{f"velmora-{name}": Host(f"velmora-{name}", f"velmora ({name})", [str(program)], fresh_dirs=XDG)
           for name, program in OTHER_VELMORA.items()},
        "velmora": Host("velmora", "velmora", [str(velmora)], fresh_dirs=XDG),
        # Compositing on whatever draws it, where velmora would turn it off on a software renderer.
        "velmora-accel": Host("velmora-accel", "velmora, VELMORA_HARDWARE_ACCELERATION=on", [str(velmora)],
                              env={"VELMORA_HARDWARE_ACCELERATION": "on"}, fresh_dirs=XDG),
        "chromium": Host("chromium", "chromium --app", [
            "chromium", f"--app={URL}", f"--window-size={WINDOW_SIZE[0]},{WINDOW_SIZE[1]}", *CHROMIUM_FLAGS,
            *chromium_extra], fresh_dirs=XDG, fresh_profile_arg="--user-data-dir="),
        **{key: Host(key, label, [str(bare), URL, "--cert", str(bench.CERT), "--cert-host", "localhost",
                                  "--width", str(WINDOW_SIZE[0]), "--height", str(WINDOW_SIZE[1]),
                                  "--experiences", mode], fresh_dirs=XDG)
           for key, label, mode in BARE_EXPERIENCES},
        # The same with acceleration off, as velmora runs where GL is drawn in software.
        **{f"{key}-noaccel": Host(f"{key}-noaccel", f"{label}, acceleration NEVER", [
            str(bare), URL, "--cert", str(bench.CERT), "--cert-host", "localhost", "--width", str(WINDOW_SIZE[0]),
            "--height", str(WINDOW_SIZE[1]), "--experiences", mode, "--no-acceleration"], fresh_dirs=XDG)
           for key, label, mode in BARE_EXPERIENCES},
        **{f"bare-{name}": Host(f"bare-{name}", f"bare window {' '.join(options)}", [
            str(bare), URL, "--cert", str(bench.CERT), "--cert-host", "localhost", "--width", str(WINDOW_SIZE[0]),
            "--height", str(WINDOW_SIZE[1]), *options], fresh_dirs=XDG) for name, options in BARE_VARIANTS.items()},
        "bare-profile": Host("bare-profile", "bare window, persistent profile", [
            str(bare), URL, "--cert", str(bench.CERT), "--cert-host", "localhost", "--width",
            str(WINDOW_SIZE[0]), "--height", str(WINDOW_SIZE[1]), "--profile", "profile"], fresh_dirs=XDG),
    }
    return [every[n] for n in names]


def reading(run: Run) -> dict:
    """The tree's memory, and the UI process's descriptors and threads."""
    assert run.process is not None
    tree = process_tree(run.process.pid)
    memory = memory_of(tree)
    alone = tree_footprint_by_kind_kb(tree)
    pid = run.process.pid
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        threads = len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        fds = threads = None
    by_name: dict[str, int] = {}
    parts_by_name: dict[str, dict[str, int]] = {}
    for row in memory["by_process"].values():
        by_name[row["name"]] = by_name.get(row["name"], 0) + row["pss_kb"]
        parts = parts_by_name.setdefault(row["name"], {"anon": 0, "file": 0, "shmem": 0})
        for part in parts:
            parts[part] += row[f"pss_{part}_kb"]
    return {
        "pss_by_process_name_kb": by_name,
        "pss_parts_by_process_name_kb": parts_by_name,
        "pss_kb": memory["pss_kb"],
        "alone_kb": sum(alone.values()) if alone else None,
        "alone_by_kind_kb": alone,
        "processes": memory["processes"],
        "web_processes": sum(1 for name in tree.values() if name == WEB_PROCESS),
        "ui_fds": fds,
        "ui_threads": threads,
    }


def wait_reports(site: Site, kinds: set[str], alive) -> dict[str, dict]:
    """The next report of each kind, in whatever order they come."""
    got: dict[str, dict] = {}
    deadline = time.monotonic() + bench.RUN_TIMEOUT
    while len(got) < len(kinds) and time.monotonic() < deadline and alive():
        text = site.reports.read_text() if site.reports.exists() else ""
        lines = text[: text.rfind("\n") + 1].splitlines()
        while site._seen < len(lines):
            entry = json.loads(lines[site._seen])
            site._seen += 1
            kind = entry["report"].get("kind")
            if kind in kinds and kind not in got:
                got[kind] = entry
        time.sleep(0.01)
    return got


def count_reports(site: Site, kind: str) -> int:
    text = site.reports.read_text() if site.reports.exists() else ""
    return sum(1 for line in text.splitlines() if json.loads(line)["report"].get("kind") == kind)


def close_by_window_manager(display_name: str, window: int) -> None:
    """What a window's close button does: the window manager sends the client WM_DELETE_WINDOW."""
    dpy = xdisplay.Display(display_name)
    try:
        root = dpy.screen().root
        message = xevent.ClientMessage(window=dpy.create_resource_object("window", window),
                                       client_type=dpy.intern_atom("_NET_CLOSE_WINDOW"),
                                       data=(32, [X.CurrentTime, 2, 0, 0, 0]))
        root.send_event(message, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        dpy.flush()
    finally:
        dpy.close()


def window_exists(display_name: str, window: int) -> bool:
    dpy = xdisplay.Display(display_name)
    try:
        dpy.create_resource_object("window", window).get_geometry()
        return True
    except Exception:  # BadWindow or BadDrawable: it is gone
        return False
    finally:
        dpy.close()


def close_all(display_name: str, windows: list[int]) -> int:
    """Closes the windows through the window manager, clicking again (up to 5 times, 1 s apart)
    where one is still there; returns the clicks it took. Under Xvfb and openbox a close request
    is now and then lost for chromium's windows and velmora's alike."""
    clicks = 0
    for _ in range(5):
        left = [w for w in windows if window_exists(display_name, w)]
        if not left:
            break
        for window in left:
            close_by_window_manager(display_name, window)
            clicks += 1
        time.sleep(1.0)
    return clicks


def clients_mapped_since(watcher: MapWatcher, start: float) -> list[int]:
    with watcher._lock:
        seen = []
        for when, _, client in watcher.maps:
            if when >= start and client not in seen:
                seen.append(client)
        return seen


def mb(kb: float | None) -> str:
    return "–" if kb is None else f"{kb / 1024:.1f}"


# ---------------------------------------------------------------------------
# Experience windows


def experiences_run(host: Host, display: Display, watcher: MapWatcher, site: Site, workdir: Path) -> dict:
    run = Run(host, display, workdir)
    steps: list[dict] = []

    def send(step: dict) -> None:
        step["seq"] = len(steps) + 1
        steps.append(step)
        site.set_task({"steps": steps})

    try:
        site.set_task({"steps": []})
        run.start()
        if site.wait_report("load", bench.RUN_TIMEOUT, run.alive) is None:
            return {"host": host.key, "error": "no load event", "output": run.output()}
        time.sleep(SETTLE)
        main_windows = set(clients_mapped_since(watcher, run.started_mono))
        readings = {"first_start": reading(run)}
        # One window opened and closed first: what the first window ever costs (code paged in,
        # caches filled) stays, and is shown apart from what each window costs.
        send({"do": "launch", "id": EXPERIENCES[3]})
        if "load" not in wait_reports(site, {"launch", "load"}, run.alive):
            return {"host": host.key, "error": "the warm-up experience did not load", "output": run.output()}
        time.sleep(SETTLE)
        close_all(display.name, [w for w in clients_mapped_since(watcher, run.started_mono) if w not in main_windows])
        time.sleep(SETTLE + 2)
        readings["0"] = reading(run)
        since = time.monotonic()
        opened = []
        for count, step_ids in ((1, EXPERIENCES[:1]), (2, EXPERIENCES[1:2]), (4, EXPERIENCES[2:4])):
            for exp_id in step_ids:
                send({"do": "launch", "id": exp_id})
                got = wait_reports(site, {"launch", "load"}, run.alive)
                launch, loaded = got.get("launch"), got.get("load")
                if launch is None or loaded is None:
                    return {"host": host.key, "error": f"experience {exp_id} did not load", "output": run.output()}
                # Where the time went: the experience page's navigation starts at its time origin.
                opened.append({"id": exp_id, "call_wall_ms": launch["report"]["wall_ms"],
                               "open_to_load_ms": loaded["report"]["wall_ms"] - launch["report"]["wall_ms"],
                               "navigation_after_call_ms": loaded["report"]["time_origin_ms"] - launch["report"]["wall_ms"],
                               "timing": loaded["report"].get("timing"), "href": loaded["report"]["href"]})
            time.sleep(SETTLE)
            readings[str(count)] = reading(run)
        experiences = [w for w in clients_mapped_since(watcher, since) if w not in main_windows]
        clicks = close_all(display.name, experiences)
        time.sleep(SETTLE + 2)
        readings["closed"] = reading(run)
        # What the engine keeps warm on purpose goes after a while, or it does not.
        time.sleep(15)
        readings["closed_20s"] = reading(run)
        return {"host": host.key, "opened": opened, "readings": readings, "closed_windows": len(experiences),
                "close_clicks": clicks}
    finally:
        site.set_task(None)
        run.stop()


def summarize_experiences(runs: list[dict]) -> dict:
    summary: dict = {}
    for key in sorted({r["host"] for r in runs}):
        good = [r for r in runs if r["host"] == key and "readings" in r]
        if not good:
            continue

        def med(points: list[float]) -> float:
            return statistics.median(points)

        open_ms = [o["open_to_load_ms"] for r in good for o in r["opened"]]
        row = {"runs": len(good), "open_to_load_ms_median": med(open_ms), "windows": len(open_ms),
               # The times fall in two heaps where WebKit holds a page's load for half a second.
               "windows_over_400_ms": sum(1 for ms in open_ms if ms > 400),
               "open_to_load_ms_first_median": med([r["opened"][0]["open_to_load_ms"] for r in good])}
        row["first_window_stays_alone_kb"] = med([(r["readings"]["0"]["alone_kb"] or 0)
                                                  - (r["readings"]["first_start"]["alone_kb"] or 0) for r in good])
        row["close_clicks"] = sum(r["close_clicks"] for r in good)
        row["windows_closed"] = sum(r["closed_windows"] for r in good)
        for measure in ("alone_kb", "pss_kb"):
            base = [r["readings"]["0"][measure] or 0 for r in good]
            for point in ("1", "2", "4", "closed", "closed_20s"):
                row[f"{measure}_delta_{point}"] = med([(r["readings"][point][measure] or 0) - b
                                                       for r, b in zip(good, base)])
            row[f"{measure}_base"] = med(base)
        # What stays after closing, by kind: heaps and stacks, mapped files, shared memory.
        split = [r for r in good if r["readings"]["0"].get("alone_by_kind_kb")
                 and r["readings"]["closed_20s"].get("alone_by_kind_kb")]
        row["alone_by_kind_delta_closed_20s"] = {
            kind: med([r["readings"]["closed_20s"]["alone_by_kind_kb"][kind]
                       - r["readings"]["0"]["alone_by_kind_kb"][kind] for r in split])
            for kind in ("anon", "file", "shared")} if split else None
        row["web_processes"] = {p: med([r["readings"][p]["web_processes"] for r in good])
                                for p in ("0", "1", "2", "4", "closed", "closed_20s")}
        summary[key] = row
    return summary


def split_mb(kinds: dict | None) -> str:
    if not kinds:
        return "–"
    return " / ".join(f"{kinds[kind] / 1024:+.1f}" for kind in ("anon", "file", "shared")) + " MB"


def experiences_table(summary: dict, labels: dict[str, str]) -> str:
    lines = ["| host | open-to-load (median, first window) | windows over 400 ms | tree with main only (alone / as read) "
             "| added with 1 / 2 / 4 windows (alone) | per added window (4 open) | after closing all, 5 s / 20 s "
             "| of which heaps / files / shared memory (20 s) "
             "| web processes 0/1/2/4/closed | the first window ever: what stays |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for key, r in summary.items():
        per = r["alone_kb_delta_4"] / 4
        wp = r["web_processes"]
        kinds = r["alone_by_kind_delta_closed_20s"]
        lines.append(
            f"| {labels.get(key, key)} | {r['open_to_load_ms_median']:.0f} ms ({r['open_to_load_ms_first_median']:.0f} ms) "
            f"| {r['windows_over_400_ms']} of {r['windows']} "
            f"| {mb(r['alone_kb_base'])} / {mb(r['pss_kb_base'])} MB "
            f"| +{mb(r['alone_kb_delta_1'])} / +{mb(r['alone_kb_delta_2'])} / +{mb(r['alone_kb_delta_4'])} MB "
            f"| {mb(per)} MB | {r['alone_kb_delta_closed'] / 1024:+.1f} / {r['alone_kb_delta_closed_20s'] / 1024:+.1f} MB "
            f"| {split_mb(kinds)} "
            f"| {wp['0']:.0f}/{wp['1']:.0f}/{wp['2']:.0f}/{wp['4']:.0f}/{wp['closed']:.0f} "
            f"| {r['first_window_stays_alone_kb'] / 1024:+.1f} MB |")
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# A school day


def day_run(host: Host, display: Display, watcher: MapWatcher, site: Site, workdir: Path, minutes: float,
            sample_every: float) -> dict:
    run = Run(host, display, workdir)
    task = {"day": {"pages": ["/auth", "/course", "/motion"], "dwell_ms": 4000, "listeners": 5, "calls": 20,
                    "experiences": EXPERIENCES, "experience_every_ms": 20000}}
    stop = threading.Event()
    closed: list[int] = []
    attempts: dict[int, int] = {}

    def close_experiences(main_window: int) -> None:
        # A learner closes each experience about 10 s after it opened, and clicks again if it
        # is still there 5 s later (counted: a close that does nothing is a fault).
        due: dict[int, float] = {}
        while not stop.wait(0.5):
            with watcher._lock:
                for when, _, client in watcher.maps:
                    if when >= run.started_mono and client != main_window and client not in closed:
                        due.setdefault(client, when + 10)
            for window, when in list(due.items()):
                if time.monotonic() < when:
                    continue
                if not window_exists(display.name, window):
                    closed.append(window)
                    del due[window]
                    continue
                close_by_window_manager(display.name, window)
                attempts[window] = attempts.get(window, 0) + 1
                due[window] = time.monotonic() + 5

    try:
        site.set_task(task)
        run.start()
        if site.wait_report("load", bench.RUN_TIMEOUT, run.alive) is None:
            return {"host": host.key, "error": "no load event", "output": run.output()}
        first = watcher.first_map_after(run.started_mono)
        if first is None:
            return {"host": host.key, "error": "no window mapped", "output": run.output()}
        threading.Thread(target=close_experiences, args=(first[1],), daemon=True).start()
        began = time.monotonic()
        samples = []
        while True:
            elapsed = time.monotonic() - began
            if not run.alive():
                return {"host": host.key, "error": f"ended after {elapsed:.0f} s", "samples": samples,
                        "output": run.output()}
            samples.append({"t_s": elapsed, **reading(run)})
            last = samples[-1]
            log(f"day {host.key} {elapsed / 60:.1f} min: alone {mb(last['alone_kb'])} MB, PSS {mb(last['pss_kb'])} MB, "
                f"{last['web_processes']} web processes, {last['ui_fds']} fds, {last['ui_threads']} threads")
            if elapsed >= minutes * 60:
                break
            time.sleep(max(0.0, sample_every - (time.monotonic() - began - elapsed)))
        loads = count_reports(site, "load")
        return {"host": host.key, "minutes": minutes, "samples": samples, "page_loads": loads,
                "experiences_closed": len(closed),
                "closes_needing_more_than_one_click": sum(1 for n in attempts.values() if n > 1)}
    finally:
        stop.set()
        site.set_task(None)
        run.stop()


def slope_per_10_min(samples: list[dict], key: str, after_s: float = 300.0) -> float | None:
    points = [(s["t_s"], s[key]) for s in samples if s["t_s"] >= after_s and s.get(key) is not None]
    if len(points) < 3:
        return None
    mean_t = statistics.fmean(t for t, _ in points)
    mean_v = statistics.fmean(v for _, v in points)
    var = sum((t - mean_t) ** 2 for t, _ in points)
    cov = sum((t - mean_t) * (v - mean_v) for t, v in points)
    return cov / var * 600 if var else None


def day_table(runs: list[dict]) -> str:
    lines = ["| host | length | page loads | tree alone at 5 min → end | growth per 10 min after 5 (alone / as read) "
             "| UI fds at 5 min → end | UI threads | web processes (min–max) |",
             "|---|---|---|---|---|---|---|---|"]
    for r in runs:
        s = r.get("samples") or []
        if "error" in r or len(s) < 3:
            lines.append(f"| {r['host']} | {r.get('error', 'too short')} | | | | | | |")
            continue
        at5 = next((x for x in s if x["t_s"] >= 300), s[0])
        end = s[-1]
        wp = [x["web_processes"] for x in s if x["t_s"] >= 300] or [x["web_processes"] for x in s]
        alone = slope_per_10_min(s, "alone_kb")
        pss = slope_per_10_min(s, "pss_kb")
        lines.append(
            f"| {r['host']} | {end['t_s'] / 60:.0f} min | {r.get('page_loads', '–')} "
            f"| {mb(at5['alone_kb'])} → {mb(end['alone_kb'])} MB "
            f"| {'–' if alone is None else f'{alone / 1024:+.2f}'} / {'–' if pss is None else f'{pss / 1024:+.2f}'} MB "
            f"| {at5['ui_fds']} → {end['ui_fds']} | {at5['ui_threads']} → {end['ui_threads']} "
            f"| {min(wp)}–{max(wp)} |")
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# Warm start


class WarmRun(Run):
    """A run that keeps the folders (and so the profile and disk cache) of an earlier run."""

    def __init__(self, host: Host, display: Display, workdir: Path, keep: Run | None = None) -> None:
        super().__init__(host, display, workdir)
        if keep is not None:
            shutil.rmtree(self.home)
            self.home = keep.home
            self.env = keep.env
            self.command = keep.command

    def stop(self, remove: bool = False) -> None:  # type: ignore[override]
        if self.process is None:
            return
        tree = process_tree(self.process.pid)
        bench.kill_group(self.process)
        for pid in tree:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        if remove:
            shutil.rmtree(self.home, ignore_errors=True)


def timed_start(run: Run, watcher: MapWatcher, site: Site) -> dict:
    run.start()
    loaded = site.wait_report("load", bench.RUN_TIMEOUT, run.alive)
    if loaded is None:
        return {"error": "no load event", "output": run.output()}
    mapped = watcher.first_map_after(run.started_mono)
    time.sleep(SETTLE)
    return {"load_ms": loaded["report"]["wall_ms"] - run.started_wall * 1000,
            "mapped_ms": (mapped[0] - run.started_mono) * 1000 if mapped else None,
            "pss_kb": memory_of(process_tree(run.process.pid))["pss_kb"] if run.process else None}


def warm_run(host: Host, display: Display, watcher: MapWatcher, site: Site, workdir: Path) -> dict:
    first = WarmRun(host, display, workdir)
    try:
        cold = timed_start(first, watcher, site)
        first.stop()
        # The disk cache is written behind the page; let a stopped host's files settle.
        time.sleep(1.0)
        second = WarmRun(host, display, workdir, keep=first)
        try:
            warm = timed_start(second, watcher, site)
        finally:
            second.stop()
        return {"host": host.key, "cold": cold, "warm": warm}
    finally:
        first.stop(remove=True)


def warm_table(runs: list[dict]) -> str:
    lines = ["| page | host | cold: mapped / load | warm: mapped / load |", "|---|---|---|---|"]
    for page in sorted({r["page"] for r in runs}):
        for key in sorted({r["host"] for r in runs if r["page"] == page}):
            good = [r for r in runs if r["page"] == page and r["host"] == key
                    and "load_ms" in r["cold"] and "load_ms" in r["warm"]]
            if not good:
                lines.append(f"| {page} | {key} | failed | failed |")
                continue

            def med(which: str, what: str) -> str:
                values = [r[which][what] for r in good if r[which][what] is not None]
                return f"{statistics.median(values):.0f}" if values else "–"

            lines.append(f"| {page} | {key} ({len(good)} runs) | {med('cold', 'mapped_ms')} / {med('cold', 'load_ms')} ms "
                         f"| {med('warm', 'mapped_ms')} / {med('warm', 'load_ms')} ms |")
    return "\n".join(lines)


# ---------------------------------------------------------------------------


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["experiences", "day", "warm"])
    parser.add_argument("--velmora", type=Path, required=True)
    parser.add_argument("--bare", type=Path, required=True)
    parser.add_argument("--results", type=Path, default=bench.BENCH_DIR / "results")
    parser.add_argument("--display", type=int, default=92)
    parser.add_argument("--hosts", default=None,
                        help="default: velmora,chromium (experiences: and bare-shared,bare-own; warm: and bare-profile)")
    parser.add_argument("--rounds", type=int, default=5, help="experiences and warm: runs per host")
    parser.add_argument("--minutes", type=float, default=30.0, help="day: length of the session")
    parser.add_argument("--sample-every", type=float, default=30.0, help="day: seconds between readings")
    parser.add_argument("--nice", type=int, default=-19)
    parser.add_argument("--tag", default="", help="added to the results' file names")
    parser.add_argument("--other-velmora", action="append", default=[], metavar="NAME=PROGRAM",
                        help="another build of velmora, as host velmora-NAME (name it in --hosts)")
    parser.add_argument("--bare-variant", action="append", default=[], metavar="NAME=OPTIONS",
                        help="the bare window with these options (one word list, e.g. '--experiences shared "
                        "--sandbox'), as host bare-NAME (name it in --hosts)")
    args = parser.parse_args(argv)
    for other in args.other_velmora:
        name, _, program = other.partition("=")
        OTHER_VELMORA[name] = Path(program).resolve()
    for variant in args.bare_variant:
        name, _, options = variant.partition("=")
        BARE_VARIANTS[name] = options.split()

    default_hosts = {"experiences": "velmora,chromium,bare-shared,bare-own", "day": "velmora",
                     "warm": "velmora,chromium,bare-profile"}
    names = (args.hosts or default_hosts[args.what]).split(",")
    hosts = hosts_for(args.velmora.resolve(), args.bare.resolve(), names, popups=args.what != "warm")
    if args.nice:
        try:
            os.setpriority(os.PRIO_PROCESS, 0, args.nice)
            bench.PRIORITY["nice"] = args.nice
            bench.prioritize(os.getpid())
        except PermissionError:
            log(f"cannot set priority {args.nice}: running at the default")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    args.results.mkdir(parents=True, exist_ok=True)
    workdir = Path(tempfile.mkdtemp(prefix="velmora-session-"))
    display = Display(args.display, workdir)
    site = Site(workdir)
    runs: list[dict] = []
    try:
        display.start()
        watcher = MapWatcher(display.name)
        site.start(60, bench.DEMO_PORTS)  # type: ignore[arg-type]
        if args.what == "experiences":
            for round_no in range(args.rounds):
                for host in (hosts if round_no % 2 == 0 else hosts[::-1]):
                    result = experiences_run(host, display, watcher, site, workdir)
                    result["round"] = round_no
                    runs.append(result)
                    if "readings" in result:
                        rd = result["readings"]
                        log(f"experiences {round_no} {host.key}: open-to-load "
                            + ", ".join(f"{o['open_to_load_ms']:.0f}" for o in result["opened"])
                            + " ms; alone " + ", ".join(f"{k} {mb(v['alone_kb'])}" for k, v in rd.items()) + " MB")
                    else:
                        log(f"experiences {round_no} {host.key}: {result.get('error')}")
            text = experiences_table(summarize_experiences(runs), {h.key: h.label for h in hosts})
        elif args.what == "day":
            for host in hosts:
                runs.append(day_run(host, display, watcher, site, workdir, args.minutes, args.sample_every))
            text = day_table(runs)
        else:
            for page in ("auth", "course"):
                site.set_page(page)
                for round_no in range(args.rounds):
                    for host in (hosts[round_no % len(hosts):] + hosts[:round_no % len(hosts)]):
                        result = warm_run(host, display, watcher, site, workdir)
                        result.update(page=page, round=round_no)
                        runs.append(result)
                        log(f"warm {page} {round_no} {host.key}: cold {result['cold'].get('load_ms', 0):.0f} ms, "
                            f"warm {result['warm'].get('load_ms', 0):.0f} ms")
            site.set_page("auth")
            text = warm_table(runs)
    finally:
        site.stop()
        display.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    commit = subprocess.run(["git", "-C", str(SOURCE_DIR), "describe", "--always", "--dirty"],
                            capture_output=True, text=True).stdout.strip()
    meta = {"date": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "commit": commit, "what": args.what,
            "load_average": os.getloadavg(), "cpus": os.cpu_count()}
    (args.results / f"session-{args.what}{args.tag}.json").write_text(json.dumps({"meta": meta, "runs": runs}, indent=1))
    print(text)
    (args.results / f"session-{args.what}{args.tag}.md").write_text(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
