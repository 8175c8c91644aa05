# vantorque shell integration for zsh: reports every command line typed at the prompt to the
# recorder. `vantorque shell` sources this file.

typeset -g __VQ_EXE=@EXE@
typeset -g __VQ_SESSION=@SESSION@
typeset -gi __VQ_SEQ=0
typeset -gi __VQ_ACTIVE=0
typeset -gi __VQ_T0=0
zmodload zsh/datetime 2>/dev/null

# The text escaped for a JSON string, without a line end.
__vq_json() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  s=${s//[[:cntrl:]]/}
  print -rn -- "$s"
}

# Milliseconds since 1970-01-01 UTC.
__vq_now_ms() {
  if [[ -n "${EPOCHREALTIME-}" ]]; then
    local secs=${EPOCHREALTIME%%[.,]*} frac=${EPOCHREALTIME#*[.,]}
    print -rn -- $(( secs * 1000 + 10#${(r:3::0:)frac} ))
  else
    print -rn -- $(( $(date +%s) * 1000 ))
  fi
}

# Hands one report to the recorder; a failing hook never disturbs the candidate's shell.
__vq_send() {
  print -rn -- "$1" | "$__VQ_EXE" hook shell --session "$__VQ_SESSION" >/dev/null 2>&1
}

__vq_preexec() {
  (( __VQ_SEQ += 1 ))
  __VQ_ACTIVE=1
  __VQ_T0=$(__vq_now_ms)
  __vq_send "{\"event\":\"start\",\"shell\":\"zsh\",\"pid\":$$,\"cmd_id\":$__VQ_SEQ,\"ts_ms\":$__VQ_T0,\"cwd\":\"$(__vq_json "$PWD")\",\"command\":\"$(__vq_json "$1")\"}"
}

__vq_precmd() {
  local vq_status=$?
  (( __VQ_ACTIVE )) || return $vq_status
  __VQ_ACTIVE=0
  local t=$(__vq_now_ms)
  __vq_send "{\"event\":\"exit\",\"shell\":\"zsh\",\"pid\":$$,\"cmd_id\":$__VQ_SEQ,\"ts_ms\":$t,\"code\":$vq_status,\"duration_ms\":$(( t - __VQ_T0 )),\"cwd\":\"$(__vq_json "$PWD")\"}"
  return $vq_status
}

autoload -Uz add-zsh-hook
add-zsh-hook preexec __vq_preexec
# First, so that it sees the command's exit status before any other precmd function runs.
precmd_functions=(__vq_precmd ${precmd_functions:#__vq_precmd})
