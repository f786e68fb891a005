// The outside side of the bench's WebSocket row (node's ws):
//   server COUNT        prints its port; from the connection on, counts COUNT
//                       messages and prints the seconds they took, the
//                       processor seconds the server spent meanwhile, the
//                       times it waited in the kernel (voluntary switches)
//                       and was preempted (involuntary ones), and the
//                       seconds to the first message
//   client PORT COUNT [loop]
//                       sends COUNT binary messages of 1 KiB, then waits for
//                       the server to close and prints how often it was
//                       preempted meanwhile (involuntary switches: a server
//                       woken onto the sender's processor takes it from the
//                       sender each time), its processor seconds (user,
//                       kernel) and the seconds from open until the kernel
//                       took its last write. The frames are made (masked, by
//                       ws's own framing) before connecting and written as
//                       one burst once open, so the time is the server's;
//                       with "loop" each goes through ws.send in one loop,
//                       where the client's own work sets the pace.
'use strict';
const WebSocket = require('ws');

const [mode, a, b] = process.argv.slice(2);
if (mode === 'server') {
  const count = Number(a);
  const server = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0 }, () => {
    process.stdout.write(server.address().port + '\n');
  });
  server.on('connection', (ws) => {
    const start = process.hrtime.bigint();
    const cpuStart = process.cpuUsage();
    const sleepsStart = process.resourceUsage().voluntaryContextSwitches;
    const preemptedStart = process.resourceUsage().involuntaryContextSwitches;
    let got = 0, first = 0n;
    ws.on('message', () => {
      if (got === 0) first = process.hrtime.bigint();
      if (++got < count) return;
      const cpu = process.cpuUsage(cpuStart);
      const usage = process.resourceUsage();
      const sleeps = usage.voluntaryContextSwitches - sleepsStart;
      const preempted = usage.involuntaryContextSwitches - preemptedStart;
      process.stdout.write(Number(process.hrtime.bigint() - start) / 1e9 + ' ' + (cpu.user + cpu.system) / 1e6 + ' ' +
                           sleeps + ' ' + preempted + ' ' + Number(first - start) / 1e9 + '\n');
      ws.close();
      server.close();
    });
  });
} else {
  const count = Number(b);
  const loop = process.argv[5] === 'loop';
  const payload = Buffer.alloc(1024, 7);
  const frames = [];
  if (!loop) {
    for (let i = 0; i < count; ++i) {
      frames.push(...WebSocket.Sender.frame(payload, { fin: true, rsv1: false, opcode: 2, mask: true, readOnly: true }));
    }
  }
  const burst = Buffer.concat(frames);
  const ws = new WebSocket('ws://127.0.0.1:' + a + '/');
  let preemptedStart = 0, cpuStart = null, openAt = 0n, writtenAt = 0n;
  ws.on('open', () => {
    preemptedStart = process.resourceUsage().involuntaryContextSwitches;
    cpuStart = process.cpuUsage();
    openAt = process.hrtime.bigint();
    const done = () => { writtenAt = process.hrtime.bigint(); };
    if (!loop) ws._socket.write(burst, done);
    else for (let i = 0; i < count; ++i) ws.send(payload, { binary: true }, i === count - 1 ? done : undefined);
  });
  ws.on('close', () => {
    const cpu = process.cpuUsage(cpuStart);
    process.stdout.write(process.resourceUsage().involuntaryContextSwitches - preemptedStart + ' ' + cpu.user / 1e6 +
                         ' ' + cpu.system / 1e6 + ' ' + Number(writtenAt - openAt) / 1e9 + '\n',
                         () => process.exit(0));
  });
  ws.on('error', () => process.exit(1));
}
