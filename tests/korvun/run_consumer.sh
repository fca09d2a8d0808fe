#!/usr/bin/env bash
# Installs libkorvun from a build tree into a fresh prefix, builds the C
# program beside this script against it with nothing but pkg-config, runs it
# and compares what it prints. Extra arguments are added to the compiler's.
#   run_consumer.sh BUILD_DIR [CFLAGS...]
set -euo pipefail
build=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvun-consumer-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" --component korvun >/dev/null
pc=$(find "$work/prefix" -name korvun.pc)
[ -n "$pc" ] || { echo "korvun.pc was not installed" >&2; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir korvun)
# The generated INIT macros leave out inner braces, hence -Wno-missing-braces.
# shellcheck disable=SC2046 # pkg-config output is a list of words
cc -std=c11 -Wall -Wextra -Wno-missing-braces -Werror "$@" "$here/consumer.c" -o "$work/consumer" \
    $(pkg-config --cflags --libs korvun) -Wl,-rpath,"$libdir"
"$work/consumer" > "$work/out.txt"
diff -u "$here/consumer_expected.txt" "$work/out.txt"
echo "consumer output as expected"
