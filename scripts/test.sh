#!/usr/bin/env bash
# Runs the test suites of the project: native, Release builds with GCC and
# Clang, the library alone, the Debian package, ASan+UBSan, TSan, the
# Windows cross build under Wine with its zip, and fuzzing. Every build
# treats warnings as errors.
#
#   scripts/test.sh                 every suite
#   scripts/test.sh native tsan     the named suites only (--help lists them)
#
# Run as root on a fresh Debian 12 machine it installs what it needs; run as
# another user it skips, with the line that installs them, each suite whose
# tools are missing. Test counts come from ctest's JUnit report. Ends with
# one line "N passed, N failed" and exits non-zero on any failure.
set -uo pipefail

# Every Debian package any suite needs; extend here.
PACKAGES="cmake ninja-build g++ libgtest-dev googletest libbenchmark-dev libpython3-dev python3 libcli11-dev \
zlib1g-dev clang libclang-rt-14-dev g++-mingw-w64-x86-64-posix wine wine64 util-linux pkgconf gtkwave \
nlohmann-json3-dev sigrok-cli libmodbus-dev mbpoll python3-pymodbus libsystemd-dev \
dpkg-dev libcpp-httplib-dev libssl-dev libjs-chart.js chromium chromium-driver python3-selenium openssl \
lintian systemd init-system-helpers"
WINDOWS_PACKAGES="g++-mingw-w64-x86-64-posix wine wine64 googletest"

ALL_SUITES="native release library-only package asan tsan windows fuzz"
usage() {
    cat <<USAGE
Usage: scripts/test.sh [suite ...]
Runs the named suites, in this order, or all of them:
  native        default preset: every test (GCC, RelWithDebInfo)
  release       Release builds with GCC and with Clang, and their tests
  library-only  the library alone, as without CLI11 and GoogleTest
  package       the Debian package from the Release build (built if needed)
  asan          ASan + UBSan, and Clang's UBSan for the host
  tsan          TSan
  windows       the mingw-w64 build, its tests under Wine, and its zip
  fuzz          the retain store's fuzz target (scripts/fuzz.sh)
USAGE
}
WANTED=()
for arg in "$@"; do
    case " $ALL_SUITES " in
    *" $arg "*) WANTED+=("$arg") ;;
    *)
        case $arg in
        -h | --help) usage; exit 0 ;;
        *) echo "scripts/test.sh: unknown suite '$arg'" >&2; usage >&2; exit 2 ;;
        esac
        ;;
    esac
