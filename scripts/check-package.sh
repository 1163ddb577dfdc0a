#!/usr/bin/env bash
# Makes and checks the release packages of a configured, built build tree.
#   scripts/check-package.sh deb BUILD_DIR
#     cpack -G DEB; checks the contents (dpkg-deb -c) and the dependencies
#     found by dpkg-shlibdeps; as root, installs the package (dpkg -i), runs
#     the installed malvik-host and the tiny consumer hosts against the
#     installed files, then removes the package again. Not root: the
#     install steps are skipped with a message.
#   scripts/check-package.sh zip BUILD_DIR   (a Windows build)
#     cpack -G ZIP; checks the contents; runs the zipped malvik-host under
#     Wine when the build has an emulator.
# Ends with one line "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MODE=${1:-}
BUILD=$(cd "${2:-}" 2>/dev/null && pwd) || { echo "usage: $0 deb|zip BUILD_DIR" >&2; exit 2; }
PASSED=0
FAILED=0

pass() { echo "ok: $*"; PASSED=$((PASSED + 1)); }
fail() { echo "FAILED: $*"; FAILED=$((FAILED + 1)); }
finish() { echo "$PASSED passed, $FAILED failed"; [ "$FAILED" -eq 0 ]; exit; }

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt" | head -n 1; }
VERSION=$(cache_value CMAKE_PROJECT_VERSION)
[ -n "$VERSION" ] || { fail "no project version in $BUILD/CMakeCache.txt"; finish; }

# The packages are made with `cpack -B` into a directory of their own, which
# shows that cpack writes where it is told (packages/ when not told).
PACKAGES=$BUILD/packages-check
make_package() {  # generator: the package into $PACKAGES
    rm -rf "$BUILD/packages" "$PACKAGES"
    if (cd "$BUILD" && cpack -G "$1" -B "$PACKAGES" >"$BUILD/cpack-$1.log" 2>&1); then
        pass "cpack -G $1 -B $PACKAGES"
    else
        cat "$BUILD/cpack-$1.log"
        fail "cpack -G $1"
        finish
    fi
    if [ -e "$BUILD/packages" ]; then fail "cpack -B: files written to $BUILD/packages too"; else pass "cpack -B honoured"; fi
}

# Every expected path must be in the listing; files of the build tree that
# are no part of a release (tests, GoogleTest) must not.
check_listing() {  # listing-file expected-path...
    local listing=$1 p missing=0
    shift
    for p in "$@"; do
        grep -qE "(^|[ /])${p//./\\.}( ->|$)" "$listing" || { echo "  missing: $p"; missing=1; }
    done
    [ "$missing" -eq 0 ] && pass "package holds the library, header, variable list, CMake package, pkg-config file and host" \
        || fail "package contents"
    if grep -qiE 'gtest|gmock|_tests|tiny_host' "$listing"; then
        fail "package holds test files: $(grep -iE 'gtest|gmock|_tests|tiny_host' "$listing" | head -n 3)"
    else
        pass "package holds no test files"
    fi
}

# ---- Debian package -----------------------------------------------------------

