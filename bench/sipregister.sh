#!/usr/bin/env bash
# REGISTER load on the built-in SIP registrar beside Debian's kamailio, in a private network
# namespace: the server is given 1000 SIP softphones u0..u999 (password "pw") through POST, and
# kamailio on port 5080 keeps the same users in a hash table in memory (registrar, usrloc without
# a database). sipp on 10.200.0.2 registers the users in turn with digest (REGISTER, 401, REGISTER
# with credentials, 200) at up to 200 calls in flight; each registrar gets a warm-up pass over
# the 1000 users, then the timed run. Printed: REGISTER transactions per second and the 50th and
# 99th percentile response times of both REGISTERs of a call.
# Usage: bench/sipregister.sh [build folder] [calls]   (needs sip-tester, kamailio, curl, jq:
# apt-get install sip-tester kamailio curl jq)
# With PERF_OUT=prefix, perf records each registrar's processes over its timed pass into
# prefix-hallisto.data and prefix-kamailio.data (PERF_CMD: the perf command and its options, by
# default "record -F 999 --call-graph dwarf,16384").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
calls=${2:-30000}
PATH=$PATH:/usr/sbin
for tool in sipp kamailio curl jq; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install sip-tester kamailio curl jq" >&2; exit 1; }
done
source "$root/bench/benchserver.sh"
start_server "Server ready for HTTP connections"

