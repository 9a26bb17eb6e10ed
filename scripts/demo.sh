#!/usr/bin/env bash
# Builds every program of the project, then shows the main job inside a network and mount namespace
# of its own, in which stand-ins of the macOS system tools sit at those tools' paths: a proxied name
# resolves to a virtual address through the service's DNS stub and its page is fetched through the
# utun, the userspace stack, QUIC and the test relay; an ordinary name resolves through the DNS
# upstream and is fetched directly. Then tovik-core runs as the control service in the same
# namespace and tovik-cli, as the desktop user, drives it: status, connect, the managed network
# (the guard anchor and the route into the utun, made through the tools) and the proxied fetch
# while connected, the counters, disconnect and disable-protection, after which the managed network
# is gone. While connected, the menu-bar application runs against that service on a virtual X
# display with a tray host, its status menu is opened and the screen is saved as a picture, then
# the menu brings its main window forward and the window is saved as a second picture (both named
# at the end); quitting it puts the network back. Needs root. Nothing leaves the namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
mkdir -p build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
cmake --build build/release

bin=$PWD/build/release
core=$bin/cmd/tovik-core/tovik-core
relay=$bin/test/relay/tovik-test-relay
addrbook=$bin/cmd/tovik-addrbook/tovik-addrbook
tovik_cli=$bin/cmd/tovik-cli/tovik-cli
standins_hold=$bin/test/standins/tovik-standins-hold

proxied=www.proxied.test
direct=direct.test
web_port=8080

work=$(mktemp -d /tmp/tovik-demo-XXXXXX)
pids=()

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "demo: $*" >&2
  exit 1
}
in_ns() { nsenter -t "$holder" -m -n -- "$@"; }

# Ends the programs started in the namespace.
stop_started() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2> /dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2> /dev/null || true
  done
  pids=()
}

cleanup() {
  local status=$?
  stop_started
  if [ -n "${standins_pid:-}" ]; then
    kill "$standins_pid" 2> /dev/null || true
    wait "$standins_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
  if [ "$status" -eq 0 ]; then echo "demo: done"; else echo "demo: failed (status $status)" >&2; fi
  exit "$status"
}
trap cleanup EXIT

# Starts a program in the namespace in the background, its standard output to `out` and its
# standard error to `err`; nsenter becomes the program, so the process ID is its own.
start() {
  local out=$1 err=$2
  shift 2
  nsenter -t "$holder" -m -n -- "$@" > "$out" 2> "$err" &
  pids+=($!)
}

# Waits up to 20 s until `file` holds a line matching `pattern`, while the process `pid` lives;
# shows `errors` when it does not come.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 errors=$4
  for _ in $(seq 200); do
    grep -qE "$pattern" "$file" 2> /dev/null && return 0
    kill -0 "$pid" 2> /dev/null || { cat "$errors" >&2; fail "process $pid ended early"; }
    sleep 0.1
  done
  cat "$errors" >&2
  fail "no line matching '$pattern' in $file"
}

# Brings the service's interface up and routes the virtual subnet into it.
route_virtual_subnet() {
  in_ns ip link set "$1" up
  in_ns ip addr add 10.254.79.1 peer 10.254.79.2 dev "$1"
  in_ns ip route add 10.254.79.0/24 dev "$1"
  in_ns ip route show dev "$1"
}

# Resolves the proxied name through the service's DNS stub into `virtual` and checks it.
resolve_proxied() {
  virtual=$(in_ns dig +short +time=3 +tries=1 @127.0.0.1 -p 53 "$proxied" A)
  echo "$proxied -> $virtual"
  [[ $virtual =~ ^10\.254\.79\.[0-9]+$ ]] || fail "expected a virtual address for $proxied, got '$virtual'"
}

# Fetches the proxied page from `virtual` and checks it.
fetch_proxied() {
  local page
  page=$(in_ns curl -sS --fail --max-time 10 --resolve "$proxied:80:$virtual" "http://$proxied/")
  echo "$page"
  [ "$page" = "hello from the origin behind the relay" ] || fail "unexpected page through the relay"
}

