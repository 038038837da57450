"""velmora end to end: a copy installed from the project's own installer finds a newer build
on the demo update service, downloads and verifies it, starts its installer and ends; the
installer replaces the files and starts the new version with the same arguments.

The newer build is the same source configured with VELMORA_VERSION raised by one patch level,
built once into a folder beside the program under test and kept for later runs.
"""

from __future__ import annotations

import base64
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import BINARY, SOURCE_DIR
from harness import HarnessError, Velmora, wait_until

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
    """Processes running `executable`, other than zombies."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if Path(os.readlink(entry / "exe")) == executable:
                found.append(int(entry.name))
        except OSError:
            continue
    return found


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


def test_updates_itself_and_comes_back_as_the_new_version_with_its_arguments(
        builds, display, demo_site, updates_dir, tmp_path):
    prefix = tmp_path / "prefix"
    run(builds["base_installer"], "--prefix", prefix, timeout=120)
    executable = prefix / "bin" / "velmora"
    assert executable.is_file()

    publish(updates_dir, builds["new_installer"], builds["new_version"])
    demo_site.control("/test/update/reset", {})

    app = Velmora(executable, display, demo_site, tmp_path / "home")
    app.start(*ARGUMENTS)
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
        relaunched = wait_until(lambda: programs_at(executable), 10, "the relaunched program")
        assert len(relaunched) == 1
        assert command_line(relaunched[0]) == [str(executable), *ARGUMENTS]
        # The installed files are the new build's: the old copy's are gone.
        assert executable.read_bytes() != b""
        assert not list(prefix.rglob("*.velmora-new.*"))
    finally:
        app.stop()
        for pid in relaunched or programs_at(executable):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        while programs_at(executable) and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in programs_at(executable):
            os.kill(pid, signal.SIGKILL)
