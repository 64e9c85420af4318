#!/usr/bin/env bash
# fuzz.sh TARGET|all [SECONDS]: builds the libFuzzer harnesses with clang in build-fuzz and
# runs each named one for SECONDS (default 60). Every run starts with the committed seed
# and regression inputs in tools/fuzz/corpus/<target>; new inputs it finds go to
# build-fuzz/corpus/<target>, anything that crashes, hangs or leaks to
# build-fuzz/artifacts/<target>/ (and the run fails).
#   scripts/fuzz.sh list          names the targets
#   scripts/fuzz.sh --seed N TARGET|all [SECONDS]
#                                 repeatable run: a fixed random seed, a scratch corpus that
#                                 starts from the committed inputs alone, Qt's hash seed fixed
#                                 and address randomisation off, so the same binary walks
#                                 (nearly) the same inputs in the same order every time
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BRALLENVOX_FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(fuzz_entrydocument fuzz_apiresult fuzz_coreconfig fuzz_proxyrecovery fuzz_diagnosticinput
         fuzz_updateevaluation fuzz_plancatalogue fuzz_updatebody fuzz_controlrequest)

seed=
if [ "${1:-}" = --seed ]; then
    seed=${2:?--seed needs a number}
    shift 2
fi
if [ $# -lt 1 ]; then
    echo "usage: $0 [--seed N] TARGET|all|list [SECONDS]" >&2
    exit 2
fi
if [ "$1" = list ]; then
    printf '%s\n' "${targets[@]}"
    exit 0
fi
selected=("$1")
[ "$1" = all ] && selected=("${targets[@]}")
seconds=${2:-60}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DBRALLENVOX_FUZZ=ON "${launcher[@]}" >/dev/null
cmake --build "$build_dir" --target "${selected[@]}" -- -j"$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen

failed=()
for target in "${selected[@]}"; do
    seeds=$root/tools/fuzz/corpus/$target
    corpus=$build_dir/corpus/$target
    artifacts=$build_dir/artifacts/$target
    run=()
    if [ -n "$seed" ]; then
        corpus=$build_dir/corpus-seed/$target
        rm -rf "$corpus"
        # Qt seeds its hashes at random and the fuzzer's comparison tables hold addresses.
        run=(env QT_HASH_SEED=0)
        setarch -R true 2>/dev/null && run=(setarch -R "${run[@]}")
    fi
    mkdir -p "$seeds" "$corpus" "$artifacts"
    echo "== $target: ${seconds} s${seed:+, seed $seed}"
    if ! "${run[@]}" "$build_dir/bin/$target" ${seed:+-seed="$seed"} -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
            -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds" \
            >"$build_dir/$target.log" 2>&1; then
        failed+=("$target")
        tail -n 60 "$build_dir/$target.log"
    fi
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build_dir/$target.log" | sed "s/^/  /" || true
done

if ((${#failed[@]})); then
    echo "fuzzing found faults in: ${failed[*]} (inputs in $build_dir/artifacts)" >&2
    exit 1
fi
