#!/usr/bin/env bash
# fuzz/run.sh [SECONDS]: builds every libFuzzer target (clang 14, address and undefined-behaviour
# sanitizers) and runs each for SECONDS (default 10) from its kept seed corpus in fuzz/corpus/.
# Prints, per target, the inputs executed and the findings; exits non-zero when any target found
# one (a crash, a sanitizer report, or an input where the host disagrees with the reference).
# Inputs a run discovers and any findings stay in build/fuzz/, out of the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
out=build/fuzz
cxx=${FUZZ_CXX:-clang++-14}
launcher=()
command -v ccache >/dev/null && launcher=(ccache)
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
       -fno-sanitize-recover=undefined -Ihost -Ihost/tests -Ifuzz/targets)

# The host code the targets drive, built once with coverage for the fuzzer into one archive, from
# which each target takes what it uses.
sources=(host/base/*.cpp host/core/*/*.cpp host/platform/files/linux.cpp
         host/platform/loopback_http/linux.cpp host/platform/loopback_http/http_exchange.cpp host/platform/random/linux.cpp
         host/companion/http_message.cpp host/service/*.cpp)
targets=(pid utf8 launch_script packed_serving request_reader dispatcher service_request
         service_session configuration_policy page_message)

mkdir -p "$out/obj"
objects=()
for source in "${sources[@]}"; do
  object="$out/obj/$(tr / _ <<<"${source%.cpp}").o"
  "${launcher[@]}" "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$source" -o "$object"
  objects+=("$object")
done
rm -f "$out/host.a"
ar rcs "$out/host.a" "${objects[@]}"
for target in "${targets[@]}"; do
  "${launcher[@]}" "$cxx" "${flags[@]}" -fsanitize=fuzzer -c "fuzz/targets/fuzz_$target.cpp" \
    -o "$out/obj/fuzz_$target.o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$out/obj/fuzz_$target.o" "$out/host.a" \
    -lbrotlienc -lbrotlidec -o "$out/fuzz_$target"
done

status=0
printf '%-16s %12s %9s\n' target executions findings
for target in "${targets[@]}"; do
  corpus="$out/corpus/$target"
  findings="$out/findings/$target"
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  set +e
  "$out/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$target" \
    >"$out/$target.log" 2>&1
  code=$?
  set -e
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$target.log" | tail -1)
  found=$(find "$findings" -type f | wc -l)
  if [ "$code" -ne 0 ] && [ "$found" -eq 0 ]; then
    found=1  # ended by a fault that left no input behind; the log tells
  fi
  printf '%-16s %12s %9s\n' "$target" "${executions:-?}" "$found"
  if [ "$found" -ne 0 ]; then
    status=1
    echo "  see $out/$target.log and $findings/" >&2
  fi
done
exit "$status"
