#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (address and undefined-behaviour sanitizers on)
# and runs each of them for SECONDS from its seed corpus in fuzz/corpus/<target>/.
# Exits non-zero when a target finds a crash, a leak, a hang or a broken invariant; the input is
# left in the work folder (crash-*, leak-*, timeout-*, oom-*) and named in the output.
#
#   fuzz/run.sh [SECONDS]          (default 30)
# Environment: FUZZ_WORK (build and work folder, default fuzz/out),
# FUZZ_JOBS (targets run at once, default: the number of processors, at most the target count).
set -euo pipefail
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
work=${FUZZ_WORK:-$root/fuzz/out}
targets=(phylip_matrix disk_loader stockholm fasta format_detection command_line run_matrix distance_text)

# A clang whose libFuzzer links, else install one.
fuzzer_links() {
  command -v clang++ >/dev/null || return 1
  local probe
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/t.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$probe/t.cpp" -o "$probe/t" >/dev/null 2>&1
  local status=$?
  rm -rf "$probe"
  return $status
}
missing=()
command -v cmake >/dev/null || missing+=(cmake)
fuzzer_links || missing+=(clang libclang-rt-dev)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fuzzer_links || { echo "clang cannot link libFuzzer programs (install clang and libclang-rt-dev)" >&2; exit 1; }
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
mkdir -p "$work"
cmake -S "$root/fuzz" -B "$work/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j"$(nproc)" -- >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }

jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" -gt ${#targets[@]} ] && jobs=${#targets[@]}
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"

run_target() {
  local target=$1
  local out="$work/$target"
  rm -rf "$out/corpus"
  mkdir -p "$out/corpus" "$out/artifacts"
  # New inputs go to the work folder's corpus; the seeds in the repository are only read.
  # Standard output and error of the target itself are closed (-close_fd_mask=3): the readers
  # write an error message for nearly every input.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$work/build/fuzz_$target" "$out/corpus" "$root/fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 -close_fd_mask=3 \
    -artifact_prefix="$out/artifacts/" -print_final_stats=1 >"$out/log" 2>&1
}

pids=()
names=()
failed=0
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_target "$target" &
  pids+=($!)
  names+=("$target")
done
for i in "${!pids[@]}"; do
  target=${names[$i]}
  log="$work/$target/log"
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$({ grep -o 'cov: [0-9]*' "$log" || true; } | tail -1 | cut -d' ' -f2)
  ft=$({ grep -o 'ft: [0-9]*' "$log" || true; } | tail -1 | cut -d' ' -f2)
  printf '%-14s %-6s executions %-10s coverage %-6s features %s\n' "$target" "$status" "${runs:-?}" "${cov:-?}" "${ft:-?}"
  if [ $status = FAILED ]; then
    { grep -E 'ERROR: |fuzz invariant failed|runtime error|SUMMARY|Test unit written' "$log" || true; } | head -20 | sed 's/^/    /'
  fi
done
exit $failed
