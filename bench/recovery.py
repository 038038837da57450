#!/usr/bin/python3
"""Time from the site answering again to the app's page being back in velmora's main window,
over a series of outages of the demo site.

    python3 bench/recovery.py [--binary build/velmora] [--outages 10] [--lengths 2,4,8,15,30]

Each outage stops the demo site (its ports refuse connections) while the page reloads itself as
soon as the site stops answering, waits until the main window shows the offline page with the system's title bar, keeps the site down for the next of
`--lengths` seconds (cycling), then starts it again. Measured from the moment the restarted site
listens: *page* when the sign-in page's script has reported to the site, *frameless* when the
window has dropped the title bar again. The window retries on its own schedule (1 s doubling to
30 s), so the figures include the wait until the next retry: short outages come back faster than
long ones. Runs in a network namespace of its own (loopback only), like the other benchmarks.
Nothing is asserted; the figures go to stdout.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
SOURCE_DIR = BENCH_DIR.parent
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))
from harness import SITE, DemoSite, Display, Velmora, new_workdir, wait_until  # noqa: E402

NETNS_MARK = "VELMORA_BENCH_NETNS"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=str(SOURCE_DIR / "build" / "velmora"))
    parser.add_argument("--outages", type=int, default=10)
    parser.add_argument("--lengths", default="2,4,8,15,30", help="outage lengths in seconds, cycled")
    args = parser.parse_args()

    if not os.environ.get(NETNS_MARK):
        # The demo site has fixed ports: a namespace of our own keeps other users of them away.
        os.environ[NETNS_MARK] = "1"
        os.execvp("unshare", ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                              sys.executable, *sys.argv])

    lengths = [float(x) for x in args.lengths.split(",")]
    workdir = new_workdir("velmora-recovery-")
    display = Display(workdir / "display")
    site = DemoSite(SOURCE_DIR, workdir / "site", [])
    app = Velmora(Path(args.binary), display, site, workdir / "home")
    rows = []
    try:
        display.start()
        site.start()
        app.start()
        window, page = app.started()
        for n in range(args.outages):
            length = lengths[n % len(lengths)]
            page.navigate_once_site_is_down(SITE + "/auth")
            site.stop()
            wait_until(lambda: app.shows_offline_page(window) and window.decorated, 60, "the offline page")
            time.sleep(length)
            site.start()
            answering = time.monotonic()
            page = app.wait_page(SITE + "/auth", timeout=120)
            back = time.monotonic()
            window.wait_for(lambda w: not w.decorated, "to be frameless again", timeout=60)
            frameless = time.monotonic()
            rows.append((length, back - answering, frameless - answering))
            print(f"outage {n + 1:2}: down {length:4.0f} s, page after {back - answering:6.2f} s, "
                  f"frameless after {frameless - answering:6.2f} s", flush=True)
    finally:
        app.stop()
        site.stop()
        display.stop()

    pages = [r[1] for r in rows]
    frameless = [r[2] for r in rows]
    print(f"\n{len(rows)} outages: page back median {statistics.median(pages):.2f} s, "
          f"max {max(pages):.2f} s; frameless median {statistics.median(frameless):.2f} s, "
          f"max {max(frameless):.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
