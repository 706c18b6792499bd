#!/usr/bin/env bash
# Resident memory of the server holding N data-port connections before login, each of which
# announces a panel, asks for R update blocks at once and reads nothing, against the server alone;
# then after they closed. Runs the server in a private network namespace.
# Usage: bench/preloginmemory.sh [N] [R] [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-400}
blocks=${2:-400}
build=${3:-$root/build}
exec "$root/scripts/netns-run.sh" python3 - "$count" "$blocks" "$build/bin/hallisto" "$root/bench" <<'PY'
import socket, struct, sys, time
count, blocks, binary = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, sys.argv[4])
from memoryserver import MemoryServer
panel, version = 0x473E983B, 0x56100150
server = MemoryServer(binary, 'Kurento Server Thread started')

def frame(message, payload=b''):
    return struct.pack('<IIIHH', 0xFF00AA55, len(payload) + 20, 0, message, 0) + payload + struct.pack('<I', 0x55AA00FF)

alone = server.resident_kb()
request = frame(0, struct.pack('<II', panel, version))
request += b''.join(frame(7, struct.pack('<IHH', panel, 0, block)) for block in range(blocks))
peers = []
for i in range(count):
    peer = socket.socket()
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    peer.bind(('127.0.%d.%d' % (1 + i // 200, 2 + i % 200), 0))
    peer.connect(('127.0.0.1', 1000))
    peer.sendall(request)
    peers.append(peer)
most = 0
for _ in range(8):  # within the 5 s login deadline
    time.sleep(0.5)
    most = max(most, server.resident_kb())
print('%d connections, %d blocks asked each: %d KB alone, %d KB with them, %.0f KB a connection'
      % (count, blocks, alone, most, (most - alone) / count))
for peer in peers:
    peer.close()
time.sleep(3)
print('after they closed: %d KB' % server.resident_kb())
server.stop()
PY
