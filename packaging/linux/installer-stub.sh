#!/bin/sh
# The self-extracting installer's entry point, run from the unpacked archive.
#
#   velmora-<version>-installer.run --prefix DIR
#       installs this build into DIR (a first installation)
#   velmora-<version>-installer.run [--quiet|--passive] --update [--relaunch] --args ARG...
#       what the running program starts to update itself: installs into the prefix the
#       running program lives in (it names its executable in VELMORA_UPDATE_EXECUTABLE),
#       waits for that program to end, and with --relaunch starts the new one with ARG...
#
# There is no user interface, so --quiet and --passive behave alike. The program has detached
# this script's standard streams: failures are told through the exit status only.
set -eu

prefix=""
relaunch=0
while [ $# -gt 0 ]; do
    case "$1" in
    --quiet | --passive | --update) shift ;;
    --relaunch) relaunch=1; shift ;;
    --prefix)
        [ $# -ge 2 ] || { echo "velmora installer: --prefix needs a folder" >&2; exit 2; }
        prefix=$2
        shift 2
        ;;
    --args) shift; break ;;
    *) echo "velmora installer: unknown option $1" >&2; exit 2 ;;
    esac
done

if [ -z "$prefix" ]; then
    executable=${VELMORA_UPDATE_EXECUTABLE:-}
    if [ -z "$executable" ]; then
        echo "velmora installer: give --prefix, or let velmora start this installer" >&2
        exit 2
    fi
    # An installed program lives in PREFIX/bin; a program run from a build folder does not,
    # and writing next to it would scatter files over the source tree.
    bindir=$(dirname -- "$executable")
    if [ "$(basename -- "$bindir")" != bin ]; then
        echo "velmora installer: $executable is not an installed program" >&2
        exit 2
    fi
    prefix=$(dirname -- "$bindir")
fi

# The old program ends right after starting us; replacing its files meanwhile is safe (each is
# renamed over, never rewritten in place), but a relaunch must wait, or the new program would
# hand its arguments to the old one as a second copy.
pid=${VELMORA_UPDATE_PID:-}
alive() {
    [ -r "/proc/$1/stat" ] || return 1
    # A process that has ended but is not yet reaped by its parent is a zombie: it is gone.
    state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ]
}

mkdir -p -- "$prefix"
cd files
find . -type d | while IFS= read -r folder; do
    mkdir -p -- "$prefix/${folder#./}"
done
find . ! -type d | while IFS= read -r file; do
    target="$prefix/${file#./}"
    staged="$target.velmora-new.$$"
    cp -P --preserve=mode -- "$file" "$staged"
    mv -f -- "$staged" "$target"
done
cd ..

if [ "$relaunch" = 1 ]; then
    if [ -n "$pid" ]; then
        waited=0
        while alive "$pid" && [ "$waited" -lt 300 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
    fi
    unset VELMORA_UPDATE_EXECUTABLE VELMORA_UPDATE_PID
    cd /
    "$prefix/bin/velmora" "$@" </dev/null >/dev/null 2>&1 &
fi
exit 0
