#!/bin/sh
# Writes the bash completion of a program from its own --help: the subcommands it lists and the
# flags each one takes, so the completion cannot drift from the options; file names after the
# options that take a file, the ports 1..8 after --port.
#   cmake/completion.sh PROGRAM NAME OUT [SUBCOMMAND...]
set -eu
program=$1 name=$2 out=$3
shift 3
func=_$(echo "$name" | tr -c 'a-zA-Z0-9\n' _)

# Every -x and --long name at the start of a line of the help.
flags() { "$program" "$@" --help | grep -oE '^ +(-[a-zA-Z],)?--[a-z][-a-z0-9]*' | tr -d ' ' | tr ',' ' ' | tr '\n' ' '; }

{
    echo "# bash completion for $name, written from its --help by cmake/completion.sh"
    echo "$func() {"
    echo '    local cur prev words cword'
    echo '    _init_completion || return'
    echo '    case $prev in'
    echo '        -d|--device|--csv|--record|--link|--db|--ca-file|--mqtt-password-file) _filedir; return ;;'
    echo '        -p|--port) mapfile -t COMPREPLY < <(compgen -W "1 2 3 4 5 6 7 8" -- "$cur"); return ;;'
    echo '        --corrupt-mode) mapfile -t COMPREPLY < <(compgen -W "low7 two bit7" -- "$cur"); return ;;'
    echo '    esac'
    if [ $# -gt 0 ]; then
        echo '    local sub="" i'
        echo '    for ((i = 1; i < cword; i++)); do'
        echo "        case \${words[i]} in $(echo "$*" | tr ' ' '|')) sub=\${words[i]}; break ;; esac"
        echo '    done'
        echo '    local choices'
        echo '    case $sub in'
        echo "        '') choices=\"$* $(flags)\" ;;"
        for sub in "$@"; do
            echo "        $sub) choices=\"$(flags "$sub")\" ;;"
        done
        echo '    esac'
    else
        echo "    local choices=\"$(flags)\""
    fi
    echo '    mapfile -t COMPREPLY < <(compgen -W "$choices" -- "$cur")'
    echo "}"
    echo "complete -F $func $name"
} >"$out"
