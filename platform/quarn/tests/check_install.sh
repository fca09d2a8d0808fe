#!/usr/bin/env bash
# Installs the platform component of a build tree into a temporary prefix and
# checks that the platform libraries, the headers and the quarn tool are
# there, and that the installed tool runs on its own (no build-tree paths):
# a value round trip through a fresh database.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component platform >/dev/null
libdir=$(cd "$prefix" && ls -d lib*/libquarn.so | xargs dirname)
for f in "$libdir"/libquarn.so "$libdir"/libplok.so "$libdir"/libcext.so "$libdir"/libixo_errors.so bin/quarn \
         include/ixo/platform/platform_api.h include/ixo/platform/quarn/quarn.h include/ixo/platform/plok/plok.h \
         include/ixo/platform/cext/cext.h; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
# The installed plok is the install build, not the build tree's library.
if cmp -s "$prefix/$libdir/libplok.so" "$build/platform/plok/libplok.so"; then
  echo "the build tree's libplok.so was installed" >&2; exit 1
fi
export QUARN_DB="$prefix/state/quarn.db"
echo '{"eventid": 3, "change_description": "installed", "timestamp": 9}' |
  env -u LD_LIBRARY_PATH "$prefix/bin/quarn" set /t ixo_event_short_def -
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/quarn" get /t ixo_event_short_def)
case "$out" in
  *'"change_description": "installed"'*) echo "installed tool round trip ok" ;;
  *) echo "unexpected output: $out" >&2; exit 1 ;;
esac
