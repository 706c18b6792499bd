#!/usr/bin/env bash
# Load figures of the labels resources, in a private network namespace: the server is given 1000
# clients and 200 party lines through POST, then wrk with 2 threads and 50 connections for 30 s
# reads GET /api/v1/config/labels (every label's short form) and GET /api/v1/config/clients/<ID>
# (one client's full form) with an administrator's token. Then the round trip of actions beside the
# list readers: one connection renaming a party line with PUT (a change under the configuration's
# exchange lock) for 20 s, alone and while 50 connections read GET /api/v1/config/labels; its p99
# shows how long a reader holds the lock up.
# Usage: bench/labelsload.sh [build folder]   (needs wrk, curl, jq)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
source "$root/bench/benchserver.sh"
start_server "Server ready for HTTP connections"

url=http://10.200.0.1/api/v1/config
T=$(curl -s -d '{"LOGIN_NAME":"admin","LOGIN_PASSWORD":""}' http://10.200.0.1/api/v1/authentication | jq -r .AUTHORIZATION)
post() { curl -s -o /dev/null -H "Authorization: $T" -d "$2" "$url/$1"; }
for n in $(seq 0 999); do
  post clients "{\"LABEL_CATEGORY\":\"KAMO_CLIENT\",\"LABEL_TYPE\":\"PLQ_DESKTOP_PANEL\",\"SELECTOR_NAME\":\"C$n\",\"LOGIN_NAME\":\"c$n\",\"LOGIN_PASSWORD\":\"pw\"}"
done
for n in $(seq 0 199); do
  post partylines "{\"LABEL_CATEGORY\":\"KAMO_PARTY_LINE\",\"SELECTOR_NAME\":\"PL$n\"}"
done
c1=$(curl -s -H "Authorization: $T" "$url/clients" | jq '.[0].ID')
echo "labels: $(curl -s -H "Authorization: $T" "$url/labels" | jq length), answer bytes: $(curl -s -H "Authorization: $T" "$url/labels" | wc -c)"

echo "== GET config/labels"
wrk -t2 -c50 -d30s --latency -H "Authorization: $T" "$url/labels"
echo "== GET config/clients/$c1"
wrk -t2 -c50 -d30s --latency -H "Authorization: $T" "$url/clients/$c1"
pl=$(curl -s -H "Authorization: $T" "$url/partylines" | jq '.[0].ID')
cat >"$work/put.lua" <<LUA
wrk.method = "PUT"
wrk.body = '{"SELECTOR_NAME":"PLX"}'
wrk.headers["Authorization"] = "$T"
wrk.headers["Content-Type"] = "application/json"
LUA
echo "== actions alone: PUT config/partylines/$pl on one connection"
wrk -t1 -c1 -d20s --latency -s "$work/put.lua" "$url/partylines/$pl"
echo "== actions beside 50 connections reading GET config/labels"
wrk -t2 -c50 -d25s -H "Authorization: $T" "$url/labels" >/dev/null &
readers=$!
sleep 2
wrk -t1 -c1 -d20s --latency -s "$work/put.lua" "$url/partylines/$pl"
wait $readers
echo "== machine"
nproc; grep -m1 "model name" /proc/cpuinfo; uptime
