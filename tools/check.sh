#!/usr/bin/env bash
# R CMD build, then R CMD check --as-cran on the tarball.  Fails on any ERROR
# or WARNING; NOTEs are printed for the reader.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
R CMD build "$root" >build.log 2>&1 || { cat build.log; exit 1; }
tarball="$(ls Quorvantis_*.tar.gz)"
opts=(--as-cran)
command -v pdflatex >/dev/null || opts+=(--no-manual)
# No outside network here: skip the incoming checks that need it.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false
status=0
NOT_CRAN=true R CMD check "${opts[@]}" "$tarball" >check.log 2>&1 || status=$?
grep -v -E '\.\.\. OK$' check.log | sed -n '/^\* checking/,$p'
log=Quorvantis.Rcheck/00check.log
if [ "$status" -ne 0 ] || grep -q -E '^\* .*\.\.\. *(ERROR|WARNING)' "$log" ||
    grep -q -E '^Status: .*(ERROR|WARNING)' "$log"; then
    [ -d Quorvantis.Rcheck/tests ] && tail -n 40 Quorvantis.Rcheck/tests/*.Rout.fail 2>/dev/null || true
    echo "R CMD check failed"
    exit 1
fi
echo "R CMD check passed: $(grep '^Status:' "$log")"
