#!/usr/bin/env bash
# Builds the library and malvik-host, then runs the PLC for ten seconds (or
# until Ctrl-C) with the live view, recording every variable to a VCD file
# whose path it prints. Extra arguments go to malvik-host, for example
#   scripts/run.sh --force IN_1=TRUE --duration 30
# Run as root on a fresh Debian 12 machine it installs the build packages.
set -euo pipefail

# No cd: relative paths in the user's arguments stay relative to where the
# script was started.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$ROOT/build/run
VCD=$ROOT/build/malvik-run.vcd
PACKAGES="cmake ninja-build g++ libcli11-dev nlohmann-json3-dev libpython3-dev python3 libmodbus-dev"

missing=()
if command -v dpkg-query >/dev/null 2>&1; then
    for p in $PACKAGES; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || missing+=("$p")
    done
fi
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q || true
        apt-get install -y -q "${missing[@]}"
    else
        echo "Missing packages (run as root to install them): ${missing[*]}" >&2
    fi
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMALVIK_BUILD_HOST=ON -DMALVIK_BUILD_TESTS=OFF
fi
cmake --build "$BUILD" --target malvik malvik-host -j "$(nproc 2>/dev/null || echo 2)"

# The user's own --duration or --vcd wins over these defaults (the host
# takes the last value of an option); report the VCD file it really wrote.
prev=""
for arg in "$@"; do
    case "$arg" in
        --vcd=*) VCD=${arg#--vcd=} ;;
        *) if [ "$prev" = --vcd ]; then VCD=$arg; fi ;;
    esac
    prev=$arg
done

# The host stops cleanly on Ctrl-C and exits 0, so this script goes on.
# Only a VCD file written by this run is reported (not after --help, vars).
case "$VCD" in /*) ;; *) VCD=$PWD/$VCD ;; esac
started=$(mktemp)
trap 'rm -f "$started"' EXIT
status=0
"$BUILD/malvik-host" --duration 10 --vcd "$ROOT/build/malvik-run.vcd" "$@" || status=$?
if [ $status -eq 0 ] && [ "$VCD" -nt "$started" ]; then
    echo
    echo "VCD file: $VCD"
    echo "(open it with: gtkwave $VCD)"
fi
exit $status
