#!/usr/bin/env bash
# Builds the test suite and runs it with ctest: the Linux module, the Mac-flavour build of the
# settings reading, and the Windows module under wine, each inside our host double; then the
# Linux suite again with AddressSanitizer and UndefinedBehaviorSanitizer, with the fuzz targets
# run for a bounded number of inputs.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"
cd "$pb_root"

pb_require_packages "${pb_build_packages[@]}" "${pb_test_packages[@]}"

pb_step "configure linux" cmake --preset linux
pb_step "build linux" cmake --build --preset linux -j "$pb_jobs"
pb_step "configure windows" cmake --preset windows
pb_step "build windows" cmake --build --preset windows -j "$pb_jobs"
pb_step "configure sanitize" cmake --preset sanitize
pb_step "build sanitize" cmake --build --preset sanitize -j "$pb_jobs"

status=0
for preset in linux windows sanitize; do
    echo "== $preset"
    log="$pb_logs/ctest-$preset.log"
    ctest --preset "$preset" -j "$pb_jobs" >"$log" 2>&1 || status=1
    # Each passing test's line is left out; failures show with their output, then the summary.
    grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed ' "$log" || true
done
exit $status
