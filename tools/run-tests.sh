#!/usr/bin/env bash
# The README's test command: the suite against a fresh build with R's flags.
exec bash "$(dirname "$0")/test.sh" plain
