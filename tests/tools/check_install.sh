#!/usr/bin/env bash
# Installs a build tree into a fresh prefix given only now (not the one it was
# configured with), moves the installation elsewhere, and uses it on its own,
# as a newcomer would: no LD_LIBRARY_PATH, nothing from the build tree.
#   - every installed program and library finds the project's libraries
#     relative to itself (run paths under $ORIGIN only);
#   - the quarn tool writes records into a fresh database and the commands
#     read them back (their presence check finds the installed libquarn);
#   - the error texts come from the installed error table;
#   - the trace tool and display round-trip a record through a buffer;
#   - a C program builds against libkorvun with pkg-config alone and runs, and
#     the installed header does not declare what the library does not export;
#   - the Python tools load the installed platform libraries (IXO_LIB_DIR).
#   check_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ixo-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "installed tree: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/moved"
prefix=$work/moved
libdir=$(cd "$prefix" && ls -d lib*/libquarn.so | xargs dirname)

for f in bin/quarn bin/mirtel bin/ixo_show_output bin/ixo_show_stats bin/snmp_test_trap bin/ixo_show_trace \
         bin/fructrlmib_show_trace "$libdir"/libquarn.so "$libdir"/libplok.so "$libdir"/libcext.so \
         "$libdir"/libixo_errors.so "$libdir"/libmirtel.so "$libdir"/libqob.so "$libdir"/libixo_records.so \
         "$libdir"/libkorvun.so "$libdir"/pkgconfig/korvun.pc include/korvun/korvun.h \
         include/ixo/platform/quarn/quarn.h include/ixo/platform/plok/plok.h include/ixo/platform/cext/cext.h \
         include/ixo/platform/mirtel/mirtel.h include/ixo/platform/qob/qob.h include/ixo/c_api.h \
         include/ixo/schemas/records/ixo_records.h; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done

# Run paths: relative to the file, never into the build tree.
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q 'ELF' || continue
  runpath=$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  case "$runpath" in
    '' | '$ORIGIN' | '$ORIGIN/'*) ;;
    *) fail "$file has run path $runpath" ;;
  esac
done < <(find "$prefix" -type f -print0)

run() { env -u LD_LIBRARY_PATH -u PLOK_TABLES -u IXO_LIB_DIR TZ=UTC "$@"; }
export QUARN_DB="$work/state/quarn.db" MIRTEL_DIR="$work/traces"

# The records header finds what it includes where it is installed.
echo '#include <ixo/schemas/records/ixo_records.h>' | cc -fsyntax-only -I"$prefix/include" -x c -

# A record written with the tool, read by the commands.
events='/oper/ixo/gl/output/events'
echo '{"ixo_event": [{"eventid": 7, "change_description": "installed tree", "timestamp": 0}]}' |
  run "$prefix/bin/quarn" set "$events/all" ixo_events_short -
out=$(run "$prefix/bin/ixo_show_output" -e 2>&1) || fail "ixo_show_output failed: $out"
case "$out" in
  *'|         7 |'*'installed tree'*) ;;
  *) fail "unexpected ixo_show_output output: $out" ;;
esac
out=$(run "$prefix/bin/ixo_show_stats" statistics 2>&1) || true
case "$out" in
  *'not installed'*) fail "ixo_show_stats did not find the installed database library: $out" ;;
esac
# An error code of the detection service (module 7902, entry 6), named by
# the installed error table, which libplok finds beside itself.
printf '#include <stdio.h>\n#include <ixo/platform/plok/plok.h>\nint main(void) { puts(plok_strerror(PLOK_CODE(7902, 6))); return 0; }\n' \
  > "$work/text.c"
cc -std=c11 -Werror "$work/text.c" -o "$work/text" -I"$prefix/include" -L"$prefix/$libdir" -lplok \
  -Wl,-rpath,"$prefix/$libdir"
out=$(run "$work/text")
[ "$out" = "Requested module is not Initialised yet" ] || fail "error text from the installed table: $out"

# A trace record round trip.
run "$prefix/bin/mirtel" write installed/buf 0x10100000001 "installed tool"
out=$(run "$prefix/bin/mirtel" show installed/buf)
case "$out" in
  *'#0 id=0x10100000001'*'args: "installed tool"') ;;
  *) fail "unexpected mirtel output: $out" ;;
esac

# libkorvun through pkg-config alone.
run bash "$root/tests/korvun/run_consumer.sh" --installed "$prefix" >/dev/null
# Only the module exports the block readers; the installed header must not
# offer them to a program linking libkorvun.
# (The same program without the call compiles, so only the call can fail.)
printf '#include <korvun/korvun.h>\nint main(void) { return 0; }\n' > "$work/plain.c"
cc -std=c11 -Werror -c "$work/plain.c" -o "$work/plain.o" -I"$prefix/include"
printf '#include <korvun/korvun.h>\nint main(void) { return tap_read_block(0, 0, 0, 0); }\n' > "$work/block.c"
if cc -std=c11 -Werror=implicit-function-declaration -c "$work/block.c" -o "$work/block.o" \
     -I"$prefix/include" 2>/dev/null; then
  fail "the installed korvun.h declares tap_read_block"
fi

# The Python tools on the installed platform libraries, reading what the
# tool wrote.
python=${PYTHON:-python3}
if "$python" -c 'import ixotools' 2>/dev/null; then
  out=$(run env IXO_LIB_DIR="$prefix/$libdir" "$python" - <<'PY'
from ixotools.platform import Database
with Database("/oper/ixo/gl/output/events/", read_only=True) as db:
    print([e["change_description"] for e in db.get("all", "ixo_events_short")["ixo_event"]])
PY
  ) || fail "the Python tools failed on the installed libraries: $out"
  [ "$out" = "['installed tree']" ] || fail "unexpected Python output: $out"
fi
echo "installation works from a prefix given at install time"
