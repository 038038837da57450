#!/bin/sh
# The self-extracting installer's entry point, run from the unpacked archive.
#
#   velmora-<version>-installer.run [--prefix DIR]
#       installs for the current user, without root: the program into ~/.local (or DIR), its
#       menu entry, icons and software-centre metadata into $XDG_DATA_HOME (or DIR/share)
#   velmora-<version>-installer.run --uninstall [--purge] [--prefix DIR]
#       removes what the installer put there; the user's data (window placement, the web
#       view's profile and cache) stays unless --purge is given
#   velmora-<version>-installer.run --rollback [--prefix DIR]
#       goes back to the version that was installed before the current one
#   PREFIX/lib/velmora/installer --uninstall [--purge] | --rollback
#       the same without the archive: the installer keeps a copy of this script there
#   velmora-<version>-installer.run [--quiet|--passive] --update [--relaunch] --args ARG...
#       what the running program starts to update itself: installs into the prefix the
#       running program lives in (it names its executable in VELMORA_UPDATE_EXECUTABLE),
#       waits for that program to end, and with --relaunch starts the new one with ARG...
#
# Each version lives in a folder of its own, PREFIX/lib/velmora/<version>, and PREFIX/bin/velmora
# is a symbolic link to the current one, switched by a single rename. Whenever this script is
# stopped, the link names a complete folder, so the program always starts, old or new. One
# earlier version is kept for --rollback. PREFIX/lib/velmora/installed lists every file and
# folder made outside the version folders, which is what --uninstall removes.
#
# When started by the program, this script's standard streams are detached: failures are told
# through the exit status only. From a terminal it says what it does, one line per step.
set -eu
# The archive unpacks under a private umask; what is installed is for everyone to read and run.
umask 022

app_id=com.dunel.velmora
# The folders the desktop reads; the payload's share/doc and share/man belong to system packages.
shared_folders="applications icons metainfo"

mode=install
prefix=""
# The copy kept in PREFIX/lib/velmora manages the installation it lives in.
case "$0" in
*/lib/velmora/installer) prefix=$(dirname -- "$(dirname -- "$(dirname -- "$0")")") ;;
esac
purge=0
relaunch=0
while [ $# -gt 0 ]; do
    case "$1" in
    --quiet | --passive) shift ;;
    --update) mode=update; shift ;;
    --relaunch) relaunch=1; shift ;;
    --uninstall) mode=uninstall; shift ;;
    --rollback) mode=rollback; shift ;;
    --purge) purge=1; shift ;;
    --prefix)
        [ $# -ge 2 ] || { echo "velmora installer: --prefix needs a folder" >&2; exit 2; }
        prefix=$2
        shift 2
        ;;
    --args) shift; break ;;
    *) echo "velmora installer: unknown option $1" >&2; exit 2 ;;
    esac
done
if [ "$purge" = 1 ] && [ "$mode" != uninstall ]; then
    echo "velmora installer: --purge goes with --uninstall" >&2
    exit 2
fi

say() {
    if [ -t 1 ]; then echo "$*"; fi
}
fail() {
    echo "velmora installer: $*" >&2
    exit 1
}

# The missing folders on the way to a folder, outermost first, one a line.
missing_folders() {
    missing=""
    path=$1
    while [ ! -d "$path" ]; do
        missing="$path
$missing"
        path=$(dirname -- "$path")
    done
    printf '%s' "$missing"
}

# --- where ------------------------------------------------------------------------------------

