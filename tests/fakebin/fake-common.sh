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

# The stand-ins run many times per scan: the helpers below avoid subshells
# and external commands, so a run costs little more than starting bash.

# Sets REPLY to FAKE_<TOOL>_$1, or to $2 when unset.
fake_get() {
  local name="FAKE_${TOOL}_$1"
  REPLY=${!name-$2}
}

# Like fake_get, without trailing newlines (as a command substitution reads it).
fake_get_text() {
  fake_get "$@"
  while [[ $REPLY == *$'\n' ]]; do REPLY=${REPLY%$'\n'}; done
}

fake_is_set() {
  local name="FAKE_${TOOL}_$1"
  [ -n "${!name+x}" ]
}

fake_start() {
  local IFS=$'\t'
  fake_get LOG
  if [ -n "$REPLY" ]; then
    printf '%s\n' "${0##*/}"$'\t'"$*" >>"$REPLY"
  fi
  fake_get SLEEP
  if [ -n "$REPLY" ]; then
    sleep "$REPLY"
  fi
}

# Stderr text, huge output, then the exit status or signal of a run.
fake_finish() {
  local default_exit=$1 mb
  fake_get_text STDERR
  [ -n "$REPLY" ] && printf '%s\n' "$REPLY" >&2
  fake_get HUGE_MB
  mb=$REPLY
  if [ -n "$mb" ]; then
    head -c $((mb * 1048576)) /dev/zero | tr '\0' 'x'
    head -c $((mb * 1048576)) /dev/zero | tr '\0' 'y' >&2
  fi
  fake_get SIGNAL
  if [ -n "$REPLY" ]; then
    kill -s "$REPLY" $$
    sleep 5
  fi
  exit "$default_exit"
}

fake_version() {
  fake_get_text VERSION_OUTPUT "$1"
  printf '%s' "$REPLY"
  if ! fake_is_set VERSION_OUTPUT || [ -n "$REPLY" ]; then printf '\n'; fi
  fake_get VERSION_EXIT 0
  fake_finish "$REPLY"
}
