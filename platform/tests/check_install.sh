#!/usr/bin/env bash
# Installs the platform component of a build tree into a temporary prefix and
# checks that the platform libraries, their headers and the tools are there,
# and that the installed tools run on their own (no build-tree paths): a
# record round trip through a fresh database, and one through a trace buffer.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component platform >/dev/null
libdir=$(cd "$prefix" && ls -d lib*/libquarn.so | xargs dirname)
for f in "$libdir"/libquarn.so "$libdir"/libplok.so "$libdir"/libcext.so "$libdir"/libixo_errors.so \
         "$libdir"/libmirtel.so "$libdir"/libixo_records.so bin/quarn bin/mirtel include/ixo/platform/platform_api.h \
         include/ixo/platform/quarn/quarn.h include/ixo/platform/plok/plok.h include/ixo/platform/cext/cext.h \
         include/ixo/platform/mirtel/mirtel.h include/ixo/schemas/records/ixo_records.h; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
# The records header finds platform_api.h where it is installed, and the
# records library finds libplok beside it, not in the build tree.
echo '#include <ixo/schemas/records/ixo_records.h>' | cc -fsyntax-only -I"$prefix/include" -x c -
runpath=$(readelf -d "$prefix/$libdir/libixo_records.so" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN' ] || { echo "libixo_records.so run path: $runpath" >&2; exit 1; }
# The installed plok is the install build, not the build tree's library.
if cmp -s "$prefix/$libdir/libplok.so" "$build/platform/plok/libplok.so"; then
  echo "the build tree's libplok.so was installed" >&2; exit 1
fi
run() { env -u LD_LIBRARY_PATH "$@"; }

export QUARN_DB="$prefix/state/quarn.db"
echo '{"eventid": 3, "change_description": "installed", "timestamp": 9}' | run "$prefix/bin/quarn" set /t ixo_event_short_def -
out=$(run "$prefix/bin/quarn" get /t ixo_event_short_def)
case "$out" in
  *'"change_description": "installed"'*) ;;
  *) echo "unexpected quarn output: $out" >&2; exit 1 ;;
esac

export MIRTEL_DIR="$prefix/traces"
run "$prefix/bin/mirtel" write installed/buf 0x10100000001 "installed tool"
out=$(run "$prefix/bin/mirtel" show installed/buf)
case "$out" in
  *'#0 id=0x10100000001'*'args: "installed tool"') ;;
  *) echo "unexpected mirtel output: $out" >&2; exit 1 ;;
esac
echo "installed tools round trip ok"
