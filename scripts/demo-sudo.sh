# Sourced by demo.sh: what the demo needs root for while it runs, and its removal on every way
# out. Velmar starts the flashing tool from its own folder through sudo, so for the length of
# the run there are, named after the demo's process id (velmar-demo-<pid>):
#   /run/velmar-demo-<pid>/program/   a root-owned copy of build/program, which Velmar runs
#                                     from: a sudo rule must not name a file the user can replace
#   /run/velmar-demo-<pid>/sudo-environment   the emulation's two variables, for the tool only
#   /etc/sudoers.d/velmar-demo-<pid>  hands those to the tool (and, without a person at the
#                                     screen, lets the user run it without a password)
# All of it goes when the demo ends, also by Ctrl-C, TERM or a closed terminal; a run that was
# killed outright leaves it behind, and the next run removes what no live demo owns.
# Needs: SUDO, an array that is empty for root and (sudo) otherwise.

demo_id=$$
demo_root=/run/velmar-demo-$demo_id
demo_program=$demo_root/program
demo_environment=$demo_root/sudo-environment
demo_dropin=/etc/sudoers.d/velmar-demo-$demo_id
demo_children=() # ended before the root-owned files go

# A demo's files are its own while the process of that id is a demo.
demo_alive() {
  tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -q 'demo'
}

remove_dead_demos_files() {
  local path pid
  for path in /etc/sudoers.d/velmar-demo-* /run/velmar-demo-*; do
    [ -e "$path" ] || continue
    pid=${path##*velmar-demo-}
    case $pid in *[!0-9]*|'') continue ;; esac
    if [ "$pid" != "$demo_id" ] && ! demo_alive "$pid"; then
      echo "demo: removing $path, left by an earlier demo that was killed"
      "${SUDO[@]}" rm -rf -- "$path"
    fi
  done
}

# install_demo_rules USER HEADLESS: the program copy, an empty environment file and the rule.
install_demo_rules() {
  local user=$1 headless=$2 rules alias
  rules=$(mktemp)
  alias=VELMAR_DEMO_TOOLS_$demo_id
  {
    echo "Cmnd_Alias $alias = $demo_program/morvast, $demo_program/morvastHid"
    echo "Defaults!$alias env_file=\"$demo_environment\", umask=0000, umask_override"
    if [ "$headless" -eq 1 ] && [ "$(id -u)" -ne 0 ]; then
      echo "$user ALL=(root) NOPASSWD: $alias"
    fi
  } >"$rules"
  "${SUDO[@]}" visudo -cqf "$rules"
  "${SUDO[@]}" install -d -m 0755 -o root -g root "$demo_root"
  "${SUDO[@]}" cp -R --no-preserve=ownership build/program "$demo_program"
  "${SUDO[@]}" chmod -R go-w "$demo_program"
  "${SUDO[@]}" install -m 0600 -o root -g root /dev/null "$demo_environment"
  "${SUDO[@]}" install -m 0440 -o root -g root "$rules" "$demo_dropin"
  rm -f "$rules"
}

# set_demo_environment: the emulation's variables, read on standard input, for the tool.
set_demo_environment() {
  "${SUDO[@]}" tee "$demo_environment" >/dev/null
}

remove_demo_files() {
  local pid
  for pid in "${demo_children[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -e "$demo_dropin" ] || [ -e "$demo_root" ] || return 0
  # The drop-in first: without it nothing refers to the copy.
  "${SUDO[@]}" rm -rf -- "$demo_dropin" "$demo_root" \
    || echo "demo: could not remove $demo_dropin and $demo_root; remove them as root" >&2
}

# arm_demo_cleanup: every way out of the demo removes its files. bash runs the EXIT trap when
# a hang-up, an interrupt or TERM ends it too; the traps below give those ends their usual
# exit statuses.
arm_demo_cleanup() {
  trap remove_demo_files EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
