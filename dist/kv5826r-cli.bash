# bash completion for kv5826r-cli
_kv5826r_cli()
{
    local cur prev words cword
    _init_completion || return

    local commands="read poll find address set-address count identify serials write-serials provision ports assign help"
    local common="--port --baud --addr --timeout --retries --json --log --unit --help --version"
    case $prev in
        --port)
            COMPREPLY=($(compgen -f -- "$cur") $(compgen -W "$(ls /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* 2>/dev/null)" -- "$cur"))
            return ;;
        --baud|--rates)
            COMPREPLY=($(compgen -W "9600 19200 38400" -- "$cur"))
            return ;;
        --log|--serials|-o)
            _filedir
            return ;;
        --addr|--timeout|--retries|--unit|--start|--count|--interval|--samples|--give-up|--positions|--first|--set-address|--expect|--tolerance|--addrs|--answer-ms)
            return ;;
        --fn)
            COMPREPLY=($(compgen -W "3 4" -- "$cur"))
            return ;;
    esac

    local cmd="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --port|--baud|--addr|--timeout|--retries|--log|--unit|--fn|--start|--count|--interval|--samples|--give-up|--positions|--first|--set-address|--serials|--expect|--tolerance|--rates|--addrs|--answer-ms|-o)
                ((i++)) ;;
            -*) ;;
            *) cmd=${words[i]}; break ;;
        esac
    done

    local own=""
    case $cmd in
        read) own="--fn --start --count" ;;
        poll) own="--fn --start --count --interval --samples --give-up" ;;
        find) own="--scan --rates --addrs --answer-ms" ;;
        serials) own="--positions -o" ;;
        write-serials) own="--first --skip-empty" ;;
        provision) own="--find --answer-ms --set-address --serials --first --skip-empty --expect --tolerance --samples" ;;
        assign) own="--remove" ;;
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
        "") ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$common $own" -- "$cur"))
    elif [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $cmd == write-serials ]]; then
        _filedir
    fi
}
complete -F _kv5826r_cli kv5826r-cli
