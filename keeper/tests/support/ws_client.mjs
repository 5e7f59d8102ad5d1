// The WebSocket side of the C++ tests' client (ws_client.cpp): opens one connection with Node's own
// WebSocket client and relays it over standard input and output as JSON lines.
//
//   node ws_client.mjs PORT PATH
//
// Out: {"open":true} once connected; {"text":T} or {"binary":BASE64} per message; {"close":CODE,
// "reason":R} when the connection ends (1006 when it ends without a closing handshake), then exit.
// In: {"text":T}, {"binary":BASE64}, {"close":CODE,"reason":R}; the end of input closes the
// connection.

const [port, path = '/'] = process.argv.slice(2);
const out = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);

const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`);
ws.binaryType = 'arraybuffer';
ws.onopen = () => out({ open: true });
ws.onmessage = (e) => {
  if (typeof e.data === 'string') out({ text: e.data });
  else out({ binary: Buffer.from(e.data).toString('base64') });
};
// An error is always followed by a close, which reports it.
ws.onerror = () => {};
ws.onclose = (e) => {
  out({ close: e.code, reason: e.reason });
  process.exit(0);
};

let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, nl);
    pending = pending.slice(nl + 1);
    const cmd = JSON.parse(line);
    if (typeof cmd.text === 'string') ws.send(cmd.text);
    else if (typeof cmd.binary === 'string') ws.send(Buffer.from(cmd.binary, 'base64'));
    else if (cmd.close !== undefined) ws.close(cmd.close, cmd.reason ?? '');
  }
});
process.stdin.on('end', () => {
  if (ws.readyState === WebSocket.CONNECTING || ws.readyState === WebSocket.OPEN) ws.close();
  setTimeout(() => process.exit(0), 1000).unref();
});
