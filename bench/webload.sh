#!/usr/bin/env bash
# Load figures of the web server beside Debian's nginx, in a private network namespace: wrk with
# 2 threads and 50 connections for 30 s on /api/v1/status/system over HTTP and HTTPS with an
# administrator's token, then on nginx serving the same answer's bytes as a static file.
# Usage: bench/webload.sh [build folder]   (needs wrk, nginx-light, curl, jq)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
source "$root/bench/benchserver.sh"
mkdir -p "$work/www"
chmod 755 "$work" "$work/www"  # nginx workers read as www-data
start_server "Server ready for HTTPS"

login() { curl -s -d '{"LOGIN_NAME":"admin","LOGIN_PASSWORD":""}' http://10.200.0.1/api/v1/authentication | jq -r .AUTHORIZATION; }
T=$(login)
curl -s -H "Authorization: $T" http://10.200.0.1/api/v1/status/system >"$work/www/status.json"
chmod 644 "$work/www/status.json"

cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 10.200.0.1:8081;
    root $work/www;
    location / { default_type application/json; }
  }
}
CONF
nginx -c "$work/nginx.conf" &
proxy=$!
stop_pids+=" $proxy"
sleep 1

echo "== hallisto HTTP"
wrk -t2 -c50 -d30s --latency -H "Authorization: $T" http://10.200.0.1/api/v1/status/system
echo "== hallisto HTTPS"
wrk -t2 -c50 -d30s --latency -H "Authorization: $T" https://10.200.0.1/api/v1/status/system
echo "== nginx HTTP, the same bytes as a file"
wrk -t2 -c50 -d30s --latency http://10.200.0.1:8081/status.json
echo "== machine"
nproc; grep -m1 "model name" /proc/cpuinfo; uptime
