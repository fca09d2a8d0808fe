# Sourced by the scripts: runs a step quietly. `step TEXT LOG COMMAND...` prints
# TEXT, sends the command's output to LOG and, if it fails, prints the end of
# the log and its name and exits with the command's status.
IXO_LOG_DIR=${IXO_LOG_DIR:-${TMPDIR:-/tmp}/ixo-logs}
mkdir -p "$IXO_LOG_DIR"

step() {
  local text=$1 log=$2 started=$SECONDS status=0
  shift 2
  printf -- '-- %s ... ' "$text"
  "$@" >"$log" 2>&1 || status=$?
  if ((status)); then
    printf 'failed\n'
    tail -n 30 "$log" | sed 's/^/   | /'
    printf -- '-- the whole output is in %s\n' "$log"
    exit "$status"
  fi
  printf 'done (%ds)\n' $((SECONDS - started))
}
