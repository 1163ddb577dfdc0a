#!/usr/bin/env bash
# The Windows target of malvik-stc: builds examples/conveyor.st with a
# native malvik-stc against the Windows build's runtime SDK, and runs the
# malvik.dll it makes with the Windows malvik-host under Wine. Run by
# scripts/test.sh's windows suite after the Windows build:
#   tests/stc/windows_example.sh WINDOWS_BUILD_DIR
# Ends with the line "N passed, N failed".
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.." || exit 1
win=$1
native=build/stc-native
fail() { echo "windows example: $*"; echo "0 passed, 1 failed"; exit 1; }

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$native" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DMALVIK_BUILD_TESTS=OFF \
    -DMALVIK_BUILD_HOST=OFF -DMALVIK_SANITIZE= >"$native.log" 2>&1 || fail "configure failed (see $native.log)"
cmake --build "$native" --target malvik-stc >>"$native.log" 2>&1 || fail "malvik-stc did not build (see $native.log)"

out=$win/stc-conveyor
rm -rf "$out"
MALVIK_STC_CXXFLAGS="-Wall -Wextra -Wshadow -Werror" "$native/malvik-stc" build --target windows \
    --sdk "$win/runtime-sdk" examples/conveyor.st -o "$out" || fail "malvik-stc build --target windows failed"
[ -f "$out/malvik.dll" ] && [ -f "$out/malvik-vars.txt" ] || fail "no malvik.dll and malvik-vars.txt in $out"

host=$win/malvik-host.exe
[ -f "$host" ] || fail "no $host"
mkdir -p "$out/state"
json=$(wine "$host" --lib "$out/malvik.dll" --state-dir "$out/state" --duration 2.5 --view json \
    --trace MOTOR,RUN_SECONDS --force START_PB=TRUE 2>"$out/host.err" </dev/null | tr -d '\r' | tail -1)
echo "last sample: $json"
case $json in
*'"RES0.INSTANCE0.MOTOR":true'*'"RES0.INSTANCE0.RUN_SECONDS":'[123]*) echo "1 passed, 0 failed" ;;
*) cat "$out/host.err"; fail "the conveyor did not run under Wine" ;;
esac
