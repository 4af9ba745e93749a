#!/usr/bin/env bash
# The agent against the local stand-in service, without a Kelvra account: installs what is
# missing, builds a demo agent, starts the stand-in service over HTTPS in its demo mode and a
# print queue that saves what it prints as files, writes the agent's config.json and starts the
# agent with its window. Run as root (the print queue) through sudo from your own desktop
# session: the agent itself runs as you, in your session (your bus, tray and keyring; see
# scripts/demo-user-session.sh), and the printed PDFs are handed to you.
#
# Every run starts afresh: a new data folder (the stand-in forgets its pairings when it stops)
# and the same pairing code, which the stand-in accepts again after an unpairing.
#
# What it starts, and where things are (all under build/demo-run unless said otherwise):
#   - the stand-in service on 127.0.0.1 (log: build/demo-run/service.log), stopped on exit
#     after the agent, so that the agent's offline report reaches it;
#   - the CUPS queue "Kelvra_Demo", the default printer while the demo runs; the previous
#     default printer is given back and the queue removed on exit;
#   - the agent (build/demo/agent/kelvra-agent) with its data in build/demo-run/data; the device
#     tokens it put in your keyring are removed on exit;
#   - the printed documents, copied on exit to build/demo-run/printed/*.pdf and owned by the
#     user who ran the demo (the queue itself saves them under /var/lib/kelvra-cups-rig/out/).
# Stop: choose "quit" in the tray menu, or Ctrl-C here.
#
# Without a display (no DISPLAY or WAYLAND_DISPLAY: a remote shell, a server) the agent runs
# under a virtual X server: its window and tray are there, but nobody can see them or pair the
# agent. Run the demo from a terminal of your graphical login to try it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
run=$root/build/demo-run
queue=Kelvra_Demo
mkdir -p "$run"

# Said first: the build alone takes minutes.
headless=
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  headless=1
  echo "No display: the agent will run under a virtual X server (xvfb-run), where nobody can see its window or pair it." >&2
  echo "To try pairing, stop now (Ctrl-C) and run this script from a terminal of your graphical login." >&2
fi

./scripts/install-deps.sh --demo

# The stand-in's certificate is made first: the demo build trusts it as one extra root.
if [[ ! -s $run/tls/cert.pem ]] || [[ -n $(find "$run/tls/cert.pem" -mmin +1440) ]]; then
  /usr/bin/python3 -c "import sys; sys.path.insert(0, '$root/tests/fake_service'); import certs; certs.make_self_signed('$run/tls')"
fi

launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF "${launcher[@]}" \
  -DKELVRA_EXTRA_ROOT_CERTIFICATE="$run/tls/cert.pem" >/dev/null
cmake --build build/demo --target kelvra-agent -j "$(( $(nproc) > 4 ? 4 : $(nproc) ))"

session=scripts/demo-user-session.sh
if [[ -z $headless ]] && $session running; then
  echo "A Kelvra agent is already running in this session; quit it first." >&2
  exit 1
fi

scripts/cups-rig/rig.sh start
# The default printer before the demo, given back at the end ("no system default destination"
# when there was none).
previous_default=$(LC_ALL=C lpstat -d 2>/dev/null | sed -n 's/^system default destination: //p')
[[ $previous_default == "$queue" ]] && previous_default=
scripts/cups-rig/rig.sh reset "$queue"  # a fresh queue: the printed folder holds this run's only
scripts/cups-rig/rig.sh add-queue "$queue"
scripts/cups-rig/rig.sh default "$queue"
out_dir=$(scripts/cups-rig/rig.sh out-dir "$queue")
printed=$run/printed
# Who ran the demo: the user behind sudo, else the caller.
owner=${SUDO_UID:-$(id -u)}:${SUDO_GID:-$(id -g)}

