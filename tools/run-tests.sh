#!/usr/bin/env bash
# Installs the package from this tree into a private library (rebuilding the
# compiled code from scratch) and runs the test suite against that install.
# Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
lib="$(mktemp -d)"
trap 'rm -rf "$lib"' EXIT
R CMD INSTALL --preclean --clean --no-multiarch --library="$lib" . >"$lib/install.log" 2>&1 ||
    { cat "$lib/install.log"; exit 1; }
NOT_CRAN=true R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript --vanilla tools/run-tests.R
