"""velmora end to end, from installation to removal: the project's own installer installs a copy
for the user into a temporary home, with a menu entry whose Exec line starts it; that copy finds
a newer build on the demo update service, downloads and verifies it, starts its installer and
ends; the installer puts the new version in a folder of its own, switches the program's link to
it and starts it with the same arguments. Then the installer rolls back to the kept version and
uninstalls, leaving only the user's data.

The newer build is the same source configured with VELMORA_VERSION raised by one patch level,
built once into a folder beside the program under test and kept for later runs.
"""

from __future__ import annotations

import base64
import os
import re
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import BINARY, SOURCE_DIR
from harness import HarnessError, Velmora, XWindow, wait_until

sys.path.insert(0, str(SOURCE_DIR / "demo"))
import update_service  # noqa: E402

# Deployment settings the newer build must share with the build under test, so it trusts the
# same demo site and key.
SHARED_CACHE_ENTRIES = (
    "CMAKE_BUILD_TYPE",
    "VELMORA_SITE_ORIGIN",
    "VELMORA_SITE_ORIGIN_WWW",
    "VELMORA_HOSTING_ORIGIN",
    "VELMORA_UPDATE_PUBLIC_KEY",
    "VELMORA_UPDATE_RUNTIME_TOKEN",
    "VELMORA_UPDATER_USER_AGENT",
    "VELMORA_DEV_CERT_FILE",
    "VELMORA_AUTOMATION",
)
SIGNING_KEY = SOURCE_DIR / "demo" / "keys" / "update.key"
ARGUMENTS = ("--e2e-marker", "two words", "")
APP_ID = "com.dunel.velmora"


def cache_entries(build: Path) -> dict[str, str]:
    entries = {}
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(("#", "//")) or "=" not in line or ":" not in line.split("=", 1)[0]:
            continue
        key, value = line.split("=", 1)
        entries[key.split(":", 1)[0]] = value
    return entries


def next_patch(version: str) -> str:
    core = version.split("-", 1)[0].split("+", 1)[0]
    major, minor, patch = (int(part) for part in core.split("."))
    return f"{major}.{minor}.{patch + 1}"