if [ "$mode" = update ]; then
    executable=${VELMORA_UPDATE_EXECUTABLE:-}
    [ -n "$executable" ] || fail "--update is for velmora itself; give --prefix to install"
    # The running program names its real path: PREFIX/lib/velmora/<version>/velmora, or
    # PREFIX/bin/velmora for a copy installed before versions had folders. A program run from a
    # build folder is neither, and writing next to it would scatter files over the source tree.
    folder=$(dirname -- "$executable")
    case "$folder" in
    */lib/velmora/*) prefix=$(dirname -- "$(dirname -- "$(dirname -- "$folder")")") ;;
    */bin) prefix=$(dirname -- "$folder") ;;
    *) fail "$executable is not an installed program" ;;
    esac
    # A copy from the Debian package is the package manager's to replace, even for root.
    if command -v dpkg-query >/dev/null 2>&1 && dpkg-query -S "$executable" >/dev/null 2>&1; then
        fail "$executable belongs to a Debian package: update it with the package manager"
    fi
fi
per_user=0
if [ -z "$prefix" ]; then
    [ -n "${HOME:-}" ] || fail "HOME is not set; give --prefix"
    prefix=$HOME/.local
    per_user=1
fi
# The archive runs this script in the folder it unpacked to, and says where it was started.
case "$prefix" in
/*) ;;
*) prefix=${USER_PWD:-$PWD}/$prefix ;;
esac
made=""
if [ "$mode" = install ]; then
    made=$(missing_folders "$prefix")
    mkdir -p -- "$prefix"
fi
[ -d "$prefix" ] || fail "no velmora installed in $prefix"
prefix=$(cd -- "$prefix" && pwd -P)
state=$prefix/lib/velmora
list=$state/installed
link=$prefix/bin/velmora

if [ -f "$state/data-home" ]; then
    data_home=$(cat -- "$state/data-home")
elif [ "$per_user" = 1 ]; then
    # The XDG base directory rules ignore a relative XDG_DATA_HOME.
    case "${XDG_DATA_HOME:-}" in
    /*) data_home=$XDG_DATA_HOME ;;
    *) data_home=$HOME/.local/share ;;
    esac
else
    data_home=$prefix/share
fi

# --- helpers ----------------------------------------------------------------------------------

# Records a path in the list before it is made, so a list left by a stopped run names everything
# that run may have made; entries that never came to be are skipped on removal.
record() {
    printf '%s %s\n' "$1" "$2" >>"$list"
}

# Makes a folder and its missing parents, recording each one this run creates.
make_folder() {
    missing_folders "$1" | while IFS= read -r path; do
        [ -n "$path" ] || continue
        record d "$path"
        mkdir -- "$path" 2>/dev/null || [ -d "$path" ]
    done
}

# Puts a file in place by renaming a full copy over it: readers see the old or the new file. The
# copy's name is fixed, so a run that was stopped leaves at most one, which the next run reuses.
# With a third argument, the file is a desktop entry whose Exec names the program by that text.
place_file() {
    temporary=$(dirname -- "$2")/.$(basename -- "$2").velmora-new
    record f "$2"
    record f "$temporary"
    if [ $# -ge 3 ]; then
        ENTRY=$3 awk '/^Exec=velmora( |$)/ { $0 = "Exec=" ENVIRON["ENTRY"] substr($0, 13) } 1' \
            "$1" >"$temporary"
    else
        cp -- "$1" "$temporary"
    fi
    chmod 0644 -- "$temporary"
    mv -f -- "$temporary" "$2"
}

# The version folder bin/velmora points at, or nothing.
current_folder() {
    target=$(readlink -- "$link" 2>/dev/null) || return 0
    case "$target" in
    ../lib/velmora/*/velmora) basename -- "$(dirname -- "$target")" ;;
    esac
}

# The version folder kept for --rollback: the one named in lib/velmora/previous, or else (after
# an interrupted run left that name stale) the newest other complete folder.
previous_folder() {
    current=$(current_folder)
    kept=$(cat -- "$state/previous" 2>/dev/null || true)
    if [ -n "$kept" ] && [ "$kept" != "$current" ] && [ -x "$state/$kept/velmora" ]; then
        echo "$kept"
        return 0
    fi
    for candidate in $(cd -- "$state" && ls -1t); do
        if [ "$candidate" != "$current" ] && [ -x "$state/$candidate/velmora" ]; then
            echo "$candidate"
            return 0
        fi
    done
}