# Ends the tovik-core `1` with the signal `2` (SIGTERM by default), leaving its exit status in
# `status`; the servers run on.
stop_core() {
  kill -"${2:-TERM}" "$1"
  status=0
  wait "$1" 2> /dev/null || status=$?
  pids=("$web_pid" "$dnsmasq_pid" "$relay_pid")
  echo "tovik-core exited with status $status"
}

step "a network namespace with the stand-in system tools at the macOS tools' paths"
"$standins_hold" > "$work/standins.out" 2> "$work/standins.err" &
standins_pid=$!
wait_for_line "$work/standins.out" '^STANDINS_READY ' "$standins_pid" "$work/standins.err"
holder=$(sed -nE 's/^STANDINS_READY pid=([0-9]+)$/\1/p' "$work/standins.out")
in_ns ip -brief address show

step "web server, DNS upstream for ordinary names, test relay"
mkdir "$work/site"
echo "hello from the origin behind the relay" > "$work/site/index.html"
echo "hello from the web server of an ordinary name" > "$work/site/direct.html"
start "$work/web.out" "$work/web.log" python3 -u -m http.server "$web_port" --bind 127.0.0.1 --directory "$work/site"
web_pid=${pids[-1]}
# The relay dials it for the first fetch, so it must be listening before the relay is asked.
wait_for_line "$work/web.out" '^Serving HTTP ' "$web_pid" "$work/web.log"
start "$work/dnsmasq.out" "$work/dnsmasq.log" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --listen-address=127.0.0.1 --bind-interfaces --port=5353 --address="/$direct/127.0.0.1" \
  --pid-file= --user=root --log-queries --log-facility=-
dnsmasq_pid=${pids[-1]}

# A token made for this run only, kept in private files.
umask 077
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$token" > "$work/token"
cat > "$work/relay.json" << EOF
{"listen": "127.0.0.1:19445", "token": "$token",
 "hosts": {"$proxied:80": "127.0.0.1:$web_port"}}
EOF
start "$work/relay.log" "$work/relay.err" "$relay" -config "$work/relay.json" -mint-ca "$work/ca.pem" -quiet
relay_pid=${pids[-1]}
wait_for_line "$work/relay.log" '^RELAY_READY ' "$relay_pid" "$work/relay.err"
grep '^RELAY_READY ' "$work/relay.log"

step "rules and virtual-IP ledger"
cat > "$work/rules.json" << EOF
{"schema_version": 1, "version": 1, "rules": [
  {"id": "demo-proxied", "type": "DOMAIN-SUFFIX", "value": "proxied.test", "action": "PROXY"},
  {"id": "demo-direct", "type": "DOMAIN", "value": "$direct", "action": "DIRECT"}],
 "final": "DIRECT"}
EOF
"$addrbook" -mode init -path "$work/ledger" -rules "$work/rules.json" -seed "$proxied"

step "tovik-core in the foreground"
# What every run of the service below is given: the relay, the rules, the ledger and the DNS.
run_flags=(-relay 127.0.0.1:19445 -server-name relay.test -ca "$work/ca.pem"
  -token-file "$work/token" -rules "$work/rules.json" -mapping-ledger "$work/ledger"
  -dns-listen 127.0.0.1:53 -dns-upstream 127.0.0.1:5353)
start "$work/core.out" "$work/core.log" "$core" "${run_flags[@]}"
core_pid=${pids[-1]}
wait_for_line "$work/core.out" '^READY ' "$core_pid" "$work/core.log"
ready=$(grep '^READY ' "$work/core.out")
echo "$ready"
utun=$(sed -E 's/^READY interface=([^ ]+) .*/\1/' <<< "$ready")

step "route the virtual subnet into $utun"
route_virtual_subnet "$utun"

step "resolve $proxied with dig against the stub"
resolve_proxied

step "fetch http://$proxied/ through the relay"
fetch_proxied

step "resolve and fetch the ordinary name $direct directly"
address=$(in_ns dig +short +time=3 +tries=1 @127.0.0.1 -p 53 "$direct" A)
echo "$direct -> $address"
[ "$address" = "127.0.0.1" ] || fail "expected the upstream's answer for $direct, got '$address'"
page=$(in_ns curl -sS --fail --max-time 10 --resolve "$direct:$web_port:$address" \
  "http://$direct:$web_port/direct.html")