def run(*command: str | Path, timeout: float = 1500) -> None:
    result = subprocess.run([str(part) for part in command], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    if result.returncode != 0:
        output = result.stdout.decode(errors="replace")[-4000:]
        raise HarnessError(f"{command[0]} failed ({result.returncode}):\n{output}")


def build_installer(build: Path, version: str) -> Path:
    run("cmake", "--build", build, "--target", "installer", "-j", str(os.cpu_count() or 2))
    installer = build / f"velmora-{version}-installer.run"
    assert installer.is_file(), f"the installer target made no {installer}"
    return installer


def programs_at(executable: Path) -> list[int]:
    """Processes running `executable` (a file, or a folder of files), other than zombies."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            running = Path(os.readlink(entry / "exe"))
        except OSError:
            continue
        if running == executable or executable in running.parents:
            found.append(int(entry.name))
    return found


def end_programs(executable: Path) -> None:
    for pid in programs_at(executable):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    while programs_at(executable) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid in programs_at(executable):
        os.kill(pid, signal.SIGKILL)


def command_line(pid: int) -> list[str]:
    raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    return [part.decode() for part in raw.split(b"\0")[:-1]]


@pytest.fixture(scope="module")
def updates_dir(workdir) -> Path:
    folder = workdir / "updates"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


@pytest.fixture(scope="module")
def demo_site_options(updates_dir) -> list[str]:
    return ["--updates", str(updates_dir)]


@pytest.fixture(scope="module")
def builds():
    """The installers of the build under test and of the newer build."""
    base = BINARY.parent
    if not (base / "CMakeCache.txt").is_file():
        pytest.fail(f"{BINARY} is not in a CMake build folder")
    cache = cache_entries(base)
    base_version = cache["VELMORA_VERSION"]
    new_version = next_patch(base_version)
    newer = base / f"e2e-update-{new_version}"
    options = [f"-D{name}={cache[name]}" for name in SHARED_CACHE_ENTRIES if name in cache]
    run("cmake", "-S", SOURCE_DIR, "-B", newer, f"-DVELMORA_VERSION={new_version}", *options)
    return {
        "base_version": base_version,
        "base_installer": build_installer(base, base_version),
        "new_version": new_version,
        "new_installer": build_installer(newer, new_version),
    }


def publish(updates_dir: Path, installer: Path, version: str) -> None:
    update_service.publish(str(updates_dir), str(installer), version, str(SIGNING_KEY),
                           notes="end-to-end update")


def test_release_signing_always_names_the_version(tmp_path):
    """A signature without the version in its trusted comment could be served under any later
    version number, so our signing refuses to make one."""
    sign = SOURCE_DIR / "packaging" / "linux" / "sign-release.sh"
    package = tmp_path / "velmora-2.0.2-installer.run"
    package.write_bytes(b"#!/bin/sh\nexit 0\n")
    signature = tmp_path / (package.name + ".minisig")
    for version in ("", "latest", "2.0.2\tversion:9.9.9", "v2.0.2"):
        result = subprocess.run(["bash", str(sign), str(package), version, str(SIGNING_KEY)],
                                stdin=subprocess.DEVNULL, capture_output=True)
        assert result.returncode != 0, version
        assert not signature.exists(), version

    updates = tmp_path / "updates"
    updates.mkdir()
    manifest = update_service.publish(str(updates), str(package), "2.0.2", str(SIGNING_KEY))
    signed = (updates / (package.name + ".minisig")).read_text()
    assert base64.b64decode(manifest["platforms"]["linux-x86_64"]["signature"]).decode() == signed
    trusted = signed.splitlines()[2]
    assert trusted.startswith("trusted comment: ")
    fields = trusted[len("trusted comment: "):].split("\t")
    assert [field for field in fields if field.startswith("version:")] == ["version:2.0.2"]
    run("minisign", "-V", "-p", SIGNING_KEY.with_suffix(".pub"), "-m", updates / package.name)


def checks(site) -> list[dict]:
    return [entry for entry in site.control("/test/update/log")
            if entry["path"] == "/api/public/desktop-update"]


def window_of(display, pid: int) -> XWindow | None:
    for wid in display.client_windows():
        window = XWindow(display, wid)
        try:
            if window.pid == pid:
                return window
        except subprocess.CalledProcessError:
            continue
    return None


def run_installer(installer: Path, env: dict[str, str], *args: str) -> None:
    result = subprocess.run([str(installer), *args], stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=120, env=env)
    assert result.returncode == 0, f"{installer.name} {' '.join(args)}: {result.stdout}{result.stderr}"


def files_under(folder: Path) -> set[Path]:
    return {path for path in folder.rglob("*") if not path.is_dir()}


def test_installs_for_the_user_updates_itself_rolls_back_and_uninstalls(
        builds, display, demo_site, updates_dir, tmp_path):
    home = tmp_path / "home"
    prefix = home / ".local"
    app = Velmora(prefix / "bin" / "velmora", display, demo_site, home)
    user_env = {**display.child_env(app.xdg_env()), "HOME": str(home)}
    data_home = Path(user_env["XDG_DATA_HOME"])

    # A first installation with no arguments goes into the user's own folders.
    before = files_under(home)
    run_installer(builds["base_installer"], user_env)
    installed = files_under(home) - before
    entry = (data_home / "applications" / f"{APP_ID}.desktop").read_text()
    exec_line = re.search(r"^Exec=(.*)$", entry, re.MULTILINE).group(1)
    executable = Path(shlex.split(exec_line)[0])
    assert executable == app.binary
    assert executable.resolve() == prefix / "lib" / "velmora" / builds["base_version"] / "velmora"
    for size in (32, 128, 256):
        assert (data_home / "icons" / "hicolor" / f"{size}x{size}" / "apps" / f"{APP_ID}.png").is_file()
    assert (data_home / "metainfo" / f"{APP_ID}.metainfo.xml").is_file()

    publish(updates_dir, builds["new_installer"], builds["new_version"])
    demo_site.control("/test/update/reset", {})

    # Started the way the menu starts it: the entry's Exec line, which takes no field codes.
    app.start(*shlex.split(exec_line)[1:], *ARGUMENTS)
    relaunched: list[int] = []
    try:
        # The first check finds the newer version; the flow downloads, verifies, starts the
        # installer and ends the program with status 0.
        status = app.wait_exit(timeout=180)
        assert status == 0, app.log()
        first = checks(demo_site)
        assert first and first[0]["query"]["current_version"] == [builds["base_version"]]
        downloads = [entry for entry in demo_site.control("/test/update/log")
                     if entry["path"].startswith("/updates/")]
        assert [entry["path"] for entry in downloads] == ["/updates/" + builds["new_installer"].name]

        # The installer relaunches the new program, whose first check names its own version.
        wait_until(lambda: any(entry["query"]["current_version"] == [builds["new_version"]]
                               for entry in checks(demo_site)),
                   60, f"a check from velmora {builds['new_version']}")
        new_folder = prefix / "lib" / "velmora" / builds["new_version"]
        relaunched = wait_until(lambda: programs_at(new_folder / "velmora"), 10, "the relaunched program")
        assert len(relaunched) == 1
        assert command_line(relaunched[0]) == [str(executable), *ARGUMENTS]
        # The link names the new version's folder; the old one is kept, and nothing half-made
        # is left beside them.
        assert executable.resolve() == new_folder / "velmora"
        assert (prefix / "lib" / "velmora" / builds["base_version"] / "velmora").is_file()
        assert not [path for path in home.rglob("*") if "velmora-new" in path.name
                    or path.name.startswith((".staging.", ".velmora.switch"))]

        # Its windows carry the menu entry's name and the program's icon at the sizes the
        # package installs, so the dock groups them under the entry.
        window = wait_until(lambda: window_of(display, relaunched[0]), 30, "the new program's window")
        assert f'"{APP_ID}", "{APP_ID}"' in window._xprop("WM_CLASS")
        assert re.search(rf"^StartupWMClass={re.escape(APP_ID)}$", entry, re.MULTILINE)
        icon_sizes = set(re.findall(r"Icon \((\d+) x \d+\)", window._xprop("_NET_WM_ICON")))
        assert {"32", "128"} <= icon_sizes
    finally:
        app.stop()
        end_programs(prefix)

    # Rolled back, the link names the kept version again, and that version starts: with no update
    # on offer, its first check names its own version.
    run_installer(builds["new_installer"], user_env, "--rollback")
    assert executable.resolve() == prefix / "lib" / "velmora" / builds["base_version"] / "velmora"
    (updates_dir / "latest.json").unlink()
    demo_site.control("/test/update/reset", {})
    app.start()
    try:
        wait_until(lambda: any(entry["query"]["current_version"] == [builds["base_version"]]
                               for entry in checks(demo_site)),
                   60, f"a check from the rolled-back velmora {builds['base_version']}")
        assert app.running
    finally:
        app.stop()
        end_programs(prefix)

    # Uninstalled, nothing is left of the program; the user's data stays.
    user_data = set().union(*(files_under(Path(user_env[name]) / APP_ID)
                              for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")))
    assert user_data, "the program wrote no user data to keep"
    run_installer(prefix / "lib" / "velmora" / "installer", user_env, "--uninstall")
    assert not prefix.exists()
    assert not installed & files_under(home)
    for folder in ("applications", "icons", "metainfo"):
        assert not (data_home / folder).exists()
    assert user_data <= files_under(home)