done
wanted() {  # suite: named on the command line, or none named
    [ ${#WANTED[@]} -eq 0 ] && return 0
    local w
    for w in "${WANTED[@]}"; do [ "$w" = "$1" ] && return 0; done
    return 1
}

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
ROOT=$PWD
JOBS=$(nproc 2>/dev/null || echo 2)
export JOBS

SUITES=()       # names in run order
CTEST_EXTRA=()  # further ctest options of the suite being run
CTEST_RETRY_START=0  # 1: a run ended by a test program that did not start is made again
declare -A RESULT DETAIL
TOTAL_PASSED=0
TOTAL_FAILED=0
TOTAL_SKIPPED=0  # tests that ran but skipped themselves (GTEST_SKIP)
ANY_FAILED=0

is_root() { [ "$(id -u)" -eq 0 ]; }

say() { printf '\n==== %s\n' "$*"; }

# ---- Installation ---------------------------------------------------------

missing_packages() {
    local p missing=()
    for p in "$@"; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || missing+=("$p")
    done
    echo "${missing[*]}"
}

install_packages() {
    command -v dpkg-query >/dev/null 2>&1 || return 0
    local missing
    # shellcheck disable=SC2086
    missing=$(missing_packages $PACKAGES)
    [ -z "$missing" ] && return 0
    if ! is_root; then
        echo "Not root: not installing missing packages: $missing"
        return 0
    fi
    say "Installing: $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q || echo "apt-get update failed"
    # shellcheck disable=SC2086
    apt-get install -y -q $missing || echo "apt-get install failed; the suites that need it will report"
}

# ---- Tool checks (what each suite needs; empty output = all there) ---------

probe_compile() {  # flags...: can g++ build and run a program with these?
    local dir
    dir=$(mktemp -d) || return 1
    printf 'int main() { return 0; }\n' >"$dir/p.cpp"
    g++ "$@" "$dir/p.cpp" -o "$dir/p" >/dev/null 2>&1 && "$dir/p" >/dev/null 2>&1
    local rc=$?
    rm -rf "$dir"
    return $rc
}

build_tools_missing() {  # what any build needs
    local m=()
    command -v cmake >/dev/null 2>&1 || m+=(cmake)
    command -v ninja >/dev/null 2>&1 || m+=(ninja-build)
    command -v g++ >/dev/null 2>&1 || m+=(g++)
    echo "${m[*]}"
}

native_missing() {
    local m
    m=$(build_tools_missing)
    [ -f /usr/include/gtest/gtest.h ] || m="${m:+$m }libgtest-dev"
    echo "$m"
}

# clang with libFuzzer and the sanitizers, and python3 for the seed corpus.
fuzz_missing() {
    local m=() dir
    command -v cmake >/dev/null 2>&1 || m+=(cmake)
    command -v ninja >/dev/null 2>&1 || m+=(ninja-build)
    command -v python3 >/dev/null 2>&1 || m+=(python3)
    if ! command -v clang++ >/dev/null 2>&1; then
        m+=(clang libclang-rt-14-dev)
    else
        dir=$(mktemp -d)
        printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n' \
            >"$dir/f.cpp"
        clang++ -fsanitize=fuzzer,address,undefined "$dir/f.cpp" -o "$dir/f" >/dev/null 2>&1 || m+=(libclang-rt-14-dev)
        rm -rf "$dir"
    fi
    echo "${m[*]}"
}

sanitizer_missing() {  # address | thread
    local m
    m=$(native_missing)
    [ -n "$m" ] && { echo "$m"; return; }
    if [ "$1" = address ]; then
        probe_compile -fsanitize=address,undefined || echo "g++ (libasan, libubsan)"
    else
        probe_compile -fsanitize=thread || echo "g++ (libtsan)"
    fi
}

wine_loader() {
    if [ -x /usr/lib/wine/wine64 ]; then echo /usr/lib/wine/wine64; else command -v wine64 || command -v wine; fi
}

windows_missing() {
    local m=()
    command -v cmake >/dev/null 2>&1 || m+=(cmake)
    command -v ninja >/dev/null 2>&1 || m+=(ninja-build)
    command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || m+=(g++-mingw-w64-x86-64-posix)
    [ -n "$(wine_loader)" ] || m+=(wine64)
    command -v wineserver >/dev/null 2>&1 || m+=(wine)
    [ -f /usr/src/googletest/CMakeLists.txt ] || m+=(googletest)
    echo "${m[*]}"
}

# ---- Suites ---------------------------------------------------------------

record() {  # suite result passed failed detail [skipped]
    SUITES+=("$1")
    RESULT[$1]=$2
    DETAIL[$1]=$5
    TOTAL_PASSED=$((TOTAL_PASSED + $3))
    TOTAL_FAILED=$((TOTAL_FAILED + $4))
    TOTAL_SKIPPED=$((TOTAL_SKIPPED + ${6:-0}))
    [ "$2" = FAILED ] && ANY_FAILED=1
    return 0
}

# The failed tests of a suite and their first assertion messages, kept for
# the end of the run: a long run's output is often read from its tail only.
FAILURES=""
note_failures() {  # suite ctest-log
    local names messages
    names=$(sed -n '/The following tests FAILED:/,$p' "$2" | grep -E '^[[:space:]]+[0-9]+ - ' | sed -E 's/^[[:space:]]+/  /')
    messages=$(grep -A 3 -E ': Failure$|runtime error:|WARNING: ThreadSanitizer|ERROR: AddressSanitizer' "$2" | head -n 40 | sed 's/^/    /')
    FAILURES+="$1:"$'\n'"$names"$'\n'"$messages"$'\n'
}

skip() {  # suite missing-tools packages
    echo "SKIPPED suite '$1': missing $2."
    echo "  To enable it: apt-get install $3   (or run scripts/test.sh as root, which installs it)"
    record "$1" SKIPPED 0 0 "missing $2; apt-get install $3"
}

# Counts from the attributes of the <testsuite> element of ctest's JUnit
# report (tests, failures, skipped, disabled); disabled tests count as
# skipped.
junit_counts() {  # report.xml -> "passed failed skipped" or nothing
    [ -s "$1" ] || return 0
    local header tests failures skipped disabled
    header=$(awk '/<testsuite[[:space:]>]/ { on = 1 } on { print } on && />[[:space:]]*$/ { exit }' "$1")
    junit_attr() { sed -nE "s/.*[[:space:]]$1=\"([0-9]+)\".*/\1/p" <<<"$header" | head -n 1; }
    tests=$(junit_attr tests)
    failures=$(junit_attr failures)
    skipped=$(junit_attr skipped)
    disabled=$(junit_attr disabled)
    [ -z "$tests" ] || [ -z "$failures" ] && return 0
    skipped=$((${skipped:-0} + ${disabled:-0}))
    echo "$((tests - failures - skipped)) $failures $skipped"
}

# Configures and builds one preset; a failure is recorded as one failed
# test of the suite, and returns non-zero.
build_preset() {  # suite preset
    if ! cmake --preset "$2"; then
        record "$1" FAILED 0 1 "configure failed"
        return 1
    fi
    if ! cmake --build --preset "$2" -j "$JOBS"; then
        record "$1" FAILED 0 1 "build failed"
        return 1
    fi
}

# Configures, builds and tests one preset; a configure or build failure, or
# a test run without a result line, counts as one failed test.
run_preset() {  # suite preset [command prefix for ctest...]
    local suite=$1 preset=$2
    shift 2
    local start=$SECONDS dir="$ROOT/build/$preset" log
    say "Suite $suite: configure and build (preset $preset)"
    build_preset "$suite" "$preset" || return
    say "Suite $suite: tests"
    log="$dir/test-run.log"
    local junit="$dir/test-run.junit.xml"
    rm -f "$junit"
    "$@" ctest --preset "$preset" -j "$JOBS" --output-on-failure --no-tests=error --output-junit "$junit" \
        "${CTEST_EXTRA[@]}" 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]} counts passed failed skipped
    counts=$(junit_counts "$junit")
    # Listing a test program's tests happens when ctest starts; under Wine
    # a program now and then fails to start there, which ends the whole run
    # without a result: such a run is made once more.
    if [ -z "$counts" ] && [ "$CTEST_RETRY_START" -eq 1 ] && grep -q 'Error running test executable' "$log"; then
        say "Suite $suite: a test program did not start; running the tests once more"
        rm -f "$junit"
        "$@" ctest --preset "$preset" -j "$JOBS" --output-on-failure --no-tests=error --output-junit "$junit" \
            "${CTEST_EXTRA[@]}" 2>&1 | tee "$log"
        rc=${PIPESTATUS[0]}
        counts=$(junit_counts "$junit")
    fi
    if [ -z "$counts" ]; then
        record "$suite" FAILED 0 1 "ctest gave no result (exit $rc), $((SECONDS - start)) s"
        return
    fi
    read -r passed failed skipped <<<"$counts"
    if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
    [ "$failed" -eq 0 ] || note_failures "$suite" "$log"
    local detail="$passed passed, $failed failed, $skipped skipped, $((SECONDS - start)) s"
    if [ "$failed" -eq 0 ]; then
        record "$suite" PASSED "$passed" 0 "$detail" "$skipped"
    else
        record "$suite" FAILED "$passed" "$failed" "$detail" "$skipped"
    fi
}

