// A browser client of the intercom in headless Chromium, driven line by line: each line on
// standard input is a JSON command, each answer one JSON line on standard output
// ({"ok": true, ...} or {"ok": false, "error": text}). Argument: the fake microphone's wav file.
// Commands:
//   {"cmd": "login", "http": base URL, "name": n, "password": p}  the web control-panel login;
//       the session is kept alive by a status poll every 500 ms, as the panel's page polls.
//   {"cmd": "join", "url": ws(s) URL without query, "reload": bool}  (reloads the page, then)
//       opens the signalling socket with the token, sends the offer and waits up to 20 s for ICE.
//   {"cmd": "tone"}  the dominant frequency and level of the audio received from the server.
//   {"cmd": "state"}  texts sent and received on the socket, connection states.
//   {"cmd": "quit"}
'use strict';
const fs = require('fs');
const http = require('http');
const readline = require('readline');
const puppeteer = require('puppeteer-core');

const microphone = process.argv[2];
const executable = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'].find((path) => fs.existsSync(path));
let browser;
let page;
let token = '';
let keepAlive;
let pageServer;

// Runs in the page: opens the socket, negotiates and analyses the remote audio.
async function joinInPage(url, iceBoundMs) {
  const state = { sent: 0, received: 0, offers: 0, socketClosed: null, ice: 'new' };
  window.intercom = state;
  const socket = new WebSocket(url);
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error('socket error'));
  });
  socket.onclose = (event) => { state.socketClosed = event.code; };
  const send = (object) => { socket.send(JSON.stringify(object)); state.sent++; };

  const stream = await navigator.mediaDevices.getUserMedia({
    audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
  });
  const pc = new RTCPeerConnection({ iceServers: [] });
  state.pc = pc;
  stream.getTracks().forEach((track) => pc.addTrack(track, stream));
  pc.onicecandidate = (event) => {
    if (event.candidate)
      send({ candidate: event.candidate.candidate, sdpMid: event.candidate.sdpMid,
             sdpMLineIndex: event.candidate.sdpMLineIndex });
  };
  pc.ontrack = (event) => {
    const remote = event.streams[0] || new MediaStream([event.track]);
    // Remote WebRTC audio reaches WebAudio only while a media element plays it.
    const element = new Audio();
    element.muted = true;
    element.srcObject = remote;
    element.play().catch(() => {});
    const context = new AudioContext();
    context.resume();
    const analyser = context.createAnalyser();
    analyser.fftSize = 8192;
    analyser.smoothingTimeConstant = 0;
    context.createMediaStreamSource(remote).connect(analyser);
    state.analyser = analyser;
    state.context = context;
    state.element = element;
  };
  socket.onmessage = async (event) => {
    state.received++;
    const message = JSON.parse(event.data);
    if (message.type === 'answer')
      await pc.setRemoteDescription({ type: 'answer', sdp: message.sdp });
    else if (message.candidate !== undefined)
      await pc.addIceCandidate({ candidate: message.candidate, sdpMid: message.sdpMid,
                                 sdpMLineIndex: message.sdpMLineIndex });
  };
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  send({ type: 'offer', sdp: offer.sdp });
  state.offers++;

  const start = performance.now();
  const connected = () => pc.iceConnectionState === 'connected' || pc.iceConnectionState === 'completed';
  while (!connected() && performance.now() - start < iceBoundMs)
    await new Promise((resolve) => setTimeout(resolve, 20));
  state.ice = pc.iceConnectionState;
  return { connected: connected(), iceMs: Math.round(performance.now() - start), ice: pc.iceConnectionState };
}

// Runs in the page: the loudest bin of the remote audio between 100 Hz and 4 kHz.
function toneInPage() {
  const state = window.intercom;
  if (!state || !state.analyser) return { frequency: 0, level: -1000 };
  const analyser = state.analyser;
  const bins = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatFrequencyData(bins);
  const binHz = state.context.sampleRate / analyser.fftSize;
  let best = -1;
  for (let i = Math.ceil(100 / binHz); i < Math.floor(4000 / binHz); i++)
    if (best < 0 || bins[i] > bins[best]) best = i;
  const level = Number.isFinite(bins[best]) ? bins[best] : -1000;
  return { frequency: best * binHz, level, contextState: state.context.state };
}

function stateInPage() {
  const state = window.intercom;
  if (!state) return {};
  return { sent: state.sent, received: state.received, offers: state.offers, socketClosed: state.socketClosed,
           ice: state.pc ? state.pc.iceConnectionState : 'none' };
}

async function login(command) {
  const response = await fetch(`${command.http}/api/v1/authentication`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ LOGIN_TYPE: 'PLQ', LOGIN_NAME: command.name, LOGIN_PASSWORD: command.password }),
  });
  const body = await response.json();
  if (response.status !== 200) throw new Error(`login ${response.status}`);
  token = body.AUTHORIZATION;
  clearInterval(keepAlive);
  keepAlive = setInterval(() => {
    fetch(`${command.http}/api/v1/status/system`, { headers: { Authorization: token } }).catch(() => {});
  }, 500);
  return { labelId: body.LABEL_ID, token };
}

async function start() {
  browser = await puppeteer.launch({
    executablePath: executable,
    headless: true,
    args: [
      '--use-fake-device-for-media-stream',
      `--use-file-for-fake-audio-capture=${microphone}`,
      '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--allow-loopback-in-peer-connection',
      '--ignore-certificate-errors',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-dev-shm-usage',
    ],
  });
  // Media devices need a secure context: the page comes from loopback.
  pageServer = http.createServer((request, response) => {
    response.setHeader('Content-Type', 'text/html');
    response.end('<!DOCTYPE html><html><body>intercom</body></html>');
  });
  await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));
  page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${pageServer.address().port}/`);
}

async function handle(command) {
  switch (command.cmd) {
    case 'login':
      return login(command);
    case 'join':
      if (command.reload) await page.reload();
      return page.evaluate(joinInPage, `${command.url}?Authorization=${token}`, 20000);
    case 'tone':
      return page.evaluate(toneInPage);
    case 'state':
      return page.evaluate(stateInPage);
    case 'quit':
      clearInterval(keepAlive);
      await browser.close();
      return {};
    default:
      throw new Error(`unknown command ${command.cmd}`);
  }
}

async function main() {
  try {
    await start();
  } catch (error) {
    console.log(JSON.stringify({ ok: false, error: `start: ${error.message}` }));
    process.exit(1);
  }
  console.log(JSON.stringify({ ok: true, ready: true }));
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    let command;
    try {
      command = JSON.parse(line);
      const result = await handle(command);
      console.log(JSON.stringify({ ok: true, ...result }));
    } catch (error) {
      console.log(JSON.stringify({ ok: false, error: error.message }));
    }
    if (command && command.cmd === 'quit') break;
  }
  clearInterval(keepAlive);
  if (browser) await browser.close().catch(() => {});
  if (pageServer) pageServer.close();
  process.exit(0);
}

main();
