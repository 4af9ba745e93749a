#!/usr/bin/env bash
# The CUPS test rig: the real spooler with recording queues of our own. Run as root.
#
#   rig.sh start                       install the recording back end, start cupsd if needed
#   rig.sh add-queue NAME [URI]        a raw recording queue (URI default kelvrarec:/rig)
#   rig.sh set-mode NAME MODE [ARG]    ok | delay N | hold | fail | stop REASON (see kelvrarec)
#   rig.sh say NAME [LINE...]          lines the back end sends the scheduler before each job
#   rig.sh pause NAME                  stop the queue and refuse jobs
#   rig.sh default NAME                make the queue the spooler's default
#   rig.sh out-dir NAME                where the queue's documents land
#   rig.sh reset PREFIX                remove the rig's queues whose names begin with PREFIX
#   rig.sh local-start DIR [PORT]      a second cupsd on the local socket DIR/cups.sock only
#                                      (and 127.0.0.1:PORT when given); prints the socket;
#                                      lines in KELVRA_CUPS_RIG_LOCAL_CONF go into its cupsd.conf
#   rig.sh local-stop DIR              stop that second cupsd
#
# Only queues whose device is the rig's back end are ever changed or removed.
set -euo pipefail
export LC_ALL=C LANG=C
RIG=${KELVRA_CUPS_RIG_DIR:-/var/lib/kelvra-cups-rig}
BACKEND=/usr/lib/cups/backend/kelvrarec
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# lpadmin run as root also writes ~/.cups/lpoptions; keep that out of root's home.
export HOME=$RIG/home

die() { echo "rig: $*" >&2; exit 1; }

install_backend() {
  mkdir -p "$RIG/out" "$RIG/mode" "$RIG/say" "$RIG/home"
  chmod 755 "$RIG" "$RIG/mode" "$RIG/say"
  chown lp "$RIG/out" && chmod 755 "$RIG/out"
  local tmp
  tmp=$(mktemp "${BACKEND}.XXXXXX")
  sed "s|@RIG@|$RIG|" "$here/kelvrarec" >"$tmp"
  chown root:root "$tmp"
  chmod 755 "$tmp"
  mv -f "$tmp" "$BACKEND"
}

scheduler_running() { lpstat -r 2>/dev/null | grep -q 'scheduler is running'; }

wait_for_scheduler() {
  for _ in $(seq 200); do
    scheduler_running && return 0
    sleep 0.05
  done
  return 1
}

start() {
  install_backend
  if ! scheduler_running; then
    mkdir -p /run/cups
    cupsd || die "cupsd did not start"
    wait_for_scheduler || die "cupsd is not answering"
  fi
}

# The device address of queue NAME, empty when there is no such queue. The name is attached
# to the option: lpstat would read a separate word that begins with "-" as options.
device_of() {
  local line
  while IFS= read -r line; do
    if [[ $line == "device for $1: "* ]]; then
      echo "${line#"device for $1: "}"
      return 0
    fi
  done < <(lpstat "-v$1" 2>/dev/null || true)
}

# Whether NAME is a queue of ours (its device is the rig's back end).
ours() {
  [[ $(device_of "$1") == kelvrarec:* ]]
}

add_queue() {
  local name=$1 uri=${2:-kelvrarec:/rig}
  [[ $uri == kelvrarec:* ]] || die "not a rig device: $uri"
  local existing
  existing=$(device_of "$name")
  if [[ -n $existing && $existing != kelvrarec:* ]]; then die "queue $name is not the rig's"; fi
  # -E after -p enables the queue and lets it accept jobs.
  lpadmin -p "$name" -E -v "$uri" -o printer-error-policy=abort-job
  rm -rf -- "${RIG:?}/out/$name" "$RIG/mode/$name" "$RIG/say/$name"
  mkdir -p -- "$RIG/out/$name"
  chown lp -- "$RIG/out/$name"
}

