#!/usr/bin/env bash
# Fails unless the shared library defines exactly the dynamic symbols listed
# in the expected file (one a line), and shows the difference when it does not.
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk 'NF { print $NF }' | sort)
if ! diff <(sort "$expected") <(echo "$actual"); then
    echo "exports of $lib differ from $expected (< expected only, > exported only)" >&2
    exit 1
fi
echo "$(echo "$actual" | wc -l) exports as expected"
