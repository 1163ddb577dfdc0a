#!/usr/bin/env bash
# Builds the retain store's fuzz target with clang (libFuzzer, ASan, UBSan)
# in build/fuzz and runs it on a generated seed corpus for
# MALVIK_FUZZ_SECONDS seconds (default 60). Exits non-zero on a crash.
# Needs the Debian packages clang and libclang-rt-14-dev.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
seconds="${MALVIK_FUZZ_SECONDS:-60}"

# A build directory left by an older layout of this project starts afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMALVIK_BUILD_FUZZ=ON -DMALVIK_BUILD_HOST=OFF -DMALVIK_BUILD_TESTS=OFF -DMALVIK_WERROR=ON >/dev/null
cmake --build "$build" --target fuzz_retain

# Seeds: valid saves of 1 and 3 retained bytes with identities of 0, 1 and
# 4 bytes, a cut main file with a valid backup, and garbage. Layout as the
# target reads its input (tests/fuzz/fuzz_retain.cpp).
corpus="$build/corpus"
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import os, struct, sys, zlib

def image(ident, values):
    body = struct.pack("<II", len(values), len(ident)) + ident + values
    return body + struct.pack("<I", zlib.crc32(body))

def seed(ident, retained, main, bak, flags=0):
    head = bytes([(len(ident) & 7) | flags, (retained - 1) & 0xFF]) + ident
    return head + struct.pack("<H", len(main)) + main + bak

seeds = {
    "empty_id": seed(b"", 1, image(b"", b"\x01"), image(b"", b"\x00")),
    "one_byte_id": seed(b"\xa5", 1, image(b"\xa5", b"\x01"), b""),
    "four_byte_id": seed(b"\xde\xad\xbe\xef", 3, image(b"\xde\xad\xbe\xef", b"\x01\x02\x03"),
                         image(b"\xde\xad\xbe\xef", b"\x04\x05\x06")),
    "cut_main": seed(b"\xa5", 1, image(b"\xa5", b"\x01")[:10], image(b"\xa5", b"\x00")),
    "other_id": seed(b"\xa5", 1, image(b"\xa6", b"\x01"), image(b"\xa5", b"\x01")),
    "fix_crc": seed(b"\xa5", 2, b"\x02\x00\x00\x00\x01\x00\x00\x00\xa5\x07\x08\x00\x00\x00\x00", b"", 0x20),
    "garbage": bytes(range(64)),
}
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data)
PY

cd "$build"
./fuzz_retain -max_total_time="$seconds" -max_len=1024 -timeout=10 -artifact_prefix="$build/" "$corpus"
