#!/usr/bin/python3
"""Download and verification of a large update package from a loopback HTTPS server: the
program's streaming download with its minisign check, side by side with `curl -s -o FILE URL`
followed by `minisign -Vm FILE`. Prints a Markdown table.

    bench/update_download/run.py [--size-mb 256] [--runs 3]

Builds its small driver from the update sources with the system compiler; needs curl, minisign
and the packages of scripts/setup.sh. Nothing leaves the loopback interface.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
CERT = SOURCE / "demo" / "certs" / "dev-cert.pem"
SERVER = SOURCE / "tests" / "unit" / "update" / "update_server.py"
DRIVER_SOURCES = ["update/download.cpp", "update/minisign.cpp", "update/http_client.cpp", "update/http_client_soup.cpp",
                  "update/package_files_posix.cpp", "update/semver.cpp", "config/url.cpp"]


def soname_define(macro: str, package: str, library: str) -> str:
    """The file name the update code opens the library by (src/core/lazy_library.hpp), as the
    build gives it: the soname of the library that pkg-config's package links."""
    libdir = subprocess.run(["pkg-config", "--variable=libdir", package], check=True, capture_output=True,
                            text=True).stdout.strip()
    dump = subprocess.run(["objdump", "-p", f"{libdir}/{library}.so"], check=True, capture_output=True,
                          text=True).stdout
    soname = next(line.split()[1] for line in dump.splitlines() if line.split()[:1] == ["SONAME"])
    return f'-D{macro}="{soname}"'


def build_driver(folder: Path) -> Path:
    driver = folder / "download_bench"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libsoup-3.0", "gnutls", "gio-2.0", "libsodium"],
                           check=True, capture_output=True, text=True).stdout.split()
    flags += [soname_define("VELMORA_LIBGNUTLS_SONAME", "gnutls", "libgnutls"),
              soname_define("VELMORA_LIBSODIUM_SONAME", "libsodium", "libsodium")]
    sources = [str(HERE / "download_bench.cpp")] + [str(SOURCE / "src" / name) for name in DRIVER_SOURCES]
    subprocess.run(["g++", "-std=c++20", "-O2", "-DNDEBUG", "-I", str(SOURCE / "src"), *sources, "-o", str(driver),
                    *flags, "-pthread"], check=True)
    return driver


def run_with_rusage(command: list[str]) -> tuple[float, int, str]:
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = process.stdout.read()
    err = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.monotonic() - start
    if status != 0:
        sys.exit(f"{command[0]} failed: {err.decode(errors='replace')}")
    return elapsed, usage.ru_maxrss, out.decode()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=256)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="velmora-bench-") as scratch:
        scratch = Path(scratch)
        updates = scratch / "updates"
        updates.mkdir()
        package = updates / "package.run"
        with open(package, "wb") as out:
            for _ in range(args.size_mb):
                out.write(os.urandom(1 << 20))
        subprocess.run(["minisign", "-G", "-W", "-p", scratch / "key.pub", "-s", scratch / "key.sec"],
                       check=True, capture_output=True)
        subprocess.run(["minisign", "-S", "-s", scratch / "key.sec", "-m", package, "-x", scratch / "package.minisig",
                        "-t", "version:2.0.2"], check=True, capture_output=True)
        driver = build_driver(scratch)

        server = subprocess.Popen([sys.executable, str(SERVER), "--updates", str(updates)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            port = int(server.stdout.readline().split()[1])
            url = f"https://127.0.0.1:{port}/updates/package.run"
            ours, theirs = [], []
            for _ in range(args.runs):
                target = scratch / "ours.run"
                target.unlink(missing_ok=True)
                _, _, out = run_with_rusage([str(driver), url, str(scratch / "key.pub"), str(scratch / "package.minisig"),
                                             str(CERT), str(target), "2.0.2"])
                ours.append(json.loads(out))

                target = scratch / "curl.run"
                target.unlink(missing_ok=True)
                curl_s, curl_kb, _ = run_with_rusage(["curl", "-s", "--cacert", str(CERT), "-o", str(target), url])
                sign_s, sign_kb, _ = run_with_rusage(["minisign", "-Vm", str(target), "-x", str(scratch / "package.minisig"),
                                                      "-p", str(scratch / "key.pub"), "-q"])
                theirs.append({"wall_s": curl_s + sign_s, "peak_kb": max(curl_kb, sign_kb)})
        finally:
            server.terminate()
            server.wait()

    our_wall = statistics.median(run["wall_s"] for run in ours)
    their_wall = statistics.median(run["wall_s"] for run in theirs)
    our_growth = max(run["growth_kb"] for run in ours) / 1024
    their_peak = max(run["peak_kb"] for run in theirs) / 1024
    print(f"Package: {args.size_mb} MB, {args.runs} runs, median wall time, largest memory figure.\n")
    print("| | wall time (s) | memory (MB) |")
    print("|---|---|---|")
    print(f"| velmora download + verify | {our_wall:.2f} | {our_growth:.1f} (peak growth over start) |")
    print(f"| curl -s -o FILE URL + minisign -Vm FILE | {their_wall:.2f} | {their_peak:.1f} (peak of either process) |")
    print(f"| ratio | {our_wall / their_wall:.2f}x | |")
    print(f"\nprogress events per download: {ours[0]['progress_events']}")


if __name__ == "__main__":
    main()
