#!/usr/bin/env bash
# Builds the C program beside this script against an installed libkorvun with
# nothing but pkg-config, runs it and compares what it prints. Given a build
# tree, it first installs libkorvun from it into a fresh prefix; given
# --installed PREFIX, it uses that installation. Extra arguments are added to
# the compiler's.
#   run_consumer.sh BUILD_DIR [CFLAGS...]
#   run_consumer.sh --installed PREFIX [CFLAGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvun-consumer-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ "$1" = --installed ]; then
  prefix=$2
  shift 2
else
  prefix=$work/prefix
  cmake --install "$1" --prefix "$prefix" --component korvun >/dev/null
  shift
fi

pc=$(find "$prefix" -name korvun.pc)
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
