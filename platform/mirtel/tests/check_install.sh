#!/usr/bin/env bash
# Installs the platform component of a build tree into a temporary prefix and
# checks that libmirtel, its header and the mirtel tool are there, and that
# the installed tool runs on its own (no build-tree paths): a record written
# and listed back.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component platform >/dev/null
libdir=$(cd "$prefix" && ls -d lib*/libmirtel.so | xargs dirname)
for f in "$libdir"/libmirtel.so bin/mirtel include/ixo/platform/mirtel/mirtel.h include/ixo/platform/platform_api.h \
         include/ixo/platform/plok/plok.h; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
export MIRTEL_DIR="$prefix/traces"
env -u LD_LIBRARY_PATH "$prefix/bin/mirtel" write installed/buf 0x10100000001 "installed tool"
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/mirtel" show installed/buf)
case "$out" in
  *'#0 id=0x10100000001'*'args: "installed tool"') echo "installed tool round trip ok" ;;
  *) echo "unexpected output: $out" >&2; exit 1 ;;
esac