echo "$page"
[ "$page" = "hello from the web server of an ordinary name" ] || fail "unexpected page from $direct"

step "stop tovik-core with SIGTERM"
stop_core "$core_pid"

step "the service's log lines"
cat "$work/core.log"

[ "$status" -eq 0 ] || fail "tovik-core exited with status $status"
grep -q "TCP opened target=$proxied:80" "$work/core.log" || fail "the log shows no proxied flow"
if in_ns ip link show "$utun" > /dev/null 2>&1; then fail "$utun outlived the service"; fi

step "tovik-core as the control service"
# The desktop user's tools reach the socket through the work directory, and nothing else of it.
desktop_uid=$(id -u nobody)
chmod 711 "$work"
mkdir -m 711 "$work/control"
control_socket=$work/control/control.sock
journal=$work/state/managed-network.json
start "$work/control.out" "$work/control.log" "$core" -control-socket "$control_socket" \
  -control-uid "$desktop_uid" -manage-system -system-state "$journal" "${run_flags[@]}"
control_pid=${pids[-1]}
wait_for_line "$work/control.out" '^CONTROL_READY ' "$control_pid" "$work/control.log"
grep '^CONTROL_READY ' "$work/control.out"
ls -l "$control_socket"

# Shows the rules of the service's guard anchor, kept in `guard`, and the routes into the utun.
anchor=com.apple/tovik_proxy_client
show_managed_network() {
  guard=$(in_ns /sbin/pfctl -a "$anchor" -s rules 2> /dev/null)
  printf '$ pfctl -a %s -s rules\n%s\n' "$anchor" "$guard"
  printf '$ ip route show dev %s\n' "$utun"
  in_ns ip route show dev "$utun" 2> /dev/null || true
}

# Runs tovik-cli as the desktop user; the printed value is left in `reply`, the message in `said`
# and the exit status in `exited`.
ask() {
  exited=0
  reply=$(setpriv --reuid="$desktop_uid" --regid="$desktop_uid" --clear-groups -- \
    "$tovik_cli" -socket "$control_socket" "$@" 2> "$work/cli.err") || exited=$?
  said=$(cat "$work/cli.err")
}

# Shows the command and what it printed; fails the demo on a failure or on any message.
cli() {
  printf '$ tovik-cli %s\n' "$*"
  ask "$@"
  printf '%s\n' "$reply"
  [ -z "$said" ] || echo "$said" >&2
  [ "$exited" -eq 0 ] && [ -z "$said" ] || fail "tovik-cli $* exited with status $exited"
}

# Fails the demo unless the Python test `1` holds for the last printed value, read as `r`.
expect() {
  python3 -c 'import json, sys; r = json.loads(sys.argv[1]); sys.exit(0 if eval(sys.argv[2]) else 1)' \
    "$reply" "$1" || fail "tovik-cli printed something else than expected ($1)"
}

# Starts a virtual X display and a tray host in the namespace; the display's name goes into
# `display`, and only holders of the cookie in $work/x (root and the desktop user) may use it.
start_display() {
  mkdir -m 700 "$work/x"
  local cookie
  cookie=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  # The server takes every cookie of its file whatever display it names; the clients' file names
  # the display Xvfb picked and wrote to the descriptor given.
  touch "$work/x/server" "$work/x/authority"
  xauth -q -f "$work/x/server" add :0 . "$cookie"
  exec 3> "$work/x/number"
  start "$work/xvfb.out" "$work/xvfb.log" Xvfb -displayfd 3 -nolisten tcp -auth "$work/x/server" \
    -screen 0 1600x1000x24
  exec 3>&-
  xvfb_pid=${pids[-1]}
  wait_for_line "$work/x/number" '^[0-9]+$' "$xvfb_pid" "$work/xvfb.log"
  display=:$(cat "$work/x/number")
  xauth -q -f "$work/x/authority" add "$display" . "$cookie"
  chown -R "$desktop_uid" "$work/x"
  echo "virtual display $display"
  start "$work/trayer.out" "$work/trayer.log" env DISPLAY="$display" XAUTHORITY="$work/x/authority" \
    trayer --edge top --align right --widthtype request --height 24 --transparent false
  trayer_pid=${pids[-1]}
  # The application looks for a tray host when it starts.
  for _ in $(seq 100); do
    on_display search --class trayer > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  cat "$work/trayer.log" >&2
  fail "the tray host did not start"
}