set_mode() {
  local name=$1
  shift
  ours "$name" || die "no rig queue $name"
  local tmp
  tmp=$(mktemp "$RIG/mode/.tmp.XXXXXX")
  echo "$*" >"$tmp"
  chmod 644 "$tmp"
  mv -f "$tmp" "$RIG/mode/$name"
}

say() {
  local name=$1
  shift
  ours "$name" || die "no rig queue $name"
  printf '%s\n' "$@" >"$RIG/say/$name"
  chmod 644 "$RIG/say/$name"
}

pause() {
  ours "$1" || die "no rig queue $1"
  cupsdisable "$1"
  cupsreject "$1"
}

make_default() {
  ours "$1" || die "no rig queue $1"
  lpadmin -d "$1"
}

reset() {
  local prefix=$1 name uri devices
  [[ -n $prefix ]] || die "reset needs a prefix"
  devices=$(lpstat -v 2>/dev/null || true)  # fails when there is no queue at all
  sed -n 's/^device for \([^:]*\): \(.*\)$/\1 \2/p' <<<"$devices" | while read -r name uri; do
    [[ $name == "$prefix"* && $uri == kelvrarec:* ]] || continue
    # Release a back end that waits for its mode to change before removing the queue.
    rm -f -- "$RIG/mode/$name"
    cancel -a -x "$name" 2>/dev/null || true
    lpadmin -x "$name" || true
    rm -rf -- "${RIG:?}/out/$name" "$RIG/say/$name"
  done
}

local_start() {
  local dir=$1 port=${2:-}
  [[ -n $dir ]] || die "local-start needs a folder"
  mkdir -p "$dir"/{spool,cache,state,log,ppd,ssl,temp}
  dir=$(cd "$dir" && pwd)
  chown root:lp "$dir" "$dir"/{spool,cache,state,temp}
  chmod 755 "$dir"
  chmod 710 "$dir/spool"
  chmod 770 "$dir/cache" "$dir/state" "$dir/temp"
  cat >"$dir/cupsd.conf" <<CONF
LogLevel warn
Listen $dir/cups.sock
${port:+Listen 127.0.0.1:$port}
Browsing No
WebInterface No
${KELVRA_CUPS_RIG_LOCAL_CONF:-}
<Location />
  Order allow,deny
  Allow localhost
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
  cat >"$dir/cups-files.conf" <<CONF
SystemGroup root lpadmin
ServerRoot $dir
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/temp
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
CONF
  cupsd -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" || die "local cupsd did not start"
  for _ in $(seq 200); do
    CUPS_SERVER=$dir/cups.sock lpstat -r 2>/dev/null | grep -q 'scheduler is running' && { echo "$dir/cups.sock"; return 0; }
    sleep 0.05
  done
  die "local cupsd is not answering"
}

local_stop() {
  local dir=$1 pid
  [[ -f $dir/state/cupsd.pid ]] || return 0
  pid=$(cat "$dir/state/cupsd.pid")
  # Only the cupsd that this folder's pid file names, and only if it is that cupsd.
  if [[ -n $pid ]] && grep -q -- "$dir/cupsd.conf" "/proc/$pid/cmdline" 2>/dev/null; then
    kill "$pid"
    for _ in $(seq 200); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
  fi
  rm -f "$dir/state/cupsd.pid"
}

cmd=${1:-}
shift || true
case $cmd in
  start) start ;;
  add-queue) add_queue "$@" ;;
  set-mode) set_mode "$@" ;;
  say) say "$@" ;;
  pause) pause "$@" ;;
  default) make_default "$@" ;;
  out-dir) echo "$RIG/out/$1" ;;
  reset) reset "$@" ;;
  local-start) local_start "$@" ;;
  local-stop) local_stop "$@" ;;
  *) die "usage: rig.sh start|add-queue|set-mode|say|pause|default|out-dir|reset|local-start|local-stop" ;;
esac
