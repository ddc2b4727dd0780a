# bash completion for vornix. The commands and their options are read from
# the program's own help, so they are always those of the installed program.
_vornix()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local program=${COMP_WORDS[0]} command=""
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in -*) ;; *) command=${COMP_WORDS[i]}; break ;; esac
    done
    if [[ -z $command ]]; then
        local commands
        commands=$("$program" --help 2>/dev/null | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z]*\).*/\1/p')
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    case $prev in
        --pcap|--delivered|--timeline|--stats|--trace-file|--vde)
            COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --bring-up|--trace-bring-up)
            COMPREPLY=($(compgen -W "show fold skip" -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        local options
        options=$("$program" help "$command" 2>/dev/null | grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z]*' | tr -d ' ,')
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $command in
        run) COMPREPLY=($(compgen -f -X '!*.toml' -- "$cur")); compopt -o plusdirs 2>/dev/null ;;
        replay) COMPREPLY=($(compgen -f -X '!*.pcap' -- "$cur")); compopt -o plusdirs 2>/dev/null ;;
        help) COMPREPLY=($(compgen -W "$("$program" --help 2>/dev/null | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z]*\).*/\1/p')" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -f -- "$cur")) ;;
    esac
}
complete -F _vornix vornix
