'use strict';
// The mobile bridge server ("bridge-server <port>"): listens on 127.0.0.1 and
// answers the admin routes with 204 for the right X-Korv-Admin-Token (the
// KV_BRIDGE_ADMIN_TOKEN it was started with), else 401. Every admin request
// is appended to stand-in/bridge-requests.jsonl as
// { pid, method, url, headers, body, authorized }.
// Knobs of "bridge-server": grandchild: true starts a long-running child
// of its own and records its pid in stand-in/bridge-grandchild.pid;
// expect_token: "text" wants that token instead; silent: true accepts
// connections and never reads or answers them.
// "bridge-status" and "bridge-regenerate-token" answer what the script says
// (the default echo otherwise).
const fs = require('fs');
const http = require('http');
const path = require('path');
const { spawn } = require('child_process');

module.exports = {
  'bridge-server': (ctx) => {
    const port = Number(ctx.args[0]);
    const token = ctx.script.expect_token || ctx.env.KV_BRIDGE_ADMIN_TOKEN || '';
    const log = path.join(ctx.resourceDir, 'stand-in', 'bridge-requests.jsonl');
    if (ctx.script.grandchild) {
      const g = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)'], { stdio: 'ignore' });
      fs.writeFileSync(path.join(ctx.resourceDir, 'stand-in', 'bridge-grandchild.pid'), String(g.pid));
    }
    const server = http.createServer((req, res) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        const authorized = req.headers['x-korv-admin-token'] === token && token !== '';
        fs.appendFileSync(log, JSON.stringify({ pid: process.pid, method: req.method, url: req.url,
                                                headers: req.headers, body, authorized }) + '\n');
        res.writeHead(authorized ? 204 : 401);
        res.end();
      });
    });
    if (ctx.script.silent) {
      const held = [];
      require('net').createServer((socket) => held.push(socket)).listen(port, '127.0.0.1');
      return new Promise(() => {});
    }
    server.listen(port, '127.0.0.1');
    return new Promise(() => {});  // serves until killed
  },
};
