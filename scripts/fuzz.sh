#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) in the
# sanitizer tree build-asan and runs each for a fixed time on a working copy of its seed corpus
# in fuzz/corpus/. Any finding (crash, sanitizer report, leak, input slower than 10 s,
# allocation above 2 GB) fails the run; the input is left in build-asan/findings/<target>/.
# Usage: scripts/fuzz.sh [seconds per target, default 600] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_image fuzz_usb_replies fuzz_serial_receive fuzz_firmware_index fuzz_control_list fuzz_tool_output)
fi

. scripts/sanitizer-tree.sh
configure_sanitizer_tree
cmake --build "$sanitizer_tree" -j2 --target "${targets[@]}"

declare -A max_len=([fuzz_image]=16384 [fuzz_usb_replies]=8192 [fuzz_serial_receive]=8192
                    [fuzz_firmware_index]=8192 [fuzz_control_list]=8192 [fuzz_tool_output]=4096)
status=0
for target in "${targets[@]}"; do
  # Absolute paths: a target may change its working folder.
  work=$PWD/$sanitizer_tree/corpus/$target
  findings=$PWD/$sanitizer_tree/findings/$target
  mkdir -p "$work" "$findings"
  log="$sanitizer_tree"/$target.log
  echo "fuzz: $target for ${seconds}s"
  if ! "$sanitizer_tree"/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -max_len="${max_len[$target]:-8192}" \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$PWD/fuzz/corpus/$target" >"$log" 2>&1; then
    echo "fuzz: $target found a problem; its report:"
    tail -n 60 "$log"
    status=1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$log" | sed "s/^/fuzz: $target /" || true
done
exit $status