suite_native() {
    local m
    m=$(native_missing)
    if [ -n "$m" ]; then skip native "$m" "$m"; return; fi
    run_preset native default
}

# Release with GCC (the package is made from this build) and with Clang.
suite_release() {
    local m
    m=$(native_missing)
    if [ -n "$m" ]; then skip release-gcc "$m" "$m"; return; fi
    run_preset release-gcc release
    if ! command -v clang++ >/dev/null 2>&1; then skip release-clang clang clang; return; fi
    run_preset release-clang clang-release
}

# The library alone, configured as on a machine without CLI11 and
# GoogleTest: it must build, and build nothing else.
suite_library_only() {
    local start=$SECONDS dir="$ROOT/build/library-only" m
    m=$(build_tools_missing)
    if [ -n "$m" ]; then skip library-only "$m" "$m"; return; fi
    say "Suite library-only: configure and build (preset library-only)"
    rm -rf "$dir"
    build_preset library-only library-only || return
    if ls "$dir"/libmalvik.so* >/dev/null 2>&1 && [ ! -e "$dir/malvik-host" ] && [ ! -d "$dir/tests" ]; then
        record library-only PASSED 1 0 "library only, $((SECONDS - start)) s"
    else
        record library-only FAILED 0 1 "expected the library and nothing else in $dir"
    fi
}