soversion() {  # 0.MINOR while the major version is 0, else MAJOR
    local major=${VERSION%%.*} rest=${VERSION#*.}
    if [ "$major" = 0 ]; then echo "0.${rest%%.*}"; else echo "$major"; fi
}

check_deb() {
    local arch deb listing depends
    arch=$(dpkg --print-architecture)
    make_package DEB
    deb="$PACKAGES/malvik_${VERSION}_${arch}.deb"
    [ -f "$deb" ] && pass "made $(basename "$deb")" || { fail "no $deb"; finish; }

    listing="$PACKAGES/contents.txt"
    dpkg-deb -c "$deb" | tee "$listing"
    check_listing "$listing" \
        ./usr/lib/libmalvik.so.$VERSION "./usr/lib/libmalvik.so.$(soversion)" ./usr/lib/libmalvik.so \
        ./usr/lib/malvik-vars.txt ./usr/include/malvik.h ./usr/include/malvik_version.h \
        ./usr/lib/cmake/malvik/malvikConfig.cmake ./usr/lib/cmake/malvik/malvikConfigVersion.cmake \
        ./usr/lib/cmake/malvik/malvikTargets.cmake ./usr/lib/pkgconfig/malvik.pc ./usr/bin/malvik-host \
        ./usr/bin/malvik-sim ./usr/include/malvik_sim.h \
        ./usr/share/doc/malvik/copyright ./usr/share/doc/malvik/CHANGELOG.md \
        ./usr/lib/systemd/system/malvik-host.service ./usr/share/man/man1/malvik-host.1.gz \
        ./usr/share/man/man1/malvik-stc.1.gz ./usr/share/man/man1/malvik-sim.1.gz \
        ./usr/lib/malvik/runtime-sdk/malvik-runtime.txt ./usr/lib/malvik/runtime-sdk/lib/libmalvik-runtime.a \
        ./usr/lib/malvik/runtime-sdk/lib/libmalvik-runtime-sim.a ./usr/lib/malvik/runtime-sdk/include/malvik.h \
        ./usr/lib/malvik/runtime-sdk/include/iec.h ./usr/lib/malvik/runtime-sdk/include/stdlib/std_fbs.def

    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    if grep -q 'libc6' <<<"$depends" && grep -q 'libstdc++6' <<<"$depends"; then
        pass "dependencies found by dpkg-shlibdeps"
    else
        fail "dependencies: '$depends'"
    fi
    if grep -qE '(^|, )g\+\+($|,| )' <<<"$depends"; then
        pass "depends on g++, the compiler malvik-stc calls"
    else
        fail "no dependency on g++: '$depends'"
    fi

    # Debian's own package check: no errors.
    if command -v lintian >/dev/null 2>&1; then
        if lintian --fail-on error "$deb" | tee "$PACKAGES/lintian.txt"; then
            pass "lintian: no errors ($(grep -c '^W:' "$PACKAGES/lintian.txt") warnings)"
        else
            fail "lintian reports errors"
        fi
    else
        echo "SKIPPED lintian: not installed (apt-get install lintian)"
    fi
    # The service unit's hardening, scored by systemd itself: below 3.
    if command -v systemd-analyze >/dev/null 2>&1; then
        local unpacked score
        unpacked=$(mktemp -d)
        dpkg-deb -x "$deb" "$unpacked"
        score=$(systemd-analyze security --offline=true --no-pager \
            "$unpacked/usr/lib/systemd/system/malvik-host.service" 2>&1 |
            sed -nE 's/.*Overall exposure level for [^:]*: ([0-9.]+).*/\1/p')
        rm -rf "$unpacked"
        if [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s < 3) }'; then
            pass "service unit exposure $score (below 3)"
        else
            fail "service unit exposure '${score:-unknown}' (want below 3)"
        fi
    else
        echo "SKIPPED the service unit's exposure: no systemd-analyze"
    fi

    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIPPED installing the package: not root (run as root to install, run and remove it)"
        finish
    fi
    # Other checkouts on this machine may run the same steps: one at a time.
    exec 9>/tmp/malvik-package-check.lock
    flock 9
    if dpkg-query -W -f='${db:Status-Status}' malvik 2>/dev/null | grep -q installed; then
        echo "SKIPPED installing the package: a malvik package is already installed here and stays as it is"
        finish
    fi
    local state
    state=$(mktemp -d)
    trap 'dpkg -P malvik >/dev/null 2>&1; rm -rf "$state"' EXIT
    if dpkg_retry -i "$deb"; then
        pass "dpkg -i $(basename "$deb")"
    else
        fail "dpkg -i"
        finish
    fi
    if [ "$(/usr/bin/malvik-host --version)" = "malvik-host $VERSION" ]; then
        pass "installed malvik-host --version is $VERSION"
    else
        fail "installed malvik-host --version: $(/usr/bin/malvik-host --version 2>&1)"
    fi
    # installed_package.cmake also runs the installed host for 2 s.
    if cmake -DPREFIX=/usr -DBUILD_DIR="$BUILD" -DWORK_DIR="$state/consumers" \
        -DCONSUMER_DIR="$ROOT/tests/host/consumer" -DC_COMPILER="$(command -v cc || command -v gcc)" \
        -DGENERATOR="$(command -v ninja >/dev/null && echo Ninja || echo 'Unix Makefiles')" -P "$ROOT/tests/host/installed_package.cmake"; then
        pass "installed malvik-host ran; consumer hosts built with find_package and pkg-config against it"
    else
        fail "installed malvik-host or consumer hosts against the installed package"
    fi
    # The installed runtime SDK builds the built-in application with
    # libmalvik.so's exports; the installed malvik-stc builds the conveyor
    # example (copied alone) and the installed malvik-host runs it.
    if cmake -DPREFIX=/usr -DWORK_DIR="$state/sdk" -DCXX="$(command -v g++)" -DNM="$(command -v nm)" \
        -DAPP_DIR="$ROOT/src/app" -DREFERENCE="/usr/lib/libmalvik.so.$VERSION" \
        -DEXAMPLE="$ROOT/examples/conveyor.st" -P "$ROOT/tests/sdk/installed_sdk.cmake"; then
        pass "installed runtime SDK builds a program; installed malvik-stc builds conveyor.st, malvik-host runs it"
    else
        fail "building against the installed runtime SDK"
    fi
    # The installed malvik-stc builds the conveyor for the simulation
    # runtime and the installed malvik-sim runs a scenario against it in
    # virtual time (an hour of cycles), without the source tree's build.
    local sim_dir="$state/sim"
    mkdir -p "$sim_dir"
    cp "$ROOT/examples/conveyor.st" "$sim_dir/"
    printf '%s\n' "at T#100ms set START_PB = TRUE" "at T#200ms set START_PB = FALSE" \
        "at T#200ms..T#1h expect MOTOR = TRUE" "at T#1h expect RUN_SECONDS >= 3000" > "$sim_dir/conveyor.scenario"
    if (cd "$sim_dir" && /usr/bin/malvik-stc build --sim conveyor.st -o out \
        && /usr/bin/malvik-sim out/libmalvik-sim.so --scenario conveyor.scenario | tee sim.txt \
        && grep -q "0 failed" sim.txt); then
        pass "installed malvik-stc builds conveyor.st for simulation; installed malvik-sim runs a scenario"
    else
        fail "installed malvik-stc build --sim or malvik-sim"
    fi
    # Enabled as a user would (the link systemctl enable makes, made by
    # deb-systemd-helper without a running systemd) and with retained data:
    # the purge leaves no dangling link and no state behind.
    local wants=/etc/systemd/system/multi-user.target.wants/malvik-host.service
    if command -v deb-systemd-helper >/dev/null 2>&1; then
        deb-systemd-helper enable malvik-host.service >/dev/null 2>&1
        [ -L "$wants" ] && pass "the service can be enabled" || fail "enabling the service made no $wants"
    fi
    mkdir -p /var/lib/malvik && echo retained >/var/lib/malvik/retain_buffer_file
    # Purged, not only removed: dpkg keeps no record of it, as before the install.
    if dpkg_retry -P malvik && ! dpkg-query -W malvik >/dev/null 2>&1 \
        && [ ! -e /usr/bin/malvik-host ] && [ ! -e /usr/include/malvik.h ] && [ ! -e /usr/lib/malvik ] \
        && [ ! -L "$wants" ] && [ ! -e /var/lib/malvik ]; then
        pass "dpkg -P malvik leaves nothing behind (no unit link, no /var/lib/malvik)"
    else
        ls -la "$wants" /var/lib/malvik 2>&1
        fail "dpkg -P malvik"
    fi
    trap 'rm -rf "$state"' EXIT
    finish
}

