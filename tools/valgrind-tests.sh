#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck and fails if memcheck reports
# an error, or a definite leak, whose stack passes through the package's code.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/lib"
R CMD INSTALL --preclean --clean --library="$work/lib" . >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
status=0
QV_UNDER_VALGRIND=true NOT_CRAN=true R_LIBS="$work/lib" \
    R -d "valgrind --error-exitcode=1 --leak-check=full --track-origins=yes --log-file=$work/memcheck.log" \
    --vanilla --no-echo -f tools/run-tests.R | tee "$work/tests.log" || status=$?
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost" "$work/memcheck.log" | sed 's/^==[0-9]*== //'
# Error and leak records are blank-line separated; keep those in our code.
ours="$(awk -v RS= '/Quorvantis|kernels\.cpp|binding\.cpp/ && !/still reachable/' "$work/memcheck.log")"
if [ -n "$ours" ]; then
    echo "memcheck reports in Quorvantis:"
    echo "$ours"
    exit 1
fi
echo "memcheck: nothing in Quorvantis's code (exit status $status)"
# Errors inside R itself set valgrind's exit status too, so the tests' own
# verdict decides.
grep -q -E "^tests: [0-9]+ passed, 0 failed" "$work/tests.log"