# Points bin/velmora at a version folder with one rename, so no moment is without a program.
switch_to() {
    temporary=$prefix/bin/.velmora.switch
    [ "$mode" = rollback ] || record f "$temporary"
    rm -f -- "$temporary"
    ln -s "../lib/velmora/$1/velmora" "$temporary"
    mv -f -T -- "$temporary" "$link"
}

write_state_file() {
    printf '%s\n' "$2" >"$state/$1.new.$$"
    mv -f -- "$state/$1.new.$$" "$state/$1"
}

# Menus and icon themes read caches of these folders; refreshing them shows the change at once.
# A cache this installer created is listed, so --uninstall takes it away again.
refresh_desktop() {
    applications=$data_home/applications
    icons=$data_home/icons/hicolor
    if command -v update-desktop-database >/dev/null 2>&1 && [ -d "$applications" ]; then
        if [ -e "$applications/mimeinfo.cache" ] || [ "$mode" != uninstall ]; then
            [ -e "$applications/mimeinfo.cache" ] || record f "$applications/mimeinfo.cache"
            update-desktop-database -q "$applications" 2>/dev/null || true
            say "Refreshed the menu entries in $applications"
        fi
    fi
    if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -d "$icons" ]; then
        if [ -e "$icons/icon-theme.cache" ] || [ "$mode" != uninstall ]; then
            [ -e "$icons/icon-theme.cache" ] || record f "$icons/icon-theme.cache"
            gtk-update-icon-cache -q -t -f "$icons" 2>/dev/null || true
            say "Refreshed the icon cache in $icons"
        fi
    fi
}

# Quotes a path for a desktop entry's Exec key: reserved characters need double quotes, inside
# which four characters take a backslash, and the key's own escaping doubles every backslash.
exec_quoted() {
    case "$1" in
    *[!A-Za-z0-9/._+-]*)
        printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"`$]/\\&/g; s/\\/\\\\/g; s/%/%%/g')"
        ;;
    *) printf '%s' "$1" ;;
    esac
}

# --- rollback ---------------------------------------------------------------------------------

if [ "$mode" = rollback ]; then
    current=$(current_folder)
    [ -n "$current" ] || fail "no velmora installed in $prefix"
    previous=$(previous_folder)
    [ -n "$previous" ] || fail "no earlier version of velmora is kept in $state"
    switch_to "$previous"
    write_state_file previous "$current"
    say "Switched $link back to version $previous (kept $current)"
    exit 0
fi

# --- uninstall --------------------------------------------------------------------------------

if [ "$mode" = uninstall ]; then
    [ -f "$list" ] || fail "no velmora installed by this installer in $prefix"
    entries=$(sort -u -- "$list")
    # Files first, then folders deepest first, each only while empty: a folder the user has put
    # something into stays.
    printf '%s\n' "$entries" | while IFS=' ' read -r kind path; do
        if [ "$kind" = f ] && { [ -f "$path" ] || [ -L "$path" ]; }; then
            rm -f -- "$path"
            say "Removed $path"
        fi
    done
    rm -rf -- "$state"
    say "Removed $state"
    printf '%s\n' "$entries" | awk '$1 == "d" { sub(/^d /, ""); print length($0) " " $0 }' |
        sort -rn | cut -d' ' -f2- | while IFS= read -r path; do
        rmdir -- "$path" 2>/dev/null || true
    done
    refresh_desktop
    if [ "$purge" = 1 ]; then
        for base in "${XDG_CONFIG_HOME:-$HOME/.config}" "${XDG_DATA_HOME:-$HOME/.local/share}" \
            "${XDG_CACHE_HOME:-$HOME/.cache}"; do
            if [ -e "$base/$app_id" ]; then
                rm -rf -- "${base:?}/$app_id"
                say "Removed your data in $base/$app_id"
            fi
        done
    else
        say "Kept your data (window placement, profile); --purge removes it"
    fi
    exit 0
