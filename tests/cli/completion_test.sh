#!/usr/bin/env bash
# The shells' completions of rovak, run against the real program and a configuration in a
# private home: the games of the configuration, the saves in a game's folder and the options
# are what each shell offers. Usage: completion_test.sh bash|zsh|fish ROVAK COMPLETIONS_DIR.
# Exits 77 (skipped) when the shell is not installed.
set -euo pipefail
shell=$1
rovak=$(realpath "$2")
completions=$(realpath "$3")

command -v "$shell" >/dev/null || { echo "$shell is not installed"; exit 77; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/config/rovak" "$home/saves/one" "$home/saves/b" "$home/bin"
touch "$home/saves/one/slot1.sav" "$home/saves/one/slot 2.sav" "$home/saves/b/x.sav"
# What an interrupted write leaves is no save, and a folder inside a save folder neither.
mkdir "$home/saves/b/sub"
cat >"$home/config/rovak/config.toml" <<TOML
[server]
url = "http://127.0.0.1:9"
usuari = "u"
contrasenya = "p"

[videojocs_habilitats]

[[videojocs_habilitats.list]]
nom = "Joc Un"
path = "$home/saves/one"
partides_guardades = []

[[videojocs_habilitats.list]]
nom = "B"
path = "$home/saves/b"
partides_guardades = []
TOML
ln -s "$rovak" "$home/bin/rovak"
export HOME=$home XDG_CONFIG_HOME=$home/config PATH="$home/bin:$PATH" LC_ALL=C.UTF-8

# offers WORD...: what the shell offers for the last word, one per line, sorted. The words
# are as typed, quotes included.
offers_bash() {
    bash --norc --noprofile -c '
        source "$1/rovak.bash"
        complete -p rovak >/dev/null || { echo "no completion for rovak"; exit 1; }
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        _rovak
        ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}"' _ "$completions" "$@"
}
# zsh's completion system needs a terminal; its builtins are stood in for by functions that
# print what they are given, so the function's own choices are what is checked.
offers_zsh() {
    zsh -f -c '
        compadd() {
            local -a offered
            if [[ $1 == -a ]]; then offered=("${(@P)2}"); else offered=("$@"); fi
            print -rl -- "${(@M)offered:#${PREFIX}*}"
        }
        _describe() { compadd "${(@)${(@P)4}%%:*}" }
        _directories() { print -r -- "(directories)" }
        _files() { print -r -- "(files)" }
        _normal() { print -r -- "(command $words[1])" }
        _message() { :; }
        # Loading the file runs it once, as the completion system does; that run sees no words.
        source "$1/_rovak" >/dev/null
        shift
        words=("$@") CURRENT=$# PREFIX=${@[-1]}
        _rovak' _ "$completions" "$@"
}
offers_fish() {
    fish --no-config -c 'source $argv[1]/rovak.fish; complete -C (string join " " -- $argv[2..-1])' \
        "$completions" "$@" | cut -f1
}

# The syntax of the whole file first: a mistake in a branch no case reaches shows here.
case $shell in
    bash) bash -n "$completions/rovak.bash" ;;
    zsh) zsh -n "$completions/_rovak" ;;
    fish) fish --no-execute "$completions/rovak.fish" ;;
esac

failures=0
# The option the scripts use is for them alone: people do not meet it in the help.
if "$rovak" --help | grep -q -- --complete; then
    echo "FAIL rovak --help lists --complete"
    failures=$((failures + 1))
fi
# Each case: the words typed (the last one being completed), then what is offered.
check() {
    local expected=$1 actual
    shift
    actual=$("offers_$shell" "$@" | LC_ALL=C sort)
    expected=$(printf '%s' "$expected" | tr ';' '\n')
    if [ "$shell" = bash ] && [ -n "$expected" ]; then
        # bash puts its offers on the command line as they are: quoted.
        expected=$(while IFS= read -r line; do printf '%q\n' "$line"; done <<<"$expected")
    fi
    expected=$(printf '%s' "$expected" | LC_ALL=C sort)
    if [ "$actual" != "$expected" ]; then
        echo "FAIL [$shell] $*: offered"
        echo "$actual"
        echo "expected"
        echo "$expected"
        failures=$((failures + 1))
    fi
}
check 'B;Joc Un' rovak -r ''
check 'Joc Un' rovak --remove J
check 'B;Joc Un' rovak --history ''
check 'B;Joc Un' rovak --wrap ''
check 'B;Joc Un' rovak --allow-deletes B ''
check 'x.sav' rovak --restore B ''
check 'slot 2.sav;slot1.sav' rovak --restore "'Joc Un'" ''
check 'slot1.sav' rovak --resolve 'Joc\ Un' slot1
check 'keep-both;keep-local;keep-server' rovak --resolve B x.sav ''
check '--history' rovak --hist
check '--wrap;--wrap-wait' rovak --wra
check '--discover' rovak --disc
# A save of a game that is not configured, and a value no list can offer.
check '' rovak --restore Nope ''
check '' rovak --restore B x.sav ''

# Without a configuration, nothing is offered and nothing is created.
rm -rf "$home/config"
check '' rovak -r ''
[ ! -e "$home/config/rovak" ] ||
    { echo "FAIL [$shell] completing created $home/config/rovak"; failures=$((failures + 1)); }

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "completion_test: every case passed in $shell"
