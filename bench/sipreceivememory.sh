#!/usr/bin/env bash
# Resident memory of the server holding N anonymous SIP-over-TCP connections (no credentials),
# each of which sent one whole OPTIONS and then B bytes of a message it never finishes, against
# the server alone; then after they closed. Runs the server in a private network namespace.
# Usage: bench/sipreceivememory.sh [N] [B] [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-1000}
pending=${2:-60000}
build=${3:-$root/build}
exec "$root/scripts/netns-run.sh" python3 - "$count" "$pending" "$build/bin/hallisto" "$root/bench" <<'PY'
import socket, subprocess, sys, time
count, pending, binary = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, sys.argv[4])
from memoryserver import MemoryServer
# 100 connections from each peer address: within the 128 one address may hold.
addresses = ['10.200.1.%d' % (1 + i) for i in range((count + 99) // 100)]
for address in addresses:
    subprocess.run(['ip', 'addr', 'add', address + '/16', 'dev', 'veth1'], check=True)
server = MemoryServer(binary, 'SIP registrar and proxy started')
alone = server.resident_kb()
peers = []
for i in range(count):
    peer = socket.socket()
    peer.bind((addresses[i // 100], 0))
    peer.connect(('10.200.0.1', 5060))
    port = peer.getsockname()[1]
    whole = ('OPTIONS sip:10.200.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP %s:%d;branch=z9hG4bK%d\r\nMax-Forwards: 70\r\n'
             'From: <sip:x@%s>;tag=%d\r\nTo: <sip:10.200.0.1>\r\nCall-ID: m%d@x\r\nCSeq: 1 OPTIONS\r\n'
             'Content-Length: 0\r\n\r\n' % (addresses[i // 100], port, i, addresses[i // 100], i, i))
    unfinished = 'OPTIONS sip:10.200.0.1 SIP/2.0\r\nX-Pad: ' + 'a' * max(0, pending - 40)
    peer.sendall((whole + unfinished[:pending]).encode())
    peers.append(peer)
most = 0
for _ in range(10):  # within the 10 s a connection has for its first whole message
    time.sleep(0.5)
    most = max(most, server.resident_kb())
print('%d connections, %d bytes pending each: %d KB alone, %d KB with them, %.1f KB a connection'
      % (count, pending, alone, most, (most - alone) / count))
for peer in peers:
    peer.close()
time.sleep(3)
print('after they closed: %d KB' % server.resident_kb())
server.stop()
PY
