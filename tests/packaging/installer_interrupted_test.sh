#!/usr/bin/env bash
# The self-extracting installer's script, stopped at every step of an update: the installed
# program must start after each stop, as the old version or the new one, and a second run must
# finish the update with the old version kept for --rollback. Then --uninstall must remove what
# was installed and nothing else, and an update never touches a copy from a Debian package.
#
#   installer_interrupted_test.sh INSTALLER_SCRIPT
#
# The payloads are fake: a "program" that prints its version and refuses to run when it is not
# whole. The installer's file operations (cp, mv, ln, rm, mkdir) go through wrappers that count
# them and kill the installer's process group at a chosen one: before it runs, or, for cp, after
# it has written half of what it copies.
set -euo pipefail

stub=$(realpath "$1")
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

make_payload() { # version
    local payload=$work/payload-$1
    mkdir -p "$payload/files/bin" "$payload/files/share/applications" \
        "$payload/files/share/icons/hicolor/32x32/apps" "$payload/files/share/doc/velmora"
    cp "$stub" "$payload/install.sh"
    echo "$1" >"$payload/version"
    {
        echo '#!/bin/sh'
        echo '[ "$(tail -n 1 "$0")" = "# whole" ] || { echo "velmora: half a program"; exit 1; }'
        echo "echo 'velmora $1'"
        # Big enough that half a copy is a real difference.
        for _ in $(seq 2000); do echo "# padding padding padding padding padding padding"; done
        echo '# whole'
    } >"$payload/files/bin/velmora"
    chmod 0755 "$payload/files/bin/velmora"
    printf '[Desktop Entry]\nType=Application\nName=velmora\nExec=velmora\n' \
        >"$payload/files/share/applications/com.dunel.velmora.desktop"
    echo "icon $1" >"$payload/files/share/icons/hicolor/32x32/apps/com.dunel.velmora.png"
    echo "not for per-user installs" >"$payload/files/share/doc/velmora/copyright"
}

wrappers=$work/wrappers
mkdir -p "$wrappers"
for tool in cp mv ln rm mkdir; do
    cat >"$wrappers/$tool" <<'WRAPPER'
#!/bin/sh
real=$(PATH=/usr/bin:/bin command -v "$(basename "$0")")
count=$(($(cat "$KILL_COUNTER") + 1))
echo "$count" >"$KILL_COUNTER"
if [ "$count" = "$KILL_AT" ]; then
    if [ "$KILL_MODE" = half ] && [ "$(basename "$0")" = cp ]; then
        "$real" "$@"
        for last; do :; done
        find "$last" -type f | while read -r file; do
            truncate -s "$(($(stat -c %s "$file") / 2))" "$file"
        done
    fi
    # The installer runs in a process group of its own: this ends it, and this wrapper too.
    kill -KILL 0
    sleep 10
fi
exec "$real" "$@"
WRAPPER
    chmod 0755 "$wrappers/$tool"
done

make_payload 1.0.0
make_payload 1.0.1

home=$work/home
prefix=$home/.local

run_installer() { # version, arguments...
    local version=$1
    shift
    (cd "$work/payload-$version" && HOME=$home XDG_DATA_HOME='' sh ./install.sh "$@")
}

started_version() {
    "$prefix/bin/velmora" 2>&1 || true
}

fresh_installation() {
    rm -rf "$home"
    mkdir -p "$home/.local/share/applications" "$home/.local/bin"
    echo "the user's own" >"$home/.local/share/applications/other.desktop"
    echo "the user's own" >"$home/.local/bin/other"
    run_installer 1.0.0 >/dev/null
}

# An update stopped at operation number $2, in mode $1 (before, half). Prints "done" when the
# installer finished before reaching that operation.
stopped_update() {
    local mode=$1 at=$2 status=0
    echo 0 >"$work/counter"
    (cd "$work/payload-1.0.1" &&
        PATH="$wrappers:$PATH" KILL_COUNTER=$work/counter KILL_AT=$at KILL_MODE=$mode HOME=$home \
            VELMORA_UPDATE_EXECUTABLE=$prefix/lib/velmora/1.0.0/velmora \
            setsid -w sh ./install.sh --passive --update --args) >/dev/null 2>&1 || status=$?
    if [ "$status" = 0 ]; then
        echo done
    elif [ "$status" != 137 ]; then
        echo "failed with status $status"
    fi
}

