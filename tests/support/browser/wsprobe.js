// A scripted WebSocket peer of the signalling tests. Argument: a JSON object
//   {"sockets": [url, ...], "steps": [{"s": 0, "open": true}, ...]}
// Steps run in order on socket s (default 0): open, text (a string), binary (bytes), ping,
// invalidUtf8, big (bytes of one text frame), burst (count of texts "burst <n>"), expect (wait
// until that socket has received this many texts), waitClose, close. Every event is printed as
// "<s> open", "<s> message <text>", "<s> close <code> <reason>", "<s> error <text>"; a step that
// times out (30 s: time enough on a busy machine; "timeoutMs" in the object sets another) prints
// "<s> timeout <step>" and ends the script with status 1.
'use strict';
const WebSocket = require('ws');

const plan = JSON.parse(process.argv[2]);
const sockets = [];
const state = plan.sockets.map(() => ({ messages: 0, closed: false, opened: false, waiters: [] }));
const kTimeoutMs = plan.timeoutMs || 30000;

function notify(s) {
  const waiters = state[s].waiters;
  state[s].waiters = [];
  for (const w of waiters) w();
}

function waitFor(s, condition, name) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (condition()) { clearTimeout(timer); resolve(); } else state[s].waiters.push(check);
    };
    const timer = setTimeout(() => reject(new Error(`${s} timeout ${name}`)), kTimeoutMs);
    check();
  });
}

function open(s) {
  const ws = new WebSocket(plan.sockets[s], { rejectUnauthorized: false, maxPayload: 0 });
  sockets[s] = ws;
  ws.on('open', () => { state[s].opened = true; console.log(`${s} open`); notify(s); });
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    state[s].messages++;
    if (!plan.quiet) console.log(`${s} message ${data.toString()}`);
    notify(s);
  });
  ws.on('close', (code, reason) => {
    state[s].closed = true;
    console.log(`${s} close ${code} ${reason.toString()}`);
    notify(s);
  });
  ws.on('error', (error) => { console.log(`${s} error ${error.message}`); state[s].closed = true; notify(s); });
  return waitFor(s, () => state[s].opened || state[s].closed, 'open');
}

async function run() {
  for (const step of plan.steps) {
    const s = step.s || 0;
    const ws = sockets[s];
    if (step.open) await open(s);
    else if (step.text !== undefined) ws.send(step.text);
    else if (step.binary !== undefined) ws.send(Buffer.alloc(step.binary, 7), { binary: true });
    else if (step.ping) ws.ping('are you there');
    else if (step.invalidUtf8) ws.send(Buffer.from([0x7b, 0xc3, 0x28, 0xff, 0x7d]), { binary: false });
    else if (step.big !== undefined) ws.send('x'.repeat(step.big));
    else if (step.burst !== undefined) for (let i = 0; i < step.burst; i++) ws.send(`burst ${i}`);
    else if (step.expect !== undefined) await waitFor(s, () => state[s].messages >= step.expect, 'expect');
    else if (step.waitClose) await waitFor(s, () => state[s].closed, 'waitClose');
    else if (step.close) { ws.close(1000, 'bye'); await waitFor(s, () => state[s].closed, 'close'); }
  }
}

run().then(() => {
  console.log('done');
  for (const ws of sockets) if (ws) ws.terminate();
  process.exit(0);
}, (error) => {
  console.log(error.message);
  process.exit(1);
});
