#!/usr/bin/env bash
# Builds every program of the project, then shows the main job inside a network namespace of its
# own: a proxied name resolves to a virtual address through the service's DNS stub and its page is
# fetched through the utun, the userspace stack, QUIC and the test relay; an ordinary name resolves
# through the DNS upstream and is fetched directly. Needs root. Nothing leaves the namespace.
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

proxied=www.proxied.test
direct=direct.test
web_port=8080

ns=tovik-demo-$$
work=$(mktemp -d /tmp/tovik-demo-XXXXXX)
pids=()

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "demo: $*" >&2
  exit 1
}
in_ns() { ip netns exec "$ns" "$@"; }

cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do
    kill "$pid" 2> /dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2> /dev/null || true
  done
  ip netns del "$ns" 2> /dev/null || true
  rm -rf "$work"
  if [ "$status" -eq 0 ]; then echo "demo: done"; else echo "demo: failed (status $status)" >&2; fi
  exit "$status"
}
trap cleanup EXIT

# Starts a program in the namespace in the background, its standard output to `out` and its
# standard error to `err`; `ip netns exec` becomes the program, so the process ID is its own.
start() {
  local out=$1 err=$2
  shift 2
  ip netns exec "$ns" "$@" > "$out" 2> "$err" &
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

step "network namespace $ns"
ip netns add "$ns"
in_ns ip link set lo up

step "web server, DNS upstream for ordinary names, test relay"
mkdir "$work/site"
echo "hello from the origin behind the relay" > "$work/site/index.html"
echo "hello from the web server of an ordinary name" > "$work/site/direct.html"
start "$work/web.out" "$work/web.log" python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$work/site"
web_pid=${pids[-1]}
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
start "$work/core.out" "$work/core.log" "$core" -relay 127.0.0.1:19445 -server-name relay.test \
  -ca "$work/ca.pem" -token-file "$work/token" -rules "$work/rules.json" \
  -mapping-ledger "$work/ledger" -dns-listen 127.0.0.1:53 -dns-upstream 127.0.0.1:5353
core_pid=${pids[-1]}
wait_for_line "$work/core.out" '^READY ' "$core_pid" "$work/core.log"
ready=$(grep '^READY ' "$work/core.out")
echo "$ready"
utun=$(sed -E 's/^READY interface=([^ ]+) .*/\1/' <<< "$ready")

step "route the virtual subnet into $utun"
in_ns ip link set "$utun" up
in_ns ip addr add 10.254.79.1 peer 10.254.79.2 dev "$utun"
in_ns ip route add 10.254.79.0/24 dev "$utun"
in_ns ip route show dev "$utun"

step "resolve $proxied with dig against the stub"
virtual=$(in_ns dig +short +time=3 +tries=1 @127.0.0.1 -p 53 "$proxied" A)
echo "$proxied -> $virtual"
[[ $virtual =~ ^10\.254\.79\.[0-9]+$ ]] || fail "expected a virtual address for $proxied, got '$virtual'"

step "fetch http://$proxied/ through the relay"
page=$(in_ns curl -sS --fail --max-time 10 --resolve "$proxied:80:$virtual" "http://$proxied/")
echo "$page"
[ "$page" = "hello from the origin behind the relay" ] || fail "unexpected page through the relay"

step "resolve and fetch the ordinary name $direct directly"
address=$(in_ns dig +short +time=3 +tries=1 @127.0.0.1 -p 53 "$direct" A)
echo "$direct -> $address"
[ "$address" = "127.0.0.1" ] || fail "expected the upstream's answer for $direct, got '$address'"
page=$(in_ns curl -sS --fail --max-time 10 --resolve "$direct:$web_port:$address" \
  "http://$direct:$web_port/direct.html")
echo "$page"
[ "$page" = "hello from the web server of an ordinary name" ] || fail "unexpected page from $direct"

step "stop tovik-core with SIGTERM"
kill -TERM "$core_pid"
status=0
wait "$core_pid" || status=$?
pids=("$web_pid" "$dnsmasq_pid" "$relay_pid")
echo "tovik-core exited with status $status"

step "the service's log lines"
cat "$work/core.log"

[ "$status" -eq 0 ] || fail "tovik-core exited with status $status"
grep -q "TCP opened target=$proxied:80" "$work/core.log" || fail "the log shows no proxied flow"
if in_ns ip link show "$utun" > /dev/null 2>&1; then fail "$utun outlived the service"; fi
