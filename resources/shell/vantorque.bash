# vantorque shell integration for bash: reports every command line typed at the prompt to the
# recorder. `vantorque shell` sources this file. It replaces any existing DEBUG trap.

__VQ_EXE=@EXE@
__VQ_SESSION=@SESSION@
__VQ_SEQ=0
__VQ_ACTIVE=0
__VQ_T0=0
# Nothing runs reported until the first prompt: not this file, not the start-up file around it.
__VQ_AT_PROMPT=0

# The text escaped for a JSON string, without a line end.
__vq_json() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  s=${s//[[:cntrl:]]/}
  printf '%s' "$s"
}

# Milliseconds since 1970-01-01 UTC.
__vq_now_ms() {
  if [[ -n "${EPOCHREALTIME-}" ]]; then
    local t=${EPOCHREALTIME/[.,]/}
    printf '%s' "${t%???}"
  else
    printf '%s000' "$(date +%s)"
  fi
}

# Hands one report to the recorder; a failing hook never disturbs the candidate's shell.
__vq_send() {
  printf '%s' "$1" | "$__VQ_EXE" hook shell --session "$__VQ_SESSION" >/dev/null 2>&1
}

# The newest history entry's number and text, or nothing without history.
__vq_history() {
  local line
  line=$(HISTTIMEFORMAT= builtin history 1 2>/dev/null)
  if [[ $line =~ ^[[:space:]]*([0-9]+)[*]?[[:space:]]+(.*)$ ]]; then
    __VQ_HNUM=${BASH_REMATCH[1]}
    __VQ_HTEXT=${BASH_REMATCH[2]}
  else
    __VQ_HNUM=
    __VQ_HTEXT=
  fi
}

# The entry that was newest when recording began; an entry is the typed line only when it is
# newer than the last one used (a line that history leaves out, such as one with a leading
# space under HISTCONTROL=ignorespace, adds none).
__vq_history
__VQ_HLAST=$__VQ_HNUM

__vq_debug() {
  # Always status 0: under extdebug any other status would skip the candidate's command.
  [[ "$__VQ_AT_PROMPT" == 1 ]] || return 0
  [[ -n "${COMP_LINE-}" ]] && return 0
  [[ "$BASH_COMMAND" == __vq_* ]] && return 0
  __VQ_AT_PROMPT=0
  local cmd=$BASH_COMMAND
  __vq_history
  if [[ -n "$__VQ_HNUM" && "$__VQ_HNUM" != "$__VQ_HLAST" ]]; then
    cmd=$__VQ_HTEXT
    __VQ_HLAST=$__VQ_HNUM
  fi
  __VQ_SEQ=$((__VQ_SEQ + 1))
  __VQ_ACTIVE=1
  __VQ_T0=$(__vq_now_ms)
  __vq_send "{\"event\":\"start\",\"shell\":\"bash\",\"pid\":$$,\"cmd_id\":$__VQ_SEQ,\"ts_ms\":$__VQ_T0,\"cwd\":\"$(__vq_json "$PWD")\",\"command\":\"$(__vq_json "$cmd")\"}"
}

__vq_prompt_start() {
  local status=$?
  # The candidate's own prompt commands that follow are not typed commands.
  __VQ_AT_PROMPT=0
  if [[ "$__VQ_ACTIVE" == 1 ]]; then
    __VQ_ACTIVE=0
    local t
    t=$(__vq_now_ms)
    __vq_send "{\"event\":\"exit\",\"shell\":\"bash\",\"pid\":$$,\"cmd_id\":$__VQ_SEQ,\"ts_ms\":$t,\"code\":$status,\"duration_ms\":$((t - __VQ_T0)),\"cwd\":\"$(__vq_json "$PWD")\"}"
  fi
  return $status
}

__vq_prompt_end() {
  __VQ_AT_PROMPT=1
}

trap '__vq_debug' DEBUG

# bash before 5.1 runs only the first element of an array PROMPT_COMMAND.
if [[ "$(declare -p PROMPT_COMMAND 2>/dev/null)" == "declare -a"* ]] &&
  ((BASH_VERSINFO[0] > 5 || (BASH_VERSINFO[0] == 5 && BASH_VERSINFO[1] >= 1))); then
  PROMPT_COMMAND=(__vq_prompt_start "${PROMPT_COMMAND[@]}" __vq_prompt_end)
else
  __vq_pc=${PROMPT_COMMAND-}
  # A value ending in ";" would make the joined text a syntax error.
  while [[ "$__vq_pc" == *[[:space:]\;] ]]; do
    __vq_pc=${__vq_pc%?}
  done
  if [[ -n "$__vq_pc" ]]; then
    PROMPT_COMMAND="__vq_prompt_start; $__vq_pc; __vq_prompt_end"
  else
    PROMPT_COMMAND="__vq_prompt_start; __vq_prompt_end"
  fi
  unset __vq_pc
fi
