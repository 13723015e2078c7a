# bash completion for veldrin and veldrin-sftp
_veldrin() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    if [ "$cword" -eq 1 ]; then
        COMPREPLY=($(compgen -W "login trust forget mount unmount blockers status version module window terminal admin --help --version" -- "$cur"))
        return
    fi
    case "${words[1]}" in
        login)
            case "$prev" in
                --key) COMPREPLY=($(compgen -f -- "$cur")); return ;;
            esac
            COMPREPLY=($(compgen -W "--password-stdin --key --passphrase-stdin --yes --fingerprint --no-check" -- "$cur")) ;;
        trust) COMPREPLY=($(compgen -W "--yes --fingerprint" -- "$cur")) ;;
        mount) [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--remember" -- "$cur")) ;;
        forget)
            # The servers of the volumes mounted at login.
            COMPREPLY=($(compgen -W "$(cat "${XDG_CONFIG_HOME:-$HOME/.config}/veldrin/volumes" 2>/dev/null)" -- "$cur")) ;;
        unmount | blockers)
            # The mount points and the URLs of the mounted volumes.
            COMPREPLY=($(compgen -W "$(awk '$3 == "fuse.veldrinsftp" { print $2; print $1 }' /proc/self/mounts 2>/dev/null)" -- "$cur"))
            [ "${words[1]}" = unmount ] && [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--forget" -- "$cur")) ;;
        module) COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
        terminal) COMPREPLY=($(compgen -d -- "$cur")) ;;
        admin)
            if [ "$cword" -eq 2 ]; then
                COMPREPLY=($(compgen -W "status on off trash delete move copy rename mkdir" -- "$cur"))
            elif [ "$prev" = --to ]; then
                COMPREPLY=($(compgen -d -- "$cur"))
            else
                case "${words[2]}" in
                    move | copy | rename) COMPREPLY=($(compgen -f -W "--to" -- "$cur")) ;;
                    trash | delete | mkdir) COMPREPLY=($(compgen -f -- "$cur")) ;;
                esac
            fi ;;
    esac
}
_veldrin_sftp() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [ "$prev" = -o ]; then
        COMPREPLY=($(compgen -W "request_timeout= max_entries= channels= ro allow_other" -- "$cur"))
        compopt -o nospace 2>/dev/null
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--probe --foreground --debug -o --report-fd --help --version" -- "$cur"))
    else
        COMPREPLY=($(compgen -d -- "$cur"))
    fi
}
complete -F _veldrin veldrin
complete -F _veldrin_sftp veldrin-sftp
