#!/usr/bin/env bash
# Sets up the machine, builds the two programs and starts `server` on the shipped default model,
# listening on http://127.0.0.1:8080 (its web page at /). Options after the script's name go to
# the server, e.g. `scripts/start.sh --port 9000 -c 4096 -np 4`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# The same build folder and type as the test script, so neither rebuilds what the other built.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target server main
exec build/bin/server "$@"