suite_package() {
    if ! command -v dpkg-deb >/dev/null 2>&1 || ! command -v dpkg-shlibdeps >/dev/null 2>&1; then
        skip package "dpkg-deb, dpkg-shlibdeps" dpkg-dev
        return
    fi
    if [ -z "${RESULT[release-gcc]:-}" ]; then
        # Run without the release suite: make its build here.
        local m
        m=$(build_tools_missing)
        if [ -n "$m" ]; then skip package "$m" "$m"; return; fi
        say "Suite package: the Release build to package (preset release)"
        build_preset package release || return
    elif [ "${RESULT[release-gcc]}" != PASSED ]; then
        record package FAILED 0 1 "no passing Release build to package"
        return
    fi
    run_script package bash scripts/check-package.sh deb "$ROOT/build/release"
}

suite_asan() {
    local m
    m=$(sanitizer_missing address)
    if [ -n "$m" ]; then skip asan "$m" "g++ cmake ninja-build libgtest-dev"; return; fi
    run_preset asan asan
    # Clang's UBSan on the host, whose value conversions it checks where
    # GCC's does not (float-cast-overflow).
    if ! command -v clang++ >/dev/null 2>&1; then skip ubsan-clang clang "clang libclang-rt-14-dev"; return; fi
    CTEST_EXTRA=(-R '^(Host|Modbus)')
    run_preset ubsan-clang ubsan-clang
    CTEST_EXTRA=()
}

suite_tsan() {
    local m
    m=$(sanitizer_missing thread)
    if [ -n "$m" ]; then skip tsan "$m" "g++ cmake ninja-build libgtest-dev"; return; fi
    # TSan needs the classic address-space layout; without randomisation it
    # also works on kernels with many mmap random bits.
    local prefix=()
    if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
        prefix=(setarch "$(uname -m)" -R)
    fi
    run_preset tsan tsan "${prefix[@]}"
}

WINESERVER_STARTED=0
stop_wineserver() {
    if [ "$WINESERVER_STARTED" -eq 1 ]; then
        wineserver -k >/dev/null 2>&1
        WINESERVER_STARTED=0
    fi
    return 0
}

