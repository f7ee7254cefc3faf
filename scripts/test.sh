#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite: the web page's view module
# rebuilt and compared with the committed one, the plain build, bounded fuzzing runs of the
# model-file reader, the JSON Schema converter, the grammar parser, the grammar engine, the state
# readers, the adapter reader and a model's load and first decode, the library tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the server's engine, HTTP and load tests under
# ThreadSanitizer, and the arm64 cross build with its library tests under an emulator.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The GPU kernel source must stay inside the part of the shading language that is also C++.
/usr/bin/python3 scripts/check-kernel-subset.py --self-test tezo/src/metal/kernels/*.metal

# No #include may go up the layer order that docs/architecture.md states.
/usr/bin/python3 scripts/check-layers.py --self-test

jobs=$(nproc)

# The web page's view module is committed as built, so that the C++ build needs no npm; it must
# be exactly what its pinned sources build.
if command -v npm >/dev/null 2>&1 && [ -d examples/server/webui/node_modules ]; then
  mkdir -p build
  node examples/server/webui/build.mjs build/index.js.rebuilt
  if ! cmp -s build/index.js.rebuilt examples/server/public/index.js; then
    echo "test: examples/server/public/index.js is not what examples/server/webui builds;" \
         "run 'node examples/server/webui/build.mjs' and commit the result"
    exit 1
  fi
else
  echo "test: npm or the web page's build packages not found; the view module is not rebuilt"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
rm -rf build/artifacts
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
# The web page's screenshots from its browser test, for a person to look at.
for shot in build/artifacts/*.png; do
  if [ -e "$shot" ]; then
    echo "test: web page screenshot: $PWD/$shot"
  fi
done

# Fuzz the zekt reader, the schema converter, the grammar parser, the grammar engine, the state
# readers, the adapter reader and the model load for a bounded time each, where clang can build a
# libFuzzer program. A finding fails the run; a machine whose clang cannot build the project only
# skips the fuzzing.
if command -v clang++ >/dev/null 2>&1 &&
   echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
     clang++ -x c++ -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1; then
  if CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_FUZZ=ON \
       -DVK_SANITIZE=ON -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=OFF >/dev/null &&
     cmake --build build-fuzz -j "$jobs" --target zekt_reader_fuzz zekt_fuzz_seed json_schema_fuzz \
       grammar_parser_fuzz grammar_engine_fuzz grammar_fuzz_seed state_reader_fuzz adapter_reader_fuzz \
       state_fuzz_seed model_load_fuzz model_fuzz_seed; then
    rm -rf build-fuzz/corpus build-fuzz/corpus-grammar-parser build-fuzz/corpus-grammar-engine
    mkdir -p build-fuzz/corpus build-fuzz/corpus-grammar-parser build-fuzz/corpus-grammar-engine
    build-fuzz/bin/zekt_fuzz_seed build-fuzz/corpus
    build-fuzz/bin/grammar_fuzz_seed build-fuzz/corpus-grammar-parser build-fuzz/corpus-grammar-engine
    # The refusals go to standard error; closing it keeps the runs fast and the log short.
    (cd build-fuzz && bin/zekt_reader_fuzz -max_total_time=45 -close_fd_mask=3 -print_final_stats=1 corpus)
    # The schema converter, seeded with the test schemas; an input that takes seconds is a finding.
    rm -rf build-fuzz/schema-corpus && mkdir -p build-fuzz/schema-corpus
    cp tests/common/schemas/*.schema.json build-fuzz/schema-corpus/
    (cd build-fuzz && bin/json_schema_fuzz -max_total_time=20 -timeout=10 -close_fd_mask=3 -print_final_stats=1 \
       -dict=../tests/fuzz/json_schema.dict schema-corpus)
    (cd build-fuzz && bin/grammar_parser_fuzz -max_total_time=20 -close_fd_mask=3 -print_final_stats=1 \
       corpus-grammar-parser)
    (cd build-fuzz && bin/grammar_engine_fuzz -max_total_time=20 -close_fd_mask=3 -print_final_stats=1 \
       corpus-grammar-engine)
    # Session, sequence and blob readers over one context, and the adapter merge, seeded with files
    # of the fuzz model itself.
    rm -rf build-fuzz/corpus-state build-fuzz/corpus-adapter
    mkdir -p build-fuzz/corpus-state build-fuzz/corpus-adapter
    build-fuzz/bin/state_fuzz_seed build-fuzz/corpus-state build-fuzz/corpus-adapter
    (cd build-fuzz && bin/state_reader_fuzz -max_total_time=20 -close_fd_mask=3 -print_final_stats=1 corpus-state)
    (cd build-fuzz && bin/adapter_reader_fuzz -max_total_time=20 -close_fd_mask=3 -print_final_stats=1 \
       corpus-adapter)
    # A model's load and first decode, over factory models of every architecture family with
    # edited hyper-parameters, tensor shapes and types.
    rm -rf build-fuzz/corpus-model && mkdir -p build-fuzz/corpus-model
    build-fuzz/bin/model_fuzz_seed build-fuzz/corpus-model
    (cd build-fuzz && bin/model_load_fuzz -max_total_time=25 -close_fd_mask=3 -print_final_stats=1 corpus-model)
  else
    echo "test: WARNING: the clang fuzz build failed; nothing was fuzzed"
  fi
else
  echo "test: clang with libFuzzer not found; nothing is fuzzed"
fi

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVK_SANITIZE=ON -DVK_BUILD_BENCH=OFF >/dev/null
# Only the library tests run here, so only their programs are built.
cmake --build build-sanitize -j "$jobs" --target library_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --timeout 900 -L 'tezo|vemba'

# The server under ThreadSanitizer: its engine tests, its HTTP tests and the load test, in which
# the HTTP threads tokenize while the engine decodes. Only the targets these run are built, and
# the vector kernels stay uninstrumented (cmake/isa.cmake); any report fails the run. The
# programs run inside build-tsan, where the server's log file goes.
if command -v node >/dev/null 2>&1; then
  tsan_start=$(date +%s)
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_TSAN=ON -DVK_BLAS=OFF \
    -DVK_BUILD_BENCH=OFF -DVK_BUILD_MODEL_TOOLS=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target server server_engine_test server_engine_turns_test no_eos_model_write
  (
    cd build-tsan
    rm -rf tsan && mkdir tsan
    root=$(cd .. && pwd)
    model=$root/models/kjv-7m-q8_0.zekt
    # A second signal ends the server at once, its threads still running: that is no leak.
    export TSAN_OPTIONS="halt_on_error=0 report_thread_leaks=0 log_path=$PWD/tsan/report"
    # The seven programs at once, each with its own servers and ports; the load test's header bound
    # is ten times looser, as everything runs several times slower.
    pids=()
    bin/server_engine_test >tsan/engine.log 2>&1 & pids+=($!)
    bin/server_engine_turns_test >tsan/engine_turns.log 2>&1 & pids+=($!)
    "$root/tests/server/server_http_test.sh" bin/server "$model" >tsan/http.log 2>&1 & pids+=($!)
    "$root/tests/server/server_http_routes_test.sh" bin/server "$model" >tsan/http_routes.log 2>&1 & pids+=($!)
    for name in hostile_clients engine_faults; do
      VK_SERVER=$PWD/bin/server VK_MODEL=$model VK_NO_EOS_MODEL_WRITE=$PWD/bin/no_eos_model_write \
        node --test "$root/tests/server/protocol/$name.test.mjs" >"tsan/$name.log" 2>&1 & pids+=($!)
    done
    VK_HEADER_BOUND_MS=1000 node "$root/tests/server/load/load_test.mjs" bin/server "$model" >tsan/load.log 2>&1 & pids+=($!)
    failed=0
    for pid in "${pids[@]}"; do
      wait "$pid" || failed=1
    done
    if [ "$failed" != 0 ]; then
      tail -n 30 tsan/*.log
      echo "test: a server test failed under ThreadSanitizer (build-tsan/tsan/*.log)"
      exit 1
    fi
  )
  if ls build-tsan/tsan/report.* >/dev/null 2>&1; then
    cat build-tsan/tsan/report.*
    echo "test: ThreadSanitizer found races in the server (build-tsan/tsan/report.*)"
    exit 1
  fi
  echo "test: the ThreadSanitizer stage took $(( $(date +%s) - tsan_start )) s"
else
  echo "test: node not found; the ThreadSanitizer stage of the server is skipped"
fi

# The arm64 build: the libraries, their tests and both programs cross-compiled with Debian's cross
# compiler (BLAS off, GoogleTest built for the target from its sources), then the library tests
# under the user-mode emulator, once for a processor model with the 8-bit dot-product and half-precision extensions
# and once for one without them, so that both sets of arm64 kernels run. VK_EXPECT_CPU_FEATURES
# tells the tests what each model has. Skipped where setup could not install the packages.
arm64_emulator=$(command -v qemu-aarch64 || command -v qemu-aarch64-static || true)
if command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 && [ -n "$arm64_emulator" ] &&
   [ -f /usr/src/googletest/CMakeLists.txt ] &&
   PKG_CONFIG_LIBDIR=/usr/lib/aarch64-linux-gnu/pkgconfig pkg-config --exists libcurl cpp-httplib benchmark &&
   [ -e /usr/lib/aarch64-linux-gnu/libyaml-cpp.so.0.7 ]; then
  arm64_start=$(date +%s)
  cmake -S . -B build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DVK_BLAS=OFF -DVK_GTEST_SOURCE=/usr/src/googletest >/dev/null
  # The library tests and both programs; the benchmarks are not run under the emulator.
  cmake --build build-arm64 -j "$jobs" --target library_tests server main
  # The whole-model runs on the GPU stand-in (its simulator, many minutes under the emulator) go
  # on the first processor model only: the CPU kernels they compare with are the library tests'.
  for model in "max neon,arm_fma,fp16_va,dotprod,i8mm ^$" "cortex-a53 neon,arm_fma ^GpuOffload/"; do
    set -- $model
    echo "test: the arm64 library tests on an emulated $1 (features: $2)"
    QEMU_CPU=$1 VK_EXPECT_CPU_FEATURES=$2 \
      ctest --test-dir build-arm64 --output-on-failure -j "$jobs" --timeout 900 -L 'tezo|vemba' -E "$3"
  done
  echo "test: the arm64 stage took $(( $(date +%s) - arm64_start )) s"
else
  echo "test: the arm64 cross compiler, the emulator, the GoogleTest sources or the arm64 libraries" \
       "are not installed (scripts/setup.sh installs them where it can); the arm64 stage is skipped"
fi