# Starts TovikProxyMenu as the desktop user, in English. It runs the tovik-cli beside it, without
# the socket variable, so the one beside it here is a small script that names this service's socket.
start_menu_app() {
  mkdir -m 755 "$work/app"
  install -m 755 "$bin/cmd/TovikProxyMenu/app/TovikProxyMenu" "$work/app/"
  printf '#!/bin/sh\nexec %q -socket %q "$@"\n' "$tovik_cli" "$control_socket" > "$work/app/tovik-cli"
  chmod 755 "$work/app/tovik-cli"
  mkdir -m 700 "$work/desktop"
  chown "$desktop_uid" "$work/desktop"
  start "$work/menu.out" "$work/menu.log" setpriv --reuid="$desktop_uid" --regid="$desktop_uid" \
    --clear-groups -- env DISPLAY="$display" XAUTHORITY="$work/x/authority" HOME="$work/desktop" \
    XDG_RUNTIME_DIR="$work/desktop" LANG=C.UTF-8 "$work/app/TovikProxyMenu"
  menu_pid=${pids[-1]}
}

# Runs xdotool on the virtual display, as root.
on_display() { in_ns env DISPLAY="$display" XAUTHORITY="$work/x/authority" xdotool "$@"; }

# The application's windows shown on the display, one ID a line.
app_windows() { on_display search --onlyvisible --class TovikProxyMenu 2> /dev/null || true; }

window_width() { on_display getwindowgeometry --shell "$1" | sed -n 's/^WIDTH=//p'; }

# The status menu: the application's window that is neither its tray item nor its main window.
status_menu_window() { app_windows | grep -vxe "$item" -e "$main_window" | head -n 1 || true; }

# Waits for the main window, which the application shows at launch, and for the application's
# item in the tray host (its one small window), lets the first status answers arrive, then clicks
# the item and waits for the menu to be shown.
open_status_menu() {
  local window
  item="" main_window=""
  for _ in $(seq 100); do
    kill -0 "$menu_pid" 2> /dev/null || { cat "$work/menu.log" >&2; fail "TovikProxyMenu ended early"; }
    main_window=$(on_display search --onlyvisible --name '^Tovik$' 2> /dev/null | head -n 1) || true
    for window in $(app_windows); do
      [ "$(window_width "$window")" -le 64 ] && item=$window
    done
    [ -n "$item" ] && [ -n "$main_window" ] && break
    sleep 0.1
  done
  [ -n "$main_window" ] || fail "the main window was not shown at launch"
  [ -n "$item" ] || fail "the menu-bar application's item did not appear in the tray"
  sleep 2
  on_display mousemove --window "$item" 11 11 click 1
  for _ in $(seq 50); do
    menu=$(status_menu_window)
    [ -n "$menu" ] && { sleep 0.5; return 0; }
    sleep 0.1
  done
  fail "the status menu did not open"
}

# Chooses "Open Tovik", the menu's first line under the summary card (185 pixels high), and waits
# for the menu to close and the main window to come forward.
open_main_window() {
  on_display mousemove --window "$menu" 60 195 click 1
  for _ in $(seq 50); do
    [ -z "$(status_menu_window)" ] && { sleep 0.5; return 0; }
    sleep 0.1
  done
  fail "the status menu did not close"
}

