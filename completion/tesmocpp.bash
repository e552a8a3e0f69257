# SPDX-License-Identifier: MIT
# bash completion for raw2png, rawscan and tesmo                -*- shell-script -*-
#
# The options come from the command's own --help, so a new option completes
# with no edit here. An option whose --help line names a value ("--width W")
# takes the next word: a file for a name like FILE.png or PATH, one of the
# words of a name like "a|b", nothing for a number.

# The value an option takes, as its --help line names it, or nothing for a flag.
_tesmocpp_value_of()
{
    local option=$1 line
    while read -r line; do
        if [[ $line == "$option "* || $line == "$option="* ]]; then
            line=${line#"$option"}
            line=${line#[ =]}
            printf '%s\n' "${line%% *}"
            return
        fi
    done
}

_tesmocpp()
{
    local cur prev words cword split
    _init_completion -s || return

    # After "--" every word is a file.
    local i
    for ((i = 1; i < cword; i++)); do
        [[ ${words[i]} == -- ]] && { _filedir; return; }
    done

    local help value
    help=$("$1" --help 2>/dev/null) || return
    if [[ $prev == -* ]]; then
        value=$(_tesmocpp_value_of "$prev" <<<"$help")
        if [[ $value == *[a-z]*"|"* ]]; then
            COMPREPLY=($(compgen -W "${value//|/ }" -- "$cur"))
            return
        elif [[ $value == *.[a-z]* || $value == *PATH* ]]; then
            _filedir
            return
        elif [[ -n $value ]]; then
            return
        fi
    fi
    $split && return

    if [[ $cur == -* ]]; then
        local options
        options=$(_parse_help - <<<"$help")
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    _filedir
} &&
    complete -F _tesmocpp raw2png rawscan tesmo

# ex: filetype=sh