service=
port=
finish() {
  if [[ -n $service ]]; then
    # The keyring items of the computers paired in this run (the stand-in knows them all, those
    # unpaired since included), then the stand-in, once the agent has told it it is offline.
    [[ -n $port ]] && $session forget $(computers_paired) || true
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  rm -rf "$printed"
  mkdir -p "$printed"
  local doc count=0
  for doc in "$out_dir"/*-*; do
    [[ -f $doc && $(basename "$doc") =~ ^[0-9]+-[0-9]+$ ]] || continue
    cp -- "$doc" "$printed/$(basename "$doc").pdf"
    count=$((count + 1))
  done
  chown -R "$owner" "$printed"
  chmod -R u+rwX,go+rX "$printed"
  scripts/cups-rig/rig.sh reset "$queue" || true
  if [[ -n $previous_default ]]; then
    lpadmin -d "$previous_default" && echo "The default printer is $previous_default again."
  fi
  echo "Printed documents ($count): $printed/"
}
trap finish EXIT

# Every run starts from a fresh data folder: the stand-in remembers no pairing of an earlier run.
rm -rf "$run/data" "$run/cache" "$run/config"

# One answer of the stand-in's control interface, as JSON: its path and a Python expression of it.
control() {  # path expression
  /usr/bin/python3 - "$port" "$run/tls/cert.pem" "$1" "$2" <<'PY'
import json, ssl, sys, urllib.request
ctx = ssl.create_default_context(cafile=sys.argv[2])
with urllib.request.urlopen(f"https://127.0.0.1:{sys.argv[1]}/_control{sys.argv[3]}", context=ctx) as r:
    print(eval(sys.argv[4], {"answer": json.load(r)}))
PY
}
computers_paired() { control /computers '" ".join(c["id"] for c in answer["computers"])'; }

# In a session of its own: Ctrl-C in the terminal reaches the agent and this script, and the
# stand-in is stopped after the agent has reported the computer offline to it.
rm -f "$run/port"
setsid /usr/bin/python3 tests/fake_service/server.py --demo --demo-interval 30 --port 0 --port-file "$run/port" \
  --tls-cert "$run/tls/cert.pem" --tls-key "$run/tls/key.pem" --exit-with-parent >"$run/service.log" 2>&1 &
service=$!
for _ in $(seq 100); do [[ -s $run/port ]] && break; sleep 0.1; done
port=$(cat "$run/port")
anon_key=$(control /info 'answer["anon_key"]')

# The agent's folders live in the demo folder, so the demo leaves the user's own agent, login
# items and settings alone.
export XDG_DATA_HOME=$run/data XDG_CACHE_HOME=$run/cache XDG_CONFIG_HOME=$run/config
mkdir -p "$XDG_DATA_HOME/Kelvra" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME"
printf '{"supabase_url": "https://127.0.0.1:%s", "anon_key": "%s"}\n' "$port" "$anon_key" >"$XDG_DATA_HOME/Kelvra/config.json"
# The agent runs as the user who called sudo.
chown -R "$owner" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME"

if [[ -n $headless ]]; then
  cat <<TEXT

Kelvra demo, without a display
  service      https://127.0.0.1:$port (log: $run/service.log; follow it with tail -f)
  printer      $queue (the default printer until the demo ends)
  The agent starts on a virtual X server; nobody can pair it there, so nothing is printed.
  Stop: Ctrl-C.

TEXT
  # A bus of the agent's own: no keyring or tray host of a desktop to reach.
  start=(run-alone xvfb-run -a -s "-screen 0 1280x800x24")
else
  cat <<TEXT

Kelvra demo
  agent        runs as $($session who)
  service      https://127.0.0.1:$port (log: $run/service.log; follow it with tail -f)
  pairing code 123456   (or sign in as demo@kelvra.test / demo-password)
  printer      $queue (the default printer until the demo ends); the queue saves each
               document under $out_dir/, and at the end they are copied to
               $printed/ as PDF files
  A test page is sent every 30 s once the computer is paired and has reported its printers.
  Stop: "Quit Kelvra" in the tray menu, or Ctrl-C.

TEXT
  start=(run)
fi

# Ctrl-C reaches the agent, which reports the computer offline and quits; the script waits for
# it, then the exit handler stops the stand-in, gives the default printer back and hands over
# the printed PDFs (not exec).
trap : INT
$session "${start[@]}" build/demo/agent/kelvra-agent || true