suite_windows() {
    local m
    m=$(windows_missing)
    if [ -n "$m" ]; then skip windows "$m" "$WINDOWS_PACKAGES"; return; fi
    # No Mono or Gecko: the prefix never asks to download them.
    export WINEPREFIX="$ROOT/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    export HOME="${HOME:-$ROOT/build}"
    mkdir -p "$WINEPREFIX"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        say "Suite windows: creating the Wine prefix"
        wineboot -i </dev/null >/dev/null 2>&1 || echo "wineboot -i failed"
        wineserver -w  # let the new prefix settle before the tests start
    fi
    # One server for every test program of the run: much faster start-up.
    # The first program of a new server starts Wine's services, which keep
    # that program's output open for as long as they run: start them here
    # with nothing attached, so no test or test discovery waits on them.
    wineserver -p </dev/null >/dev/null 2>&1 && WINESERVER_STARTED=1
    wineboot </dev/null >/dev/null 2>&1 || echo "wineboot failed"
    # Under Wine a test program now and then fails to start or to exit on a
    # loaded machine: a failing test is run once more here. The native and
    # sanitizer suites never repeat a test, so a flaky test still shows.
    CTEST_EXTRA=(--repeat until-pass:2)
    CTEST_RETRY_START=1
    run_preset windows windows
    CTEST_EXTRA=()
    CTEST_RETRY_START=0
    if [ "${RESULT[windows]}" = PASSED ]; then
        run_script windows-zip bash scripts/check-package.sh zip "$ROOT/build/windows"
        run_script windows-stc bash tests/stc/windows_example.sh "$ROOT/build/windows"
    fi
    stop_wineserver
}

# Runs a script whose last line may be "N passed, N failed"; without it
# the exit code counts as one passed or failed test.
run_script() {  # suite command...
    local suite=$1
    shift
    local start=$SECONDS log="$ROOT/build/$suite-run.log"
    mkdir -p "$ROOT/build"
    say "Suite $suite: $*"
    "$@" 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]} line passed failed
    line=$(grep -E '^([A-Za-z]+: )?[0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
    if [ -n "$line" ]; then
        passed=$(sed -E 's/^([A-Za-z]+: )?([0-9]+) passed.*/\2/' <<<"$line")
        failed=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")
    elif [ "$rc" -eq 0 ]; then
        passed=1 failed=0
    else
        passed=0 failed=1
    fi
    if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
    if [ "$failed" -eq 0 ]; then
        record "$suite" PASSED "$passed" 0 "exit $rc, $((SECONDS - start)) s"
    else
        record "$suite" FAILED "$passed" "$failed" "exit $rc, $((SECONDS - start)) s"
    fi
}

suite_fuzz() {
    local m
    m=$(fuzz_missing)
    if [ -n "$m" ]; then skip fuzz "$m" "$m"; return; fi
    run_script fuzz bash scripts/fuzz.sh
}

# ---- Main -------------------------------------------------------------------

trap stop_wineserver EXIT

RUN_START=$SECONDS
install_packages
wanted native && suite_native
wanted release && suite_release
wanted library-only && suite_library_only
wanted package && suite_package
wanted asan && suite_asan
wanted tsan && suite_tsan
wanted windows && suite_windows
wanted fuzz && suite_fuzz

say "Summary ($((SECONDS - RUN_START)) s)"
for s in "${SUITES[@]}"; do
    printf '%-14s %-8s %s\n' "$s" "${RESULT[$s]}" "${DETAIL[$s]}"
done
if [ -n "$FAILURES" ]; then
    echo "Failed tests:"
    printf '%s' "$FAILURES"
fi
if [ "$TOTAL_SKIPPED" -gt 0 ]; then
    echo "$TOTAL_PASSED passed, $TOTAL_FAILED failed, $TOTAL_SKIPPED skipped"
else
    echo "$TOTAL_PASSED passed, $TOTAL_FAILED failed"
fi
[ "$ANY_FAILED" -eq 0 ]