fi

# --- install and update -----------------------------------------------------------------------

[ -f version ] && [ -d files/bin ] || fail "this archive holds no velmora to install"
version=$(cat version)

# The old program ends right after starting us; the new files go into a folder of their own
# meanwhile, but a relaunch must wait, or the new program would hand its arguments to the old
# one as a second copy.
pid=${VELMORA_UPDATE_PID:-}
alive() {
    [ -r "/proc/$1/stat" ] || return 1
    # A process that has ended but is not yet reaped by its parent is a zombie: it is gone.
    state_letter=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state_letter" ] && [ "$state_letter" != Z ]
}

# The list lives in the folder it is the first to record.
made="$made
$(missing_folders "$state")"
mkdir -p -- "$state"
: >>"$list"
printf '%s\n' "$made" | while IFS= read -r path; do
    [ -z "$path" ] || record d "$path"
done
write_state_file data-home "$data_home"
make_folder "$prefix/bin"

current=$(current_folder)
folder=$version
# The running version's folder cannot be replaced in place; a reinstall takes a second name.
[ "$folder" != "$current" ] || folder="$version~2"

# Staging folders of runs that were stopped are of no use to anyone.
for stale in "$state"/.staging.*; do
    [ -d "$stale" ] || continue
    alive "${stale##*.}" || rm -rf -- "$stale"
done

staging=$state/.staging.$$
rm -rf -- "$staging"
mkdir -- "$staging"
cp -R -- files/bin/. "$staging/"
# The module WebKit loads into the program's web processes; the program looks beside itself.
if [ -d files/lib/velmora/web-extensions ]; then
    cp -R -- files/lib/velmora/web-extensions "$staging/"
fi
chmod -R u+rwX,go+rX,go-w -- "$staging"
sync -- "$staging"/* 2>/dev/null || true
rm -rf -- "${state:?}/$folder"
mv -T -- "$staging" "$state/$folder"
say "Installed velmora $version in $state/$folder"

for shared in $shared_folders; do
    [ -d "files/share/$shared" ] || continue
    (cd "files/share/$shared" && find . ! -type d) | while IFS= read -r file; do
        relative=${file#./}
        target=$data_home/$shared/$relative
        make_folder "$(dirname -- "$target")"
        if [ "$shared/$relative" = "applications/$app_id.desktop" ]; then
            # Menus do not search ~/.local/bin, so the entry names the program by its path.
            place_file "files/share/$shared/$relative" "$target" "$(exec_quoted "$link")"
        else
            place_file "files/share/$shared/$relative" "$target"
        fi
    done
    say "Installed the desktop's $shared files in $data_home/$shared"
done

record f "$link"
# Installing the current version again repairs it; the version kept for --rollback stays.
[ -z "$current" ] || [ "${current%~2}" = "$version" ] || write_state_file previous "$current"
switch_to "$folder"
say "Switched $link to version $version"

keep=$(previous_folder)
for old in "$state"/*/; do
    [ -d "$old" ] || continue
    old=$(basename -- "$old")
    [ "$old" = "$folder" ] || [ "$old" = "$keep" ] || rm -rf -- "${state:?}/$old"
done
[ -z "$keep" ] || say "Kept version $keep for --rollback"

cp -- "$0" "$state/installer.new.$$"
chmod 0755 "$state/installer.new.$$"
mv -f -- "$state/installer.new.$$" "$state/installer"
refresh_desktop
say "Done: start velmora from the menu, or run $link"

if [ "$mode" = update ] && [ "$relaunch" = 1 ]; then
    if [ -n "$pid" ]; then
        waited=0
        while alive "$pid" && [ "$waited" -lt 300 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
    fi
    unset VELMORA_UPDATE_EXECUTABLE VELMORA_UPDATE_PID
    cd /
    "$link" "$@" </dev/null >/dev/null 2>&1 &
fi
exit 0
