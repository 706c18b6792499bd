# Sourced by the load scripts once they have set root and build: runs the script again in a private
# network namespace, then gives it a work folder ($work; removed at exit, after every process in
# $stop_pids is killed) and start_server.
if [[ "${HALLISTO_IN_NETNS:-}" != "1" ]]; then
  exec "$root/scripts/netns-run.sh" "$0" "$@"
fi
work=$(mktemp -d)
stop_pids=""
trap 'kill $stop_pids 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# Starts the server on a data folder in $work with the test certificates and waits up to 30 s for
# the log line $1; sets $server. $launch, when set, prefixes the command (taskset -c ... to pin it).
start_server() {
  mkdir -p "$work/data/SSL Certificates"
  cp "$root/tests/hallisto/web/fixtures/server-crt.pem" "$root/tests/hallisto/web/fixtures/server-private.pem" \
     "$root/hallisto/web/dh2048.pem" "$work/data/SSL Certificates/"
  ${launch:-} "$build/bin/hallisto" --folder "$work/data" >"$work/out.txt" 2>"$work/err.txt" &
  server=$!
  stop_pids+=" $server"
  for _ in $(seq 300); do grep -q "$1" "$work/out.txt" && break; sleep 0.1; done
}
