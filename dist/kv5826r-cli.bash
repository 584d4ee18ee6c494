# bash completion for kv5826r-cli
_kv5826r_cli()
{
    local cur prev words cword
    _init_completion || return

    local commands="read poll find address set-address count identify serials write-serials provision ports assign records help"
    local common="--port --baud --addr --timeout --retries --json --log --unit --station --push --low-latency --help --version"
    # The ports the window lists; KV5826R_DEV_ROOT stands in for / as it does for the programs.
    local coms="COM1 COM2 COM3 COM4 COM5 COM6 COM7 COM8 COM9 COM10 COM11 COM12 COM13 COM14 COM15 COM16"
    local root=${KV5826R_DEV_ROOT%/}
    local byid devs
    byid=$(compgen -G "$root/dev/serial/by-id/*")
    devs=$(compgen -G "$root/dev/ttyUSB*"; compgen -G "$root/dev/ttyACM*"; compgen -G "$root/dev/ttyS*")
    case $prev in
        --port)
            COMPREPLY=($(compgen -W "$coms $byid $devs" -- "$cur") $(compgen -f -- "$cur"))
            return ;;
        --baud|--rates)
            COMPREPLY=($(compgen -W "9600 19200 38400" -- "$cur"))
            return ;;
        --log|--serials|-o)
            _filedir
            return ;;
        --addr|--timeout|--retries|--unit|--station|--start|--count|--interval|--samples|--give-up|--positions|--first|--set-address|--expect|--tolerance|--addrs|--answer-ms|--push|--db|--since|--statement-timeout-ms)
            return ;;
        --format)
            COMPREPLY=($(compgen -W "csv junit" -- "$cur"))
            return ;;
        --fn)
            COMPREPLY=($(compgen -W "3 4" -- "$cur"))
            return ;;
    esac

    local cmd="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --port|--baud|--addr|--timeout|--retries|--log|--unit|--station|--fn|--start|--count|--interval|--samples|--give-up|--positions|--first|--set-address|--serials|--expect|--tolerance|--rates|--addrs|--answer-ms|--push|--db|--since|--statement-timeout-ms|--format|-o)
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
        records) own="--db --since --statement-timeout-ms --format -o" ;;
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
        "") ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$common $own" -- "$cur"))
    elif [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $cmd == write-serials ]]; then
        _filedir
    elif [[ $cmd == records ]]; then
        # records push|find|summary|export|report, then the record files.
        if [[ ${words[cword-1]} == records ]]; then
            COMPREPLY=($(compgen -W "push find summary export report" -- "$cur"))
        else
            _filedir
        fi
    elif [[ $cmd == assign ]]; then
        # assign COMn DEVICE: the port, then an adapter by its stable name (or any path).
        local n=0
        for ((i = i + 1; i < cword; i++)); do
            [[ ${words[i]} == -* ]] || ((n++))
        done
        if ((n == 0)); then
            COMPREPLY=($(compgen -W "$coms" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$byid" -- "$cur") $(compgen -f -- "$cur"))
        fi
    fi
}
complete -F _kv5826r_cli kv5826r-cli
