#compdef vantorque

_vantorque() {
    local cmd=vantorque skip=0 i w files=0
    local -a subs opts vals
    for ((i = 2; i < CURRENT; i++)); do
        w=${words[i]}
        if ((skip)); then
            skip=0
            continue
        fi
        case $w in
        (--*=*) continue ;;
        (-*)
            case "$cmd:$w" in
@valued@
            esac
            continue ;;
        esac
        case "$cmd:$w" in
@subs@
        esac
    done
    local cur=${words[CURRENT]} prev=${words[CURRENT-1]}
    case "$cmd:$prev" in
@values@
@files@
    esac
    case $cmd in
@nodes@
    esac
    if [[ $cur == -* ]]; then
        _describe -t options 'option' opts
        return
    fi
    local ret=1
    (( ${#vals} )) && compadd -a vals && ret=0
    (( ${#subs} )) && _describe -t commands 'command' subs && ret=0
    (( files )) && _files && ret=0
    return ret
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    _vantorque "$@"
else
    compdef _vantorque vantorque
fi
