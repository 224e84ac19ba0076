# fish completion for rovak: its options, the configured games and a game's saves. The names
# come from `rovak --complete`, which reads the configuration and the save folder only.

# Prints "OPTION N": the option whose values are being typed and which of them this is.
function __rovak_position
    set -l tokens (commandline -opc)
    set -l n 1
    for i in (seq (count $tokens) -1 2)
        if string match -q -- '-*' $tokens[$i]
            echo $tokens[$i]
            echo $n
            return 0
        end
        set n (math $n + 1)
    end
    return 1
end

# __rovak_value N OPTION...: true when the word typed is the Nth value of one of the options
# (N "any" for every one).
function __rovak_value
    set -l at (__rovak_position); or return 1
    contains -- $at[1] $argv[2..-1]; or return 1
    test "$argv[1]" = any; or test "$at[2]" = "$argv[1]"
end

# After "--", the words are the game's command that --wrap runs.
function __rovak_after_separator
    contains -- -- (commandline -opc)
end

function __rovak_command_word
    test (commandline -opc)[-1] = --
end

function __rovak_names
    set -l program (commandline -opc)[1]
    $program --complete $argv 2>/dev/null </dev/null
end

# The saves of the game named just after --restore or --resolve.
function __rovak_saves
    set -l tokens (commandline -opc)
    __rovak_names saves $tokens[-1]
end

complete -c rovak -f
complete -c rovak -n __rovak_command_word -a '(__fish_complete_command)'
complete -c rovak -n '__rovak_after_separator; and not __rovak_command_word' -F

set -l options 'not __rovak_after_separator'
complete -c rovak -n $options -s h -l help -d 'Print the options'
complete -c rovak -n $options -s V -l version -d 'Print the version'
complete -c rovak -n $options -s l -l list -d 'List the enabled games'
complete -c rovak -n $options -s g -l gui -d 'Open the desktop window'
complete -c rovak -n $options -s a -l add -d 'Enable the game whose saves are in a folder'
complete -c rovak -n $options -l name -d "With -a, the game's name"
complete -c rovak -n $options -l recursive -d "With -a, include the folder's subfolders"
complete -c rovak -n $options -s r -l remove -d 'Disable a game'
complete -c rovak -n $options -s s -l sync_all -d 'Synchronise every enabled game'
complete -c rovak -n $options -s t -l sync_all_test -d 'Show what a synchronisation would do'
complete -c rovak -n $options -l rehash -d 'With -s or -t, hash every save again'
complete -c rovak -n $options -l allow-deletes -d 'With -s, confirm the deletions of a game'
complete -c rovak -n $options -l wrap -d "Synchronise around a game's command"
complete -c rovak -n $options -l wrap-wait -d 'With --wrap, the longest wait before the game starts'
complete -c rovak -n $options -l conflicts -d 'List the open conflicts'
complete -c rovak -n $options -l resolve -d 'Settle the conflict of a save'
complete -c rovak -n $options -l history -d "List the former versions of a game's saves"
complete -c rovak -n $options -l restore -d 'Restore a former version of a save'
complete -c rovak -n $options -l setup -d 'Point this machine at a server'
complete -c rovak -n $options -l ca-file -d "With --setup, the server's certificate authority"
complete -c rovak -n $options -l discover -d "List the folders of this machine that hold a game's saves"
complete -c rovak -n $options -l json -d 'With -l, -s, -t, --conflicts, --history or --discover, one JSON document'

complete -c rovak -n "$options; and __rovak_value 1 -r --remove --history --wrap --restore --resolve" \
    -a '(__rovak_names games)'
complete -c rovak -n "$options; and __rovak_value any --allow-deletes" -a '(__rovak_names games)'
complete -c rovak -n "$options; and __rovak_value 2 --restore --resolve" -a '(__rovak_saves)'
complete -c rovak -n "$options; and __rovak_value 3 --resolve" -a 'keep-local keep-server keep-both'
complete -c rovak -n "$options; and __rovak_value 1 -a --add" -a '(__fish_complete_directories)'
complete -c rovak -n "$options; and __rovak_value 1 --ca-file" -F
