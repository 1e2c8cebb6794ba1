#!/usr/bin/env bash
# Builds the test suite and runs it with ctest: the Linux module, the x86_64 slice of the Mac
# module and the Mac-flavour build of the settings reading in our host double; the Windows
# module under wine; the i386 Mac module in a 32-bit host double; the arm64 slice of the Mac
# module in an aarch64 host double under qemu-user; then the Linux suite and the x86_64 Mac
# suite again with AddressSanitizer and UndefinedBehaviorSanitizer, with the fuzz targets run
# for a bounded number of inputs.
#
#   ./test.sh          build and run the whole suite
#   ./test.sh --help   what it takes
# Started as "sh test.sh", it runs itself again under bash, which it is written for.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail

# Read before anything runs: a question or a wrong argument installs, builds and writes nothing.
usage() {
    cat <<'EOF'
usage: ./test.sh              build the five test builds (linux windows mac32 macarm64 sanitize)
                              and run the whole suite with ctest: a line for each reason tests
                              were skipped, then one counting the tests passed, skipped, failed
       ./test.sh -h | --help  this help
Run as root on Debian, it installs the packages it needs first; as another user it names them.
Exit status: 0 when every build and test passed, 1 otherwise, 2 for a wrong argument.
EOF
}
case "$#:${1:-}" in
    0:) ;;
    1:-h | 1:--help) usage; exit 0 ;;
    *)
        # As build.sh answers one: the argument, and where the help is.
        wrong=$1
        [ "$1" != -h ] && [ "$1" != --help ] || wrong=$2
        echo "$(basename "$0"): unknown argument '$wrong'" >&2
        echo "  $(basename "$0") --help says what it takes" >&2
        exit 2
        ;;
esac
source "$(dirname "$0")/scripts/common.sh"
cd "$pb_root"

pb_require_packages "${pb_build_packages[@]}" "${pb_test_packages[@]}"
pb_become_owner

presets=(linux windows mac32 macarm64 sanitize)
for preset in "${presets[@]}"; do
    pb_step "configure $preset" cmake --preset "$preset"
    pb_step "build $preset" cmake --build --preset "$preset" -j "$pb_jobs"
done

pb_test_tmp=()
pb_on_exit 'rm -rf --one-file-system "${pb_test_tmp[@]}"'
status=0 passed=0 skipped=0 failed=0 junits=()
for preset in "${presets[@]}"; do
    echo "== $preset"
    log="$pb_logs/ctest-$preset.log"
    # A temporary folder of the run's own, which must be empty again afterwards: the tests,
    # the tools they run and the fuzz targets leave nothing behind. Not in the clone, whose
    # path may be long: a Mac plug-in takes a settings path of 255 bytes at most, and the
    # tests' simulator folders are made here.
    # Open to other users to pass through: some tests run a session as another user, as root.
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/phaseblanker-$preset.XXXXXX") && chmod 755 "$tmp"
    pb_test_tmp+=("$tmp")
    # The JUnit file keeps each test's output, where a skipped test printed why.
    junit="$pb_logs/ctest-$preset.xml"
    rm -f "$junit"
    junits+=("$junit")
    TMPDIR="$tmp" ctest --preset "$preset" -j "$pb_jobs" --output-junit "$junit" >"$log" 2>&1 ||
        status=1
    # Each passing test's line is left out; failures show with their output, then the summary.
    grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed ' "$log" || true
    summary=$(sed -nE 's/.* ([0-9]+) tests? failed out of ([0-9]+)$/\1 \2/p' "$log" | tail -n 1)
    # ctest counts a skipped test among the passed ones; here it is told apart.
    skipped_here=$(grep -c ' (Skipped)$' "$log" || true)
    if [ -n "$summary" ]; then
        failed=$((failed + ${summary% *}))
        passed=$((passed + ${summary#* } - ${summary% *} - skipped_here))
        skipped=$((skipped + skipped_here))
    else
        failed=$((failed + 1)) # ctest itself did not finish
    fi
    left=$(find "$tmp" -mindepth 1 -maxdepth 1 -printf '%f ')
    if [ -n "$left" ]; then
        echo "FAILED: the $preset tests left files in their temporary folder: $left"
        status=1
    fi
done
python3 scripts/skip-reasons.py "${junits[@]}" || echo "FAILED: could not tell why tests were skipped"
echo "$passed passed, $skipped skipped, $failed failed (the five builds: $(echo "${presets[@]}" | sed 's/ /, /g'))"
exit $status
