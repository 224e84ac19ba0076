# bash completion for rovak: its options, the configured games and a game's saves.
# Needs nothing from the bash-completion package; the game and save names come from
# `rovak --complete`, which reads the configuration and the save folder only.

# _rovak_dequote WORD: sets REPLY to WORD as the command will receive it, without its quotes
# and backslashes (a name with spaces is typed quoted). Nothing in it is run or expanded.
_rovak_dequote() {
    local in=$1 out="" c quote="" k
    for ((k = 0; k < ${#in}; k++)); do
        c=${in:k:1}
        if [[ -n $quote ]]; then
            if [[ $c == "$quote" ]]; then
                quote=""
            elif [[ $quote == '"' && $c == "\\" ]]; then
                ((k++))
                out+=${in:k:1}
            else
                out+=$c
            fi
        elif [[ $c == "'" || $c == '"' ]]; then
            quote=$c
        elif [[ $c == "\\" ]]; then
            ((k++))
            out+=${in:k:1}
        else
            out+=$c
        fi
    done
    REPLY=$out
}

# _rovak_offer TYPED WORD...: the words that begin with what is typed, quoted for the command line.
_rovak_offer() {
    local REPLY word
    _rovak_dequote "$1"
    local typed=$REPLY
    shift
    for word in "$@"; do
        [[ $word == "$typed"* ]] && COMPREPLY+=("$(printf '%q' "$word")")
    done
}

# _rovak_names TYPED ARGUMENT...: the names `rovak --complete ARGUMENT...` prints.
_rovak_names() {
    local typed=$1 program=${COMP_WORDS[0]} line
    shift
    [[ $program == \~/* ]] && program=$HOME/${program#\~/}
    local -a names=()
    while IFS= read -r line; do
        [[ -n $line ]] && names+=("$line")
    done < <("$program" --complete "$@" 2>/dev/null </dev/null)
    _rovak_offer "$typed" "${names[@]}"
}

_rovak() {
    local cur=${COMP_WORDS[COMP_CWORD]} i option=""
    COMPREPLY=()

    # After "--", the words are the game's command that --wrap runs.
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            if ((COMP_CWORD == i + 1)); then
                mapfile -t COMPREPLY < <(compgen -c -- "$cur" | sort -u)
            else
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi
            return 0
        fi
    done

    # The option whose values are being typed, and which of them this word is.
    for ((i = COMP_CWORD - 1; i > 0; i--)); do
        if [[ ${COMP_WORDS[i]} == -* ]]; then
            option=${COMP_WORDS[i]}
            break
        fi
    done
    local position=$((COMP_CWORD - i))

    if [[ $cur != -* ]]; then
        case "$option:$position" in
            -r:1 | --remove:1 | --history:1 | --wrap:1 | --restore:1 | --resolve:1 | --allow-deletes:*)
                _rovak_names "$cur" games
                return 0
                ;;
            --restore:2 | --resolve:2)
                local REPLY
                _rovak_dequote "${COMP_WORDS[i + 1]}"
                _rovak_names "$cur" saves "$REPLY"
                return 0
                ;;
            --resolve:3)
                _rovak_offer "$cur" keep-local keep-server keep-both
                return 0
                ;;
            -a:1 | --add:1)
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -d -- "$cur")
                return 0
                ;;
            --ca-file:1)
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
                return 0
                ;;
            --name:1 | --wrap-wait:1 | --restore:3 | --setup:1 | --setup:2)
                return 0
                ;;
        esac
    fi

    local options="-h --help -V --version -l --list -g --gui -a --add --name --recursive -r --remove -s --sync_all
        -t --sync_all_test --rehash --allow-deletes --wrap --wrap-wait --conflicts --resolve --history
        --restore --setup --ca-file --discover --json"
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return 0
}

complete -F _rovak rovak
