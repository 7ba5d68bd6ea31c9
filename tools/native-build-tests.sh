#!/usr/bin/env bash
# Runs the test suite against builds made with the aggressive flags many
# users keep in ~/.R/Makevars (-O3 -march=native, under which GCC fuses
# multiply-adds by default): the results must stay bit-identical.  Also with
# clang when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
mk="$(mktemp)"
trap 'rm -f "$mk"' EXIT
flags() {
    for v in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS; do echo "$v = -O3 -march=native"; done
}
echo "--- g++ -O3 -march=native"
flags >"$mk"
R_MAKEVARS_USER="$mk" bash tools/run-tests.sh
clang="$(command -v clang++ || command -v clang++-14 || true)"
if [ -n "$clang" ]; then
    echo "--- $(basename "$clang") -O3 -march=native"
    { flags; for v in CXX CXX11 CXX14 CXX17; do echo "$v = $clang"; done; } >"$mk"
    R_MAKEVARS_USER="$mk" bash tools/run-tests.sh
fi
