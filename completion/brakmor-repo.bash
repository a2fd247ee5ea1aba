# bash completion for brakmor-repo
#
# Completes the command word, then the flags of that command, and after
# --path a directory, after --in and --out a file name or "-". A value may also
# follow "=" (--path=/srv/repo). Needs bash alone, not the bash-completion
# package. The flags here are compared with what the program accepts by the
# test suite, so a flag added to a command fails the tests until it is
# listed here too.

_brakmor_repo() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  local prev=""
  ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
  COMPREPLY=()

  # bash splits "--path=/srv" into "--path", "=", "/srv".
  if [[ "$cur" == "=" ]]; then
    prev="${COMP_WORDS[COMP_CWORD - 1]}"
    cur=""
  elif [[ "$prev" == "=" ]] && ((COMP_CWORD > 1)); then
    prev="${COMP_WORDS[COMP_CWORD - 2]}"
  fi

  if ((COMP_CWORD == 1)); then
    local commands="create info break-lock list rebuild scan forget prune repair health export import inspect version"
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    return 0
  fi

  local flags
  case "${COMP_WORDS[1]}" in
    create) flags="--path --name --hardened" ;;
    break-lock) flags="--path" ;;
    info | rebuild) flags="--path --json" ;;
    list | health) flags="--path --json --metrics" ;;
    scan) flags="--path --deep --subset --max-duration --max-read-rate --json --metrics" ;;
    forget)
      flags="--path --backup --keep-last --keep-hourly --keep-daily --keep-weekly --keep-monthly --keep-yearly"
      flags+=" --keep-within --apply --json"
      ;;
    prune) flags="--path --apply --json --metrics" ;;
    repair) flags="--path --in --from --backup --apply --json --metrics" ;;
    export) flags="--path --backup --out --json" ;;
    import) flags="--path --in --skip-existing --json --metrics" ;;
    inspect) flags="--in --json" ;;
    *) return 0 ;;
  esac

  # The value of a text flag; the program takes it with one dash as well.
  case "$prev" in
    --path | -path | --from | -from)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0
      ;;
    --in | -in | --out | -out | --metrics | -metrics)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      # "-": the standard stream, for import, inspect and export alone.
      if [[ "$prev" != *metrics && " import inspect export " == *" ${COMP_WORDS[1]} "* ]] &&
        [[ -z "$cur" || "$cur" == "-" ]]; then
        COMPREPLY+=("-")
      fi
      return 0
      ;;
    --name | -name | --backup | -backup | --keep-* | -keep-*)
      return 0
      ;;
  esac

  # Flags not given yet: a second one would only replace the first. Only
  # forget's --backup adds up (each names one more backup), and repair's
  # sources (each one more copy to look in).
  local word unused=""
  for word in $flags; do
    local pair="${COMP_WORDS[1]} $word"
    if [[ "$pair" == "forget --backup" || "$pair" == "repair --in" || "$pair" == "repair --from" || " ${COMP_WORDS[*]:2:COMP_CWORD-2} " != *" $word "* ]]; then
      unused+=" $word"
    fi
  done
  mapfile -t COMPREPLY < <(compgen -W "$unused" -- "$cur")
  return 0
}

complete -F _brakmor_repo brakmor-repo
