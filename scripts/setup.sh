#!/usr/bin/env bash
# Installs every package the build, the tests and the benchmarks need. Safe to run again:
# it only calls apt-get when something is missing, and says nothing when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libopenblas-dev
  unicode-data nodejs python3
  # libraries the programs use
  nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev libyaml-cpp-dev
  # references and drivers of the tests: numeric references, the training text and trainer of
  # the default model, terminal sessions
  python3-numpy python3-torch python3-regex bible-kjv bible-kjv-text tmux
  # the browser the web page's tests drive (headless, through puppeteer-core)
  chromium
)

# Fuzzing the file readers needs clang with libFuzzer; without them the tests skip the fuzzing.
# The arm64 stage of the tests needs the cross compiler, the user-mode emulator and the
# GoogleTest sources (built for the target by our CMake); without them that stage is skipped.
optional=(
  clang libclang-rt-dev
  g++-aarch64-linux-gnu qemu-user googletest
)

# The libraries the programs and benchmarks link, for the arm64 cross build: Debian's arm64
# packages installed beside the host's (multiarch). Each library they link needs its twin here
# (and in the test script's check of them). Of yaml-cpp only the shared library: its headers package
# holds one architecture at a time, and the host's headers serve the cross build too.
arm64_libraries=(
  libcurl4-openssl-dev:arm64 libcpp-httplib-dev:arm64 libbenchmark-dev:arm64 libyaml-cpp0.7:arm64
)

missing_of() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      echo "$p"
    fi
  done
}

mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_optional < <(missing_of "${optional[@]}")

if [ ${#missing[@]} -gt 0 ] || [ ${#missing_optional[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if [ ${#missing_optional[@]} -gt 0 ]; then
    echo "setup: installing ${missing_optional[*]} (optional)"
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing_optional[@]}" >/dev/null ||
      echo "setup: ${missing_optional[*]} not available; fuzzing will be skipped"
  fi
fi

# The arm64 libraries: only where the cross compiler is there to use them. Installing them adds
# arm64 as a foreign architecture of the package manager, once.
if dpkg-query -W -f='${Status}' g++-aarch64-linux-gnu 2>/dev/null | grep -q "install ok installed"; then
  mapfile -t missing_arm64 < <(missing_of "${arm64_libraries[@]}")
  if [ ${#missing_arm64[@]} -gt 0 ]; then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    echo "setup: installing ${missing_arm64[*]} (optional, for the arm64 build)"
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
      "${sudo_cmd[@]}" dpkg --add-architecture arm64
    fi
    { "${sudo_cmd[@]}" apt-get update -qq &&
      "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing_arm64[@]}" >/dev/null; } ||
      echo "setup: ${missing_arm64[*]} not available; the arm64 build will be skipped"
  fi
fi

# npm comes with Node.js on most machines; Debian's own package only where it does not.
if ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

# The Node packages the tests and the web page's build use, at the versions the lock files pin.
# Installed again only when the lock file changed since the last install (a copy of it marks the
# install).
install_npm_folder() {
  local dir=$1
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.vk-installed-lock"; then
    echo "setup: installing the Node packages of $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null &&
       cp package-lock.json node_modules/.vk-installed-lock)
  fi
}
install_npm_folder tests/reference
# The bundler and the view libraries of the web page's view module (examples/server/public/index.js).
install_npm_folder examples/server/webui
# ONNX Runtime, the comparison engine of the prompt and decoding benchmark. Its install step would
# fetch optional GPU libraries from outside, which fails here; the CPU library ships in the package.
(export ONNXRUNTIME_NODE_INSTALL=skip; install_npm_folder bench/onnx)
