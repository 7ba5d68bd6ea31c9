#!/usr/bin/env bash
# Builds the package with GCC's AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the test suite with the sanitizer runtime preloaded into R.  Any
# report stops the run with a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/lib"
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
{
    for v in CXX CXX11 CXX14 CXX17; do echo "$v = g++ $san"; done
    for v in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS; do echo "$v = -g -O1"; done
} >"$work/Makevars"
# The load test would run without the runtime preloaded; the tests load it.
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --clean --no-test-load \
    --library="$work/lib" . >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"
# R itself leaks by design at exit, so leak detection is off.
LD_PRELOAD="$asan:$ubsan" \
ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:exitcode=3" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=3" \
QV_INTERRUPT_SECONDS=5 NOT_CRAN=true R_LIBS="$work/lib" Rscript --vanilla tools/run-tests.R
