#!/usr/bin/env bash
# Load figures of the web server beside Debian's nginx, in a private network namespace: wrk with
# 2 threads and 50 connections for 30 s on /api/v1/status/system over HTTP and HTTPS with an
# administrator's token, then on nginx serving the same answer's bytes as a static file over HTTP
# and HTTPS (the same certificate). With --pinned the server and nginx each run on the same two
# cores (0 and 1; nginx with two workers) and wrk on the others; without it all three run
# anywhere, nginx with a worker for each core. Then the status answer over HTTP once more while a
# web control panel sends 16 label PUTs of about 1 MiB (100,000 members each) at a time without
# pause: its p50 and p99 beside those of the quiet HTTP run.
# Usage: bench/webload.sh [--pinned] [build folder]   (needs wrk, nginx-light, curl, jq)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pinned=""
if [[ "${1:-}" == "--pinned" ]]; then
  pinned=1
  shift
fi
build=${1:-$root/build}
source "$root/bench/benchserver.sh"
workers=auto
client=""
if [[ -n "$pinned" ]]; then
  launch="taskset -c 0,1"
  workers=2
  client="taskset -c 2-$(($(nproc) - 1))"
fi
mkdir -p "$work/www"
chmod 755 "$work" "$work/www"  # nginx workers read as www-data
start_server "Server ready for HTTPS"

login() { curl -s -d '{"LOGIN_NAME":"admin","LOGIN_PASSWORD":""}' http://10.200.0.1/api/v1/authentication | jq -r .AUTHORIZATION; }
T=$(login)
curl -s -H "Authorization: $T" http://10.200.0.1/api/v1/status/system >"$work/www/status.json"
chmod 644 "$work/www/status.json"

cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 10.200.0.1:8081;
    listen 10.200.0.1:8444 ssl;
    ssl_certificate "$work/data/SSL Certificates/server-crt.pem";
    ssl_certificate_key "$work/data/SSL Certificates/server-private.pem";
    root $work/www;
    location / { default_type application/json; }
  }
}
CONF
${launch:-} nginx -c "$work/nginx.conf" &
proxy=$!
stop_pids+=" $proxy"
sleep 1

# CPU time of processes in clock ticks (user and system), summed.
ticks() { for pid in "$@"; do awk '{print $14 + $15}' "/proc/$pid/stat"; done | awk '{s += $1} END {print s}'; }
# One wrk run, and the CPU time the serving processes ($pids) took for each answer: a figure that
# the machine's other load disturbs less than the rates.
run() {
  local before after out
  before=$(ticks $pids)
  out=$($client wrk -t2 -c50 -d30s --latency "$@")
  after=$(ticks $pids)
  echo "$out"
  if echo "$out" | grep -q "Non-2xx"; then echo "!! not every answer was 2xx: the figures are not the status answer's"; fi
  echo "$out" | awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    '/requests in/ {printf "CPU per answer: %.1f us\n", t * 1e6 / hz / $1}'
}
pids=$server
# A new session right before the runs: an administrator's session ends after 3.5 s without a request.
T=$(login)
echo "== hallisto HTTP"
http=$(run -H "Authorization: $T" http://10.200.0.1/api/v1/status/system)
echo "$http"
echo "== hallisto HTTPS"
run -H "Authorization: $T" https://10.200.0.1/api/v1/status/system

# A web control panel's label and session, and its large bodies sent 16 at a time until told to stop.
label=$(curl -s -H "Authorization: $T" -d '{"LABEL_CATEGORY":"KAMO_CLIENT","LABEL_TYPE":"PLQ_DESKTOP_PANEL",
  "SELECTOR_NAME":"W","LOGIN_NAME":"w","LOGIN_PASSWORD":"w"}' http://10.200.0.1/api/v1/config/clients | jq -r .ID)
P=$(curl -s -d '{"LOGIN_NAME":"w","LOGIN_PASSWORD":"w","LOGIN_TYPE":"PLQ"}' http://10.200.0.1/api/v1/authentication |
  jq -r .AUTHORIZATION)
awk 'BEGIN { printf "{"; for (i = 0; i < 100000; i++) printf "\"%x\":0,", i; printf "\"SELECTOR_NAME\":\"W\"}" }' \
  >"$work/big.json"
put_loop() {
  while [[ ! -e "$work/stop" ]]; do
    curl -s --max-time 120 -o /dev/null -w '%{http_code} %{time_total}\n' -X PUT -H "Authorization: $P" \
      -H 'Content-Type: application/json' --data-binary @"$work/big.json" \
      "http://10.200.0.1/api/v1/config/clients/$label" >>"$work/puts.txt" || true
  done
}
quiet=$(echo "$http" | awk '/^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} END {print p50 " / " p99}')
T=$(login)
echo "== hallisto HTTP while 16 label PUTs of $(stat -c %s "$work/big.json") bytes run"
loops=""
export work P label
for _ in $(seq 16); do
  $client bash -c "$(declare -f put_loop); put_loop" &
  loops+=" $!"
done
stop_pids+="$loops"
loaded=$(run -H "Authorization: $T" http://10.200.0.1/api/v1/status/system)
touch "$work/stop"
wait $loops 2>/dev/null || true
echo "$loaded"
echo "status p50 / p99: quiet $quiet; while the PUTs run $(echo "$loaded" |
  awk '/^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} END {print p50 " / " p99}')"
awk '{n[$1]++; t += $2} END {for (c in n) printf "PUT answers %s: %d; ", c, n[c]; printf "mean %.3f s each\n", t / NR}' \
  "$work/puts.txt"

pids="$proxy $(pgrep -P "$proxy" | tr '\n' ' ')"
echo "== nginx HTTP, the same bytes as a file"
run http://10.200.0.1:8081/status.json
echo "== nginx HTTPS, the same bytes as a file"
run https://10.200.0.1:8444/status.json
echo "== machine${pinned:+ (server and nginx pinned to cores 0,1)}"
nproc; grep -m1 "model name" /proc/cpuinfo; uptime