for mode in before half; do
    at=1
    while :; do
        fresh_installation
        outcome=$(stopped_update "$mode" "$at")
        [ "$outcome" = done ] && break
        [ -z "$outcome" ] || fail "update stopped at operation $at ($mode): installer $outcome"
        case "$(started_version)" in
        "velmora 1.0.0" | "velmora 1.0.1") ;;
        *) fail "update stopped at operation $at ($mode): the program says '$(started_version)'" ;;
        esac
        # The next run finishes the job.
        VELMORA_UPDATE_EXECUTABLE=$prefix/lib/velmora/1.0.0/velmora run_installer 1.0.1 --update --args ||
            fail "update after a stop at operation $at ($mode) failed"
        [ "$(started_version)" = "velmora 1.0.1" ] ||
            fail "update after a stop at operation $at ($mode): the program says '$(started_version)'"
        folders=$(cd "$prefix/lib/velmora" && find . -mindepth 1 -maxdepth 1 | grep -cv '^\./[a-z]' || true)
        [ "$folders" = 2 ] ||
            fail "update after a stop at operation $at ($mode) left $folders version folders: $(ls -a "$prefix/lib/velmora" | tr "\n" " ")"
        litter=$(find "$home" -name '*velmora-new*' -o -name '.staging.*' -o -name '.velmora.switch')
        [ -z "$litter" ] || fail "update after a stop at operation $at ($mode) left $litter"
        HOME=$home "$prefix/lib/velmora/installer" --rollback
        [ "$(started_version)" = "velmora 1.0.0" ] ||
            fail "rollback after a stop at operation $at ($mode): the program says '$(started_version)'"
        at=$((at + 1))
        [ "$at" -lt 200 ] || { fail "the installer never finished"; break; }
    done
    [ "$at" -gt 10 ] || fail "the update ran only $at file operations: the wrappers are not in use"
    echo "update stopped at each of $((at - 1)) operations ($mode): the program always started"
done

# Rollback, stopped at each of its steps, leaves one of the two versions; finished, the older.
stopped_rollback() {
    local status=0
    echo 0 >"$work/counter"
    (cd "$work/payload-1.0.1" &&
        PATH="$wrappers:$PATH" KILL_COUNTER=$work/counter KILL_AT=$1 KILL_MODE=before HOME=$home \
            setsid -w sh ./install.sh --rollback) >/dev/null 2>&1 || status=$?
    echo "$status"
}
for at in 1 2 3 4 5; do
    fresh_installation
    VELMORA_UPDATE_EXECUTABLE=$prefix/lib/velmora/1.0.0/velmora run_installer 1.0.1 --update --args
    status=$(stopped_rollback "$at")
    case "$status:$(started_version)" in
    "0:velmora 1.0.0" | "137:velmora 1.0.0" | "137:velmora 1.0.1") ;;
    *) fail "rollback stopped at operation $at: status $status, the program says '$(started_version)'" ;;
    esac
done
fresh_installation
VELMORA_UPDATE_EXECUTABLE=$prefix/lib/velmora/1.0.0/velmora run_installer 1.0.1 --update --args
HOME=$home "$prefix/lib/velmora/installer" --rollback
[ "$(started_version)" = "velmora 1.0.0" ] || fail "rollback: the program says '$(started_version)'"
HOME=$home "$prefix/lib/velmora/installer" --rollback
[ "$(started_version)" = "velmora 1.0.1" ] || fail "second rollback: the program says '$(started_version)'"

# Uninstalling leaves the user's own files and data, and the folders that were there before.
mkdir -p "$home/.config/com.dunel.velmora"
echo '{}' >"$home/.config/com.dunel.velmora/.window-state.json"
grep -q "^Exec=$prefix/bin/velmora\$" "$home/.local/share/applications/com.dunel.velmora.desktop" ||
    fail "the menu entry does not name the installed program"
[ ! -e "$home/.local/share/doc" ] || fail "a per-user install put documents into the data home"
HOME=$home "$prefix/lib/velmora/installer" --uninstall >/dev/null
left=$(cd "$home" && find . | sort | tr '\n' ' ')
expected=". ./.config ./.config/com.dunel.velmora ./.config/com.dunel.velmora/.window-state.json ./.local ./.local/bin ./.local/bin/other ./.local/share ./.local/share/applications ./.local/share/applications/other.desktop "
[ "$left" = "$expected" ] || fail "uninstall left $left"
fresh_installation
HOME=$home "$prefix/lib/velmora/installer" --uninstall --purge >/dev/null
[ ! -e "$home/.config/com.dunel.velmora" ] || fail "--purge kept the user's data"

# Relative --prefix names a folder relative to where the installer was started.
(cd "$work" && USER_PWD=$work run_installer 1.0.1 --prefix "relative prefix") >/dev/null
[ "$("$work/relative prefix/bin/velmora")" = "velmora 1.0.1" ] || fail "--prefix with a relative folder"
grep -q '^Exec="'"$work"'/relative prefix/bin/velmora"$' "$work/relative prefix/share/applications/com.dunel.velmora.desktop" ||
    fail "a menu entry path with a space is not quoted"

# A program from a Debian package is never replaced by its own updater, not even as root. A
# stand-in dpkg-query claims a copy under a folder of ours, so a fault cannot harm the real /usr.
system=$work/system
mkdir -p "$system/usr/bin" "$work/dpkg"
echo "packaged" >"$system/usr/bin/velmora"
printf '#!/bin/sh\n[ "$1" = -S ] && [ "$2" = "%s" ] && echo "velmora: $2"\n' "$system/usr/bin/velmora" \
    >"$work/dpkg/dpkg-query"
chmod 0755 "$work/dpkg/dpkg-query"
if PATH="$work/dpkg:$PATH" VELMORA_UPDATE_EXECUTABLE=$system/usr/bin/velmora \
    run_installer 1.0.1 --update --args 2>/dev/null; then
    fail "the installer updated a program that belongs to a Debian package"
fi
[ ! -e "$system/usr/lib" ] && [ "$(cat "$system/usr/bin/velmora")" = packaged ] ||
    fail "the installer changed a program that belongs to a Debian package"

if [ "$failures" -gt 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "all passed"