T=$(curl -s -d '{"LOGIN_NAME":"admin","LOGIN_PASSWORD":""}' http://10.200.0.1/api/v1/authentication | jq -r .AUTHORIZATION)
seq 0 999 | xargs -P 4 -I {} curl -s -o /dev/null -H "Authorization: $T" http://10.200.0.1/api/v1/config/clients \
  -d '{"LABEL_CATEGORY":"KAMO_CLIENT","LABEL_TYPE":"SIP_SOFTPHONE","SELECTOR_NAME":"U{}","LOGIN_NAME":"u{}","LOGIN_PASSWORD":"pw"}'
echo "SIP devices: $(curl -s -H "Authorization: $T" http://10.200.0.1/api/v1/config/clients | jq length)"
# The users reach the registrar on the SIP thread's next poll.
sleep 3

cat >"$work/kamailio.cfg" <<'CONF'
#!KAMAILIO
debug=0
log_stderror=yes
children=4
max_while_loops=2000
listen=udp:10.200.0.1:5080
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "kex.so"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "auth.so"
loadmodule "htable.so"
modparam("usrloc", "db_mode", 0)
modparam("htable", "htable", "users=>size=10;")

event_route[htable:mod-init] {
  $var(i) = 0;
  while ($var(i) < 1000) {
    $sht(users=>u$var(i)) = "pw";
    $var(i) = $var(i) + 1;
  }
}

request_route {
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  if (method != "REGISTER") { sl_send_reply("405", "Method Not Allowed"); exit; }
  if ($au == $null || $sht(users=>$au) == $null || !pv_www_authenticate("$td", "$sht(users=>$au)", "0")) {
    www_challenge("$td", "1");
    exit;
  }
  if (!save("location")) sl_reply_error();
}
CONF
kamailio -DD -E -f "$work/kamailio.cfg" 2>"$work/kamailio.txt" &
registrar=$!
stop_pids+=" $registrar"
sleep 1
kill -0 $registrar || { cat "$work/kamailio.txt" >&2; exit 1; }

cat >"$work/register.xml" <<'XML'
<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="REGISTER with digest">
  <send retrans="500" start_rtd="1">
    <![CDATA[
      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:[field0]@[remote_ip]>;tag=[call_number]
      To: <sip:[field0]@[remote_ip]>
      Call-ID: [call_id]
      CSeq: 1 REGISTER
      Contact: <sip:[field0]@[local_ip]:[local_port]>
      Max-Forwards: 70
      Expires: 3600
      Content-Length: 0

    ]]>
  </send>
  <recv response="401" auth="true" rtd="1"/>
  <send retrans="500" start_rtd="2">
    <![CDATA[
      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:[field0]@[remote_ip]>;tag=[call_number]
      To: <sip:[field0]@[remote_ip]>
      Call-ID: [call_id]
      CSeq: 2 REGISTER
      Contact: <sip:[field0]@[local_ip]:[local_port]>
      [field1]
      Max-Forwards: 70
      Expires: 3600
      Content-Length: 0

    ]]>
  </send>
  <recv response="200" rtd="2"/>
</scenario>
XML
{
  echo "SEQUENTIAL"
  for n in $(seq 0 999); do echo "u$n;[authentication username=u$n password=pw]"; done
} >"$work/users.csv"

# CPU ticks of every thread of the processes, its nice value, the nanoseconds it waited, runnable,
# for a CPU, and its name: "tid ticks nice waited name" lines.
# Read with the shell's builtins only: with a thousand SIP lines a process for each thread would
# spread one reading over minutes, and every thread's ticks of that time would count.
ticks() {
  local pid task stat sched comm fields
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      { read -r stat <"$task/stat" && read -r sched <"$task/schedstat" && read -r comm <"$task/comm"; } 2>/dev/null || continue
      read -ra fields <<<"${stat##*) }"
      read -ra sched <<<"$sched"
      echo "${task##*/} $((fields[11] + fields[12])) ${fields[16]} ${sched[1]} ${comm// /}"
    done
  done
}

# Datagrams the kernel dropped at full receive queues: the registrar's socket on port $1 and sipp's
# sockets (every one on 10.200.0.2), as "registrar sipp".
drops() {
  awk -v port="$(printf '%04X' "$1")" '$2 == "0100C80A:" port { r += $NF } $2 ~ /^0200C80A:/ { s += $NF }
    END { print r + 0, s + 0 }' /proc/net/udp
}

# One pass of sipp against a registrar: REGISTER transactions per second, p50 and p99 in ms, and
# the CPU seconds its processes took (all threads, and the busiest one).
run() {
  local name=$1 port=$2 count=$3 dir=$work/$1-$3
  local pids=$server
  [[ $name == kamailio ]] && pids=$(pgrep -d' ' -f "kamailio -DD -E -f $work/kamailio.cfg")
  mkdir -p "$dir"
  local start end
  # shellcheck disable=SC2086
  ticks $pids >"$dir/before.txt"
  drops "$port" >"$dir/drops-before.txt"
  local perfpid=""
  if [[ -n ${PERF_OUT:-} && $count -ge 10000 ]]; then
    perf ${PERF_CMD:-record -F 999 --call-graph dwarf,16384} -p "${pids// /,}" -o "$PERF_OUT-$name.data" 2>/dev/null &
    perfpid=$!
    sleep 1
  fi
  start=$(date +%s.%N)
  (cd "$dir" && sipp 10.200.0.1:"$port" -sf "$work/register.xml" -inf "$work/users.csv" -i 10.200.0.2 -p 0 \
     -m "$count" -r 100000 -l 200 -nostdin -trace_rtt -rtt_freq 1000 -timeout 300s >/dev/null 2>"$dir/err.txt" ||
     echo $? >"$dir/failed.txt"; date +%s.%N >"$dir/end.txt") &
  local load=$!
  # sipp's socket goes with it: its drops are read while it runs.
  while kill -0 $load 2>/dev/null; do drops "$port" >"$dir/drops-during.txt"; sleep 0.2; done
  [[ -z $perfpid ]] || { kill -INT $perfpid; wait $perfpid || true; }
  [[ ! -e $dir/failed.txt ]] || { echo "$name: sipp reported failed calls" >&2; tail -3 "$dir/err.txt" >&2; }
  end=$(cat "$dir/end.txt")
  # shellcheck disable=SC2086
  ticks $pids >"$dir/after.txt"
  drops "$port" >"$dir/drops-after.txt"
  [[ $count -lt 10000 ]] && return
  sort -t';' -k2 -g "$dir"/*_rtt.csv | awk -F';' -v name="$name" -v count="$count" -v s="$start" -v e="$end" \
    '$2 ~ /^[0-9.]+$/ { t[n++] = $2 }
     END { printf "%s: %d REGISTER transactions in %.2f s: %.0f/s; response p50 %.2f ms, p99 %.2f ms\n",
           name, 2 * count, e - s, 2 * count / (e - s), t[int(n * 0.5)], t[int(n * 0.99)] }'
  awk -v hz="$(getconf CLK_TCK)" 'NR == FNR { b[$1] = $2; w[$1] = $4; next }
    { d = $2 - b[$1]; all += d; if (d > top) { top = d; waited = $4 - w[$1]; nice = $3; comm = $5 } }
    END { printf "  CPU: %.2f s in all threads, %.2f s in the busiest (%s, nice %d, which waited %.2f s for a CPU)\n",
          all / hz, top / hz, comm, nice, waited / 1e9 }' \
    "$dir/before.txt" "$dir/after.txt"
  read -r rb sb <"$dir/drops-before.txt"
  read -r ra _ <"$dir/drops-after.txt"
  read -r _ sa <"$dir/drops-during.txt"
  echo "  datagrams dropped at full receive queues: $((ra - rb)) at the registrar, $((sa - sb)) at sipp"
}

threads=$(ls /proc/$server/task | wc -l)
run hallisto 5060 1000
# Each softphone's first registration starts its SIP line (a thread with its own SIP stack, which
# registers itself): the timed pass waits until the 1000 lines run, so that it does not count
# their start.
for _ in $(seq 600); do
  [[ $(ls /proc/$server/task | wc -l) -ge $((threads + 1000)) ]] && break
  sleep 0.5
done
sleep 2
echo "server threads before the timed pass: $(ls /proc/$server/task | wc -l) ($threads before the warm-up)"
run kamailio 5080 1000
run hallisto 5060 "$calls"
run kamailio 5080 "$calls"
echo "== machine"
nproc; grep -m1 "model name" /proc/cpuinfo; uptime
