// WebSocket peer built on node's ws library, for the interoperability test;
// the same roles and findings as ws_interop.py (argv: GAME_SERVER_PORT).
// Its client asks for no subprotocol: ws fails a handshake whose answer
// names none, and the runner's server never names one.
'use strict';
const WebSocket = require('ws');

const gamePort = Number(process.argv[2]);
const say = (text) => process.stdout.write(text + '\n');
const fail = (why) => { say('failed ' + why); process.exit(1); };
setTimeout(() => fail('time-out'), 20000).unref();
let pending = 2;
const finished = () => { if (--pending === 0) { say('done'); process.exit(0); } };

const server = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0 }, () => {
  say(String(server.address().port));
  clientRole(0);
});
server.on('connection', (ws, req) => {
  say('server path ' + req.url);
  say('server subprotocol ' + ws.protocol);
  const got = [];
  ws.on('message', (data, isBinary) => {
    got.push(isBinary ? 'server got bytes ' + data.toString('hex') : "server got str '" + data.toString() + "'");
    if (got.length < 2) return;
    got.forEach(say);
    ws.send('welcome');
    ws.send(Buffer.from('abc'), { binary: true, fin: false });
    ws.send(Buffer.from('def'), { binary: true, fin: false });
    ws.send(Buffer.from('ghi'), { binary: true, fin: true });
    ws.ping('pp');
  });
  ws.on('pong', (data) => {
    say(data.toString() === 'pp' ? 'server pong ok' : 'server pong carries ' + JSON.stringify(data.toString()));
    ws.close(4000);
  });
  ws.on('close', (code) => { say('server close answered ' + code); finished(); });
});

function clientRole(tries) {
  const ws = new WebSocket('ws://127.0.0.1:' + gamePort + '/');
  let opened = false;
  ws.on('error', (e) => {
    // The game starts after this peer has printed its port.
    if (!opened && tries < 400) setTimeout(() => clientRole(tries + 1), 50);
    else fail('client ' + e.message);
  });
  ws.on('open', () => {
    opened = true;
    say('client subprotocol ' + (ws.protocol || 'None'));
    ws.send('hello');
    ws.send(Buffer.from([0, 1, 0xfe, 0xff]));
    ws.send('frag', { fin: false });
    ws.send('ment', { fin: false });
    ws.send('ed', { fin: true });
    ws.ping('pi');
  });
  ws.on('pong', (data) => {
    say(data.toString() === 'pi' ? 'client pong ok' : 'client pong carries ' + JSON.stringify(data.toString()));
    ws.close(4001);
  });
  ws.on('close', (code) => {
    if (!opened) return;  // a refused try: the retry goes on
    say('client close answered ' + code);
    finished();
  });
}
