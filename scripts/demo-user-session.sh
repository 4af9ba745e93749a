#!/usr/bin/env bash
# The demo runs as root for its print queue alone; the agent belongs to the user who called
# sudo, in that user's desktop session: their session bus (the tray host, the keyring, the one
# agent per user), their runtime folder and their home. Stock sudo keeps DISPLAY and XAUTHORITY
# but drops DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and WAYLAND_DISPLAY: they are taken from the
# caller's own environment (the nearest process above this one that runs as that user: sudo
# itself or the shell that started it), else from the runtime folder the login made
# (/run/user/<uid> and its socket "bus").
#
# Usage: scripts/demo-user-session.sh who            the user and the bus, one line
#        scripts/demo-user-session.sh running        exit 0 when a Kelvra agent is on that bus
#        scripts/demo-user-session.sh forget ID...   removes the keyring items of these computers
#        scripts/demo-user-session.sh run CMD...     CMD as that user in that session (on a bus
#                                                    of its own when the session has none)
#        scripts/demo-user-session.sh run-alone CMD...  CMD as that user on a bus of its own
# Not started through sudo (or sudo from root), the caller is the user, as they are.
set -euo pipefail
secret_service=com.dorvanek.kelvra.agent

# One variable of the environment a process started with; nothing when it is not there.
started_with() {  # pid name
  tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | sed -n "s/^$2=//p" | head -n 1
}

# The nearest process above this one whose real user is `uid`.
callers_process() {  # uid
  local pid=$PPID real parent
  while [[ $pid -gt 1 ]]; do
    real=$(awk '/^Uid:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 0
    [[ $real == "$1" ]] && { echo "$pid"; return 0; }
    parent=$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 0
    pid=${parent:-0}
  done
}

as_user=()
name=$(id -un)
if [[ $(id -u) -eq 0 && -n ${SUDO_UID:-} && ${SUDO_UID} != 0 ]]; then
  IFS=: read -r name _ uid gid _ home _ < <(getent passwd "$SUDO_UID") || {
    echo "demo: no user with the id $SUDO_UID" >&2
    exit 1
  }
  caller=$(callers_process "$uid")
  bus=; runtime=; wayland=
  if [[ -n $caller ]]; then
    bus=$(started_with "$caller" DBUS_SESSION_BUS_ADDRESS)
    runtime=$(started_with "$caller" XDG_RUNTIME_DIR)
    wayland=$(started_with "$caller" WAYLAND_DISPLAY)
  fi
  if [[ -z $runtime && -d /run/user/$uid && $(stat -c %u "/run/user/$uid") == "$uid" ]]; then
    runtime=/run/user/$uid
  fi
  if [[ -z $bus && -n $runtime && -S $runtime/bus ]]; then bus=unix:path=$runtime/bus; fi
  export HOME=$home USER=$name LOGNAME=$name
  unset MAIL DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR WAYLAND_DISPLAY
  [[ -n $bus ]] && export DBUS_SESSION_BUS_ADDRESS=$bus
  [[ -n $runtime ]] && export XDG_RUNTIME_DIR=$runtime
  [[ -n $wayland ]] && export WAYLAND_DISPLAY=$wayland
  as_user=(setpriv --reuid="$uid" --regid="$gid" --init-groups --)
fi
bus=${DBUS_SESSION_BUS_ADDRESS:-}

action=${1:-}
shift || true
case $action in
  who)
    echo "$name on ${bus:-no session bus of theirs (the agent gets a bus of its own)}" ;;
  running)
    [[ -n $bus ]] || exit 1
    "${as_user[@]}" gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner "$secret_service" 2>/dev/null | grep -q true ;;
  forget)
    # Without the session's bus the agent had no keyring either.
    [[ -n $bus ]] || exit 0
    for id in "$@"; do
      "${as_user[@]}" secret-tool clear service "$secret_service" account "$id" 2>/dev/null || true
    done ;;
  run)
    [[ -n $bus ]] && exec "${as_user[@]}" "$@"
    # No session bus to join: a bus of the agent's own, rather than one it would start by itself
    # and leave behind.
    exec "${as_user[@]}" dbus-run-session -- "$@" ;;
  run-alone)
    exec "${as_user[@]}" dbus-run-session -- "$@" ;;
  *)
    sed -n '10,16p' "$0" >&2
    exit 2 ;;
esac
