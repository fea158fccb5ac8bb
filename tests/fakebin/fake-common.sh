# Shared behaviour of the stand-in tools in this directory (sourced, not run).
# Each stand-in sets TOOL (SYFT, GRYPE or DOCKER) before sourcing; every
# variable below is read with that prefix, e.g. FAKE_SYFT_EXIT.
#
#   FAKE_<TOOL>_LOG      append one line per invocation: the program name as
#                        called and the arguments, tab-separated
#   FAKE_<TOOL>_ENV_LOG  append the environment the stand-in was given, one
#                        `export NAME='value'` line per variable (sh's export -p)
#   FAKE_<TOOL>_SLEEP    seconds to sleep first (in a child process, so a
#                        time-out has a grandchild to kill)
#   FAKE_<TOOL>_STDERR   text written to standard error
#   FAKE_<TOOL>_HUGE_MB  write this many MiB of text to standard output and
#                        as many to standard error
#   FAKE_<TOOL>_SIGNAL   end by killing itself with this signal (e.g. SEGV)
#   FAKE_<TOOL>_EXIT     exit status of a scan (default 0)
#   FAKE_<TOOL>_HOLD     a FIFO: the first run writes the process ids of its
#                        caller and of itself to {FIFO}.started, then waits
#                        for a line on the FIFO (a test's point to act while
#                        a run is mid-way)
#
# Version commands print FAKE_<TOOL>_VERSION_OUTPUT (a default when unset,
# nothing when set to empty) and exit with FAKE_<TOOL>_VERSION_EXIT (default 0).
#
# The stand-ins run once per scanned image, so they are plain POSIX sh (the
# quickest shell to start) and avoid subshells and external commands.

fake_nl='
'
fake_tab='	'

# Sets REPLY to FAKE_<TOOL>_$1, or to $2 when unset.
fake_get() {
  if fake_is_set "$1"; then
    eval "REPLY=\$FAKE_${TOOL}_$1"
  else
    REPLY=$2
  fi
}

# Like fake_get, without trailing newlines (as a command substitution reads it).
fake_get_text() {
  fake_get "$@"
  while :; do
    case $REPLY in
      *"$fake_nl") REPLY=${REPLY%"$fake_nl"} ;;
      *) break ;;
    esac
  done
}

fake_is_set() {
  eval "[ -n \"\${FAKE_${TOOL}_$1+x}\" ]"
}

fake_start() {
  local IFS="$fake_tab"
  fake_get LOG
  if [ -n "$REPLY" ]; then
    printf '%s\n' "${0##*/}$fake_tab$*" >>"$REPLY"
  fi
  fake_get ENV_LOG
  if [ -n "$REPLY" ]; then
    export -p >>"$REPLY"
  fi
  fake_get SLEEP
  if [ -n "$REPLY" ]; then
    sleep "$REPLY"
  fi
  fake_get HOLD
  if [ -n "$REPLY" ] && [ ! -e "$REPLY.started" ]; then
    printf '%s %s\n' "$PPID" "$$" >"$REPLY.started"
    read -r fake_line <"$REPLY" || :
  fi
}

# Stderr text, huge output, then the exit status or signal of a run.
fake_finish() {
  fake_exit=$1
  fake_get_text STDERR
  [ -n "$REPLY" ] && printf '%s\n' "$REPLY" >&2
  fake_get HUGE_MB
  if [ -n "$REPLY" ]; then
    head -c $((REPLY * 1048576)) /dev/zero | tr '\0' 'x'
    head -c $((REPLY * 1048576)) /dev/zero | tr '\0' 'y' >&2
  fi
  fake_get SIGNAL
  if [ -n "$REPLY" ]; then
    kill -s "$REPLY" $$
    sleep 5
  fi
  exit "$fake_exit"
}

fake_version() {
  fake_get_text VERSION_OUTPUT "$1"
  printf '%s' "$REPLY"
  if ! fake_is_set VERSION_OUTPUT || [ -n "$REPLY" ]; then printf '\n'; fi
  fake_get VERSION_EXIT 0
  fake_finish "$REPLY"
}
