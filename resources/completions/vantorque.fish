# fish completion for vantorque
function __vantorque_node
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l cmd vantorque
    set -l skip 0
    for w in $tokens
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $w
            case '--*=*'
                continue
            case '-*'
                switch "$cmd:$w"
@valued@
                end
                continue
        end
        switch "$cmd:$w"
@subs@
        end
    end
    echo $cmd
end

function __vantorque_at
    test (__vantorque_node) = $argv[1]
end

complete -c vantorque -f
@lines@