# dpkg fails at once while apt or dpkg runs elsewhere: wait for its lock.
dpkg_retry() {
    local i out
    for i in $(seq 1 120); do
        if out=$(dpkg "$@" 2>&1); then echo "$out"; return 0; fi
        grep -qi 'lock' <<<"$out" || { echo "$out"; return 1; }
        sleep 5
    done
    echo "$out"
    return 1
}

# ---- Windows zip ------------------------------------------------------------

check_zip() {
    local zip top listing
    make_package ZIP
    top="malvik-${VERSION}-win64"
    zip="$PACKAGES/$top.zip"
    [ -f "$zip" ] && pass "made $(basename "$zip")" || { fail "no $zip"; finish; }
    listing="$PACKAGES/contents.txt"
    (cd "$PACKAGES" && cmake -E tar tf "$zip") | tee "$listing"
    check_listing "$listing" \
        "$top/bin/malvik.dll" "$top/bin/malvik-host.exe" "$top/bin/malvik-vars.txt" \
        "$top/include/malvik.h" "$top/include/malvik_version.h" "$top/share/doc/malvik/LICENSE"

    local emulator
    emulator=$(cache_value MALVIK_WINE)  # found by the mingw-w64 toolchain file
    if [ -z "$emulator" ] || [ ! -x "$emulator" ]; then
        echo "SKIPPED running the zipped host: no Wine"
        finish
    fi
    local dir
    dir=$(mktemp -d)
    (cd "$dir" && cmake -E tar xf "$zip")
    if (cd "$dir" && timeout 120 "$emulator" "$top/bin/malvik-host.exe" --duration 2 --state-dir state \
        </dev/null >host.log 2>&1); then
        pass "zipped malvik-host.exe ran for 2 s under Wine"
    else
        cat "$dir/host.log"
        fail "zipped malvik-host.exe under Wine"
    fi
    rm -rf "$dir"
    finish
}

case "$MODE" in
    deb) check_deb ;;
    zip) check_zip ;;
    *) echo "usage: $0 deb|zip BUILD_DIR" >&2; exit 2 ;;
esac
