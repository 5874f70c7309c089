// A loopback HTTPS server for the app's downloads and update checks, with a certificate for
// 127.0.0.1 made for the run by openssl. The app trusts it through the settings file's CA,
// never by switching verification off.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

// A promise the test resolves to let a held response go on.
export function gate() {
  let open;
  const opened = new Promise((resolve) => (open = resolve));
  return { opened, open };
}

// Routes are set per path: route(path, handler(req, res)) or serve(path, body, {status, length,
// hold, headers}). `hold` is a gate: the first half of the body goes out at once, the rest once
// the gate opens. Every request is logged as its path.
export async function startLoopbackHttps() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvix-https-'));
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync(
    'openssl',
    [
      'req',
      '-x509',
      '-newkey',
      'ec',
      '-pkeyopt',
      'ec_paramgen_curve:P-256',
      '-nodes',
      '-keyout',
      key,
      '-out',
      cert,
      '-days',
      '2',
      '-subj',
      '/CN=127.0.0.1',
      '-addext',
      'subjectAltName=IP:127.0.0.1,DNS:localhost',
    ],
    { stdio: 'ignore' },
  );
  const routes = new Map();
  const requests = [];
  const sockets = new Set();
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    requests.push(req.url);
    const handler = routes.get(req.url);
    if (!handler) {
      res.writeHead(404, { 'Content-Length': 0 });
      res.end();
      return;
    }
    handler(req, res);
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    caFile: cert,
    host: `127.0.0.1:${port}`,
    url: (p) => `https://127.0.0.1:${port}${p}`,
    requests,
    route: (p, handler) => routes.set(p, handler),
    serve(p, body, { status = 200, length = true, hold, headers = {} } = {}) {
      const bytes = Buffer.from(body);
      routes.set(p, async (req, res) => {
        const head = { 'Content-Type': 'application/octet-stream', ...headers };
        if (length) head['Content-Length'] = bytes.length;
        res.writeHead(status, head);
        if (!hold) return res.end(bytes);
        const half = bytes.length >> 1;
        res.write(bytes.subarray(0, half));
        await hold.opened;
        res.end(bytes.subarray(half));
      });
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
