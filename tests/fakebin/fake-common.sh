# Shared behaviour of the stand-in tools in this directory (sourced, not run).
# Each stand-in sets TOOL (SYFT, GRYPE or DOCKER) before sourcing; every
# variable below is read with that prefix, e.g. FAKE_SYFT_EXIT.
#
#   FAKE_<TOOL>_LOG      append one line per invocation: the program name as
#                        called and the arguments, tab-separated
#   FAKE_<TOOL>_SLEEP    seconds to sleep first (in a child process, so a
#                        time-out has a grandchild to kill)
#   FAKE_<TOOL>_STDERR   text written to standard error
#   FAKE_<TOOL>_HUGE_MB  write this many MiB of text to standard output and
#                        as many to standard error
#   FAKE_<TOOL>_SIGNAL   end by killing itself with this signal (e.g. SEGV)
#   FAKE_<TOOL>_EXIT     exit status of a scan (default 0)
#
# Version commands print FAKE_<TOOL>_VERSION_OUTPUT (a default when unset,
# nothing when set to empty) and exit with FAKE_<TOOL>_VERSION_EXIT (default 0).

fake_var() {
  local name="FAKE_${TOOL}_$1"
  printf '%s' "${!name-$2}"
}

fake_is_set() {
  local name="FAKE_${TOOL}_$1"
  [ -n "${!name+x}" ]
}

fake_start() {
  local log sleep_for
  log=$(fake_var LOG)
  if [ -n "$log" ]; then
    (IFS=$'\t'; printf '%s\n' "$(basename "$0")"$'\t'"$*") >>"$log"
  fi
  sleep_for=$(fake_var SLEEP)
  if [ -n "$sleep_for" ]; then
    sleep "$sleep_for"
  fi
}

# Stderr text, huge output, then the exit status or signal of a run.
fake_finish() {
  local default_exit=$1 text mb sig
  text=$(fake_var STDERR)
  [ -n "$text" ] && printf '%s\n' "$text" >&2
  mb=$(fake_var HUGE_MB)
  if [ -n "$mb" ]; then
    head -c $((mb * 1048576)) /dev/zero | tr '\0' 'x'
    head -c $((mb * 1048576)) /dev/zero | tr '\0' 'y' >&2
  fi
  sig=$(fake_var SIGNAL)
  if [ -n "$sig" ]; then
    kill -s "$sig" $$
    sleep 5
  fi
  exit "$default_exit"
}

fake_version() {
  printf '%s' "$(fake_var VERSION_OUTPUT "$1")"
  fake_is_set VERSION_OUTPUT && [ -z "$(fake_var VERSION_OUTPUT)" ] || printf '\n'
  fake_finish "$(fake_var VERSION_EXIT 0)"
}
