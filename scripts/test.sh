#!/usr/bin/env bash
# Installs what is missing, builds the client twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds, then runs every fuzz
# target briefly (BRALLENVOX_FUZZ_SECONDS each, 20 by default) on its committed corpus,
# with a fixed seed (BRALLENVOX_FUZZ_SEED, 1 by default) so that runs repeat.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j2

scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DBRALLENVOX_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:fast_unwind_on_malloc=0:suppressions=$root/tests/asan.supp \
LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j2

scripts/fuzz.sh --seed "${BRALLENVOX_FUZZ_SEED:-1}" all "${BRALLENVOX_FUZZ_SECONDS:-20}"
