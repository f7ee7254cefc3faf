#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite: the plain build first,
# a bounded fuzzing run of the model-file reader, then the library tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The GPU kernel source must stay inside the part of the shading language that is also C++.
/usr/bin/python3 scripts/check-kernel-subset.py --self-test tezo/src/metal/kernels/kernels.metal

jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# Fuzz the zekt reader for a bounded time, where clang can build a libFuzzer program. A finding
# fails the run; a machine whose clang cannot build the project only skips the fuzzing.
if command -v clang++ >/dev/null 2>&1 &&
   echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
     clang++ -x c++ -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1; then
  if CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_FUZZ=ON \
       -DVK_SANITIZE=ON -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=OFF >/dev/null &&
     cmake --build build-fuzz -j "$jobs" --target zekt_reader_fuzz zekt_fuzz_seed; then
    rm -rf build-fuzz/corpus && mkdir -p build-fuzz/corpus
    build-fuzz/bin/zekt_fuzz_seed build-fuzz/corpus
    # The reader's refusals go to standard error; closing it keeps the run fast and the log short.
    (cd build-fuzz && bin/zekt_reader_fuzz -max_total_time=45 -close_fd_mask=3 -print_final_stats=1 corpus)
  else
    echo "test: WARNING: the clang fuzz build failed; the zekt reader was not fuzzed"
  fi
else
  echo "test: clang with libFuzzer not found; the zekt reader is not fuzzed"
fi

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVK_SANITIZE=ON -DVK_BUILD_BENCH=OFF >/dev/null
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --timeout 900 -L 'tezo|vemba'
