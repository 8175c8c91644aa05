# bash completion for vantorque
_vantorque() {
    local cur="${COMP_WORDS[COMP_CWORD]}" prev="" cword=$COMP_CWORD
    ((cword > 0)) && prev="${COMP_WORDS[cword-1]}"
    # `--opt=value` is split at the = by COMP_WORDBREAKS
    if [[ $cur == "=" ]]; then
        cur=""
        ((cword > 0)) && prev="${COMP_WORDS[cword-1]}"
    elif [[ $prev == "=" ]] && ((cword > 1)); then
        prev="${COMP_WORDS[cword-2]}"
    fi
    local cmd="vantorque" skip=0 i w
    for ((i = 1; i < COMP_CWORD; i++)); do
        w="${COMP_WORDS[i]}"
        if ((skip)); then
            skip=0
            [[ $w == "=" ]] && skip=1
            continue
        fi
        case "$w" in
        --*=*) continue ;;
        -*)
            case "$cmd:$w" in
@valued@
            esac
            continue ;;
        esac
        case "$cmd:$w" in
@subs@
        esac
    done
    case "$cmd:$prev" in
@values@
@files@
    esac
    local opts="" words=""
    case "$cmd" in
@words@
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
    fi
    return 0
}
complete -F _vantorque -o bashdefault -o default vantorque
