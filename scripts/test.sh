#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings on, and runs the
# whole test suite under Xvfb inside a private network namespace; then runs
# each fuzz target for a bounded time.
#   scripts/test.sh            (QIV_BUILD_DIR, QIV_FUZZ_SECONDS may be set)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
source "$root/scripts/netns.sh"

build=${QIV_BUILD_DIR:-$root/build-test}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIV_BUILD_TESTS=ON -DQIV_BUILD_BENCH=ON
cmake --build "$build" -j"$(nproc)"

ctest_log="$build/ctest-output.txt"
"${NETNS[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$build" --output-on-failure --timeout 600 2>&1 | tee "$ctest_log"

# End to end on the two-host private network (host 192.168.1.15, devices
# 192.168.1.10/.11/.12): discovery in the viewer, streaming, network change,
# firmware uploads. Needs root and the testnet tool.
testnet_tool="$root/../shared/tools/testnet"
if [ -x "$testnet_tool" ] && [ "$(id -u)" -eq 0 ]; then
  TESTNET=qivci TESTNET_TOOL="$testnet_tool" bash "$root/tests/e2e/testnet_device.sh" "$build"
  echo "testnet end-to-end: passed"
else
  echo "testnet end-to-end: skipped (needs root and $testnet_tool)"
fi

# Fuzzing: the device library's parsers, instrumented with clang.
fuzz_seconds=${QIV_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ] && command -v clang++ >/dev/null && ls "$root"/fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  fbuild=${build}-fuzz
  CC=clang CXX=clang++ cmake -S "$root" -B "$fbuild" -G Ninja -DQIV_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$fbuild" -j"$(nproc)"
  for f in "$fbuild"/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="$fbuild/corpus/$name"
    mkdir -p "$corpus"
    seeds="$root/fuzz/seeds/$name"
    [ -d "$seeds" ] || seeds=""
    echo "fuzzing $name for ${fuzz_seconds}s"
    "${NETNS[@]}" "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=1 "$corpus" $seeds 2>&1 | tail -n 12
  done
fi

# The Debian package: built with cpack from the same build, checked with
# dpkg-deb and lintian. QIV_SKIP_ROOT=0 also installs it into a clean Debian
# 12 root made with debootstrap and starts the program there (several minutes,
# downloads the base system).
QIV_BUILD_DIR="$build" QIV_SKIP_ROOT=${QIV_SKIP_ROOT:-1} bash "$root/scripts/check-package.sh"

# The suite's result once more as the last line, after the steps above.
summary=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$ctest_log" | tail -n 1)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
failed=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$summary")
echo "tests: $((total - failed)) passed, $failed failed"
