#!/usr/bin/env bash
# Runs the test suite against a build made with the aggressive flags many
# users keep in ~/.R/Makevars (-O3 -march=native, under which GCC fuses
# multiply-adds): the results must stay bit-identical.
set -euo pipefail
cd "$(dirname "$0")/.."
mk="$(mktemp)"
trap 'rm -f "$mk"' EXIT
printf 'CXXFLAGS = -O3 -march=native\nCXX11FLAGS = -O3 -march=native\nCXX14FLAGS = -O3 -march=native\nCXX17FLAGS = -O3 -march=native\n' >"$mk"
R_MAKEVARS_USER="$mk" bash tools/run-tests.sh
