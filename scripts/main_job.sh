#!/usr/bin/env bash
# The main job, end to end on a fresh machine, as a device runs the service:
# installs what it needs and builds the engine's module, the platform layers
# and the operator commands (no tests, no benchmarks); makes a recording of
# synthetic device telemetry with injected anomalies and its ground truth
# (made once: delete the build tree's recordings/ to make it anew); runs the
# reference detection process ixo-detect over it into a fresh system database
# and trace folder, on the live road: ixo-detect listens on a free loopback
# port and ixo-send plays the recording into it over TCP as a device would
# (on the telemetry's own clock, so that the results equal those of reading
# the file), then SIGTERM stops the service, which finishes what it received
# and exits 0; publishes each event to a local NATS server with JetStream
# (started here on a free loopback port, stopped at the end) and reads them
# back with ixo-events; shows what an operator sees with the commands; and ends
# with the detection score against the ground truth and a picture of the
# anomalous features. Set-up and build print one line per step.
# The build tree is build/ unless IXO_BUILD_DIR names another. Extra
# arguments go to ixo-detect, e.g.
#   bash scripts/main_job.sh --threshold 6 --cadence 60
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
py=${PYTHON:-python3}
build=${IXO_BUILD_DIR:-build}
source scripts/steps.sh

bash scripts/setup.sh --main
bash scripts/build.sh main "$build"
build=$(cd "$build" && pwd)

recordings=$build/recordings
recording=$recordings/anomalies.tap
mapping=$recordings/anomalies.l2kmap
truth=$recording.truth.json
if [ ! -s "$recording" ] || [ ! -s "$mapping" ] || [ ! -s "$truth" ]; then
  mkdir -p "$recordings"
  step "generating two hours of synthetic telemetry with injected anomalies into $recording" \
    "$recordings/generate.log" "$py" -m ixotools.generator --output "$recording" --mapping "$mapping" \
    --duration 7200 --seed 1 --anomalies all --truth "$truth"
fi

# A fresh database and trace folder for this run; the platform layers and the
# commands find them through their own settings.
run=$build/run
rm -rf "$run"
mkdir -p "$run/traces"
export QUARN_DB=$run/quarn.db MIRTEL_DIR=$run/traces IXO_LIB_DIR=$build/lib
export PYTHONPATH="$build/pymodule${PYTHONPATH:+:$PYTHONPATH}"

show() { printf '\n$ %s\n' "$*"; "$build/$1" "${@:2}"; }

# Waits (up to a minute) for a line with $1 in the service's log; prints it.
await_log() {
  for _ in $(seq 600); do
    if grep -m1 -e "$1" "$log"; then return 0; fi
    if ! kill -0 "$detect" 2>/dev/null; then cat "$log" >&2; echo "ixo-detect ended early" >&2; exit 1; fi
    sleep 0.1
  done
  echo "no '$1' from ixo-detect within a minute; its log: $log" >&2
  exit 1
}

echo
echo "== a local NATS server with JetStream, the message bus the events leave the device on"
"$py" -m ixotools.bus.local_server "$run/bus" >"$run/bus.url" 2>"$run/bus.log" &
bus_server=$!
trap 'kill -TERM "$bus_server" 2>/dev/null; wait "$bus_server" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  [ -s "$run/bus.url" ] && break
  kill -0 "$bus_server" 2>/dev/null || { cat "$run/bus.log" >&2; echo "the NATS server did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$run/bus.url" ] || { echo "the NATS server was not ready within 30 s" >&2; exit 1; }
bus=$(cat "$run/bus.url")
echo "nats-server serving on $bus"

echo
echo "== ixo-detect: the detection service, fed live over TCP by ixo-send playing the recording"
log=$run/detect.log
"$py" -m ixotools.detect.cli --listen tcp://127.0.0.1:0 --clock telemetry --mapping "$mapping" --bus "$bus" \
  --events-jsonl "$run/events.jsonl" "$@" 2>"$log" &
detect=$!
url=$(await_log "listening on tcp://" | sed 's/.*listening on //')
"$py" -m ixotools.intake.sender "$recording" "$url"
await_log "the device closed the connection" >/dev/null
kill -TERM "$detect"
wait "$detect"  # 0: stopped in order, everything received detected
# The service's log without its per-round status lines (all of it in $log).
grep -v -E '^ixo-detect: \S+ info round [0-9]+:' "$log" || true

echo
echo "== what the operator sees"
show bin/ixo_show_output -e
# One event in full: the one with the most sensor paths, as an operator would pick it from the table.
biggest=$("$py" - <<'PY'
from ixotools.platform import Database
with Database("/oper/ixo/gl/output/events/", read_only=True) as db:
    ids = [e["eventid"] for e in db.get("all", "ixo_events_short")["ixo_event"]]
    print(max(ids, key=lambda n: len(db.get(f"eventid_{n}", "ixo_event_def")["change_list"]), default=0))
PY
)
show bin/ixo_show_output -t "$biggest"
show bin/ixo_show_stats statistics
show bin/ixo_show_stats subscription details
show bin/ixo_show_trace -T

echo
echo "== the events as the fleet reads them back from the bus"
printf '\n$ ixo-events %s\n' "$bus"
"$py" -m ixotools.bus.events_cli "$bus"

echo
echo "== the events against the injected anomalies"
"$py" -m ixotools.detect.score "$truth" --plot "$run/anomalies.png" --recording "$recording" --mapping "$mapping"
echo "(open it with any image viewer, e.g. xdg-open $run/anomalies.png, or copy it off the machine)"