# Ends the application with SIGTERM and waits for its quit, then ends the tray host and the display.
stop_menu_app() {
  kill -TERM "$menu_pid"
  local ended=0
  for _ in $(seq 150); do
    kill -0 "$menu_pid" 2> /dev/null || { ended=1; break; }
    sleep 0.1
  done
  [ "$ended" -eq 1 ] || { cat "$work/menu.log" >&2; fail "TovikProxyMenu is still running after its quit"; }
  local app_status=0
  wait "$menu_pid" || app_status=$?
  echo "TovikProxyMenu exited with status $app_status"
  [ "$app_status" -eq 0 ] || { cat "$work/menu.log" >&2; fail "TovikProxyMenu exited with status $app_status"; }
  kill "$trayer_pid" "$xvfb_pid"
  wait "$trayer_pid" "$xvfb_pid" 2> /dev/null || true
}

cli -user-view status
expect 'r["state"] == "disconnected" and not r["desired"]'
cli -user-view connect
expect 'r["state"] == "starting" and r["desired"]'
wait_for_line "$work/control.out" '^READY ' "$control_pid" "$work/control.log"
utun=$(sed -nE 's/^READY interface=([^ ]+) .*/\1/p' "$work/control.out")
for _ in $(seq 200); do
  ask -user-view status
  [ "$exited" -eq 0 ] && grep -q '"state":"connected"' <<< "$reply" && break
  sleep 0.1
done
cli status
expect 'r["state"] == "connected" and r["session"] and r["interface"] == "'"$utun"'"'

step "the managed network while connected: the guard anchor, the route into $utun, the fetch"
show_managed_network
[ -n "$guard" ] || fail "no guard rules in $anchor while connected"
resolve_proxied
in_ns /sbin/route -n get -inet "$virtual" | tee "$work/route.txt"
grep -q "interface: $utun" "$work/route.txt" || fail "$virtual is not routed into $utun"
fetch_proxied

step "tovik-cli: the counters"
cli -user-view status
expect 'r["state"] == "connected" and r["upload_bytes"] > 0 and r["download_bytes"] > 0'

step "the menu-bar application on a virtual display, its status menu and its main window opened"
start_display
start_menu_app
open_status_menu
mkdir -p build/demo
screenshot=$PWD/build/demo/menu-connected.png
in_ns env DISPLAY="$display" XAUTHORITY="$work/x/authority" import -window root "$screenshot"
echo "saved $screenshot"
open_main_window
window_screenshot=$PWD/build/demo/window-connected.png
in_ns env DISPLAY="$display" XAUTHORITY="$work/x/authority" import -window "$main_window" \
  "$window_screenshot"
echo "saved $window_screenshot"

step "tovik-cli: disconnect and disable protection while the application runs"
cli -user-view disconnect
expect 'r["state"] == "protected" and not r["desired"]'
cli -user-view disable-protection
expect 'r["state"] == "disconnected"'
if in_ns ip link show "$utun" > /dev/null 2>&1; then fail "$utun outlived disable-protection"; fi
show_managed_network
[ -z "$guard" ] || fail "the guard rules outlived disable-protection"

step "quit the menu-bar application with SIGTERM: it ends once the service says the network is back"
stop_menu_app
cli -user-view status
expect 'r["state"] == "disconnected" and not r["desired"]'

step "stop the control service with SIGTERM"
stop_core "$control_pid"
[ "$status" -eq 0 ] || { cat "$work/control.log" >&2; fail "tovik-core exited with status $status"; }
[ ! -e "$control_socket" ] || fail "the control socket outlived the service"

step "a managed run killed while connected leaves its guard; -recover-system undoes it"
start "$work/killed.out" "$work/killed.log" "$core" -manage-system -system-state "$journal" \
  "${run_flags[@]}"
wait_for_line "$work/killed.out" '^READY ' "${pids[-1]}" "$work/killed.log"
stop_core "${pids[-1]}" KILL
show_managed_network
[ -n "$guard" ] || fail "the killed run left no guard rules"
in_ns "$core" -recover-system -system-state "$journal"
show_managed_network
[ -z "$guard" ] || fail "the guard rules outlived -recover-system"

step "stop the servers and leave the namespace: its stand-in tools refused no call"
stop_started
kill -TERM "$standins_pid"
wait "$standins_pid" || { cat "$work/standins.err" >&2; fail "the stand-in tools refused calls"; }
standins_pid=""
echo
echo "demo: the menu-bar application's status menu while connected: $screenshot"
echo "demo: its main window while connected: $window_screenshot"
