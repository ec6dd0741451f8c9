'use strict';
// Credential methods: the loopback credential service as a Node child asks
// it, and the OAuth methods of the native credential store.
const http = require('http');

const ok = (data) => ({ success: true, data });

module.exports = {
  // args: target ("/skill-cred?key=..."), token ("given" | "missing" | "wrong"),
  //       method (GET), body (for POST).
  // Answers the service's status and body as it saw them.
  'credential-ipc-request': (ctx) =>
    new Promise((resolve) => {
      const [target, tokenMode = 'given', method = 'GET', body = ''] = ctx.args;
      const token = ctx.env.KV_CREDENTIAL_IPC_TOKEN || '';
      const headers = {};
      if (tokenMode === 'given') headers['x-korv-credential-token'] = token;
      if (tokenMode === 'wrong') headers['x-korv-credential-token'] = token.replace(/.$/, (c) => (c === '0' ? '1' : '0'));
      if (method === 'POST') {
        headers['content-type'] = 'application/json';
        headers['content-length'] = Buffer.byteLength(body);
      }
      const port = Number(ctx.env.KV_CREDENTIAL_IPC_PORT);
      const req = http.request({ host: '127.0.0.1', port, path: target, method, headers, agent: false }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve(ok({ status: res.statusCode, body: text, port })));
      });
      req.on('error', (e) => resolve({ success: false, error: `credential service: ${e.message}` }));
      req.end(method === 'POST' ? body : undefined);
    }),

  'oauth-login': (ctx) =>
    ok({ access: 'stand-in-access', refresh: 'stand-in-refresh', accountId: `acct-${ctx.args[0]}`, expires: 4102444800000 }),

  // args: provider, the staged credentials (already read from the file).
  'oauth-get-api-key': (ctx) => ok({ apiKey: `derived-${ctx.args[0]}` }),

  // args: model, the staged credentials.
  'oauth-verify-model': (ctx) => {
    let creds = null;
    try {
      creds = JSON.parse(ctx.args[1]);
    } catch (e) {
      return { success: false, error: 'unreadable credentials' };
    }
    return ok({ verified: true, model: ctx.args[0], newCredentials: creds });
  },
};
