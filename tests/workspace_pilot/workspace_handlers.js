'use strict';
// Team workspace methods of the stand-in Node program: the business list a
// business folder keeps, and the workspace host mode.
//
// Businesses live in <resource>/stand-in/businesses.json (an array).
//   crm-businesses-list               {success, data: [...]}
//   crm-business-create <json>        adds {id: "biz-N", ...fields}; knob
//                                     create_then_fail: stores it, then answers
//                                     {success: false}
// Host mode: node index.js workspace-pilot-host <host folder>
//   Reads the start line, keeps it byte for byte in start-line.txt and its
//   whole environment in host-env.json, listens on 127.0.0.1 (the port of an
//   earlier host.json when there is one and it is free), writes host.json and state.json,
//   prints the ready line and serves until killed. Knobs (method
//   "workspace-pilot-host"): silent (print nothing), first_line (print this
//   text, its characters as bytes 0-255, instead of the ready line; then
//   serve), exit_silently (exit after the start line).
//   Routes: POST /v1/host/reconnect (control token), GET
//   /v1/workspaces/<id>/capabilities, POST /v1/enroll, and for tests POST
//   /v1/workspaces/<id>/test-invitations (owner session) answering a plain
//   invitation {endpoint, workspaceId, code}. Under /v1/workspaces/<id>, for
//   a known session: POST invitations (owner; {code, expiresAt,
//   invitationId}; kind "device" enrols the inviter's own person), tasks
//   (GET list, POST {id, title, done: 0, version: 1}, PATCH /<id> sets the
//   integer done 1 or 0, DELETE /<id>), DELETE devices/<id>, and
//   invitation-emails (POST reserves once per Idempotency-Key, then answers
//   {replayed: true}; GET lists; PATCH /<id> records the outcome). Every
//   request is one line of requests.jsonl in the host folder: {method, path,
//   bearer, idempotencyKey, contentType, body}.
const fs = require('fs');
const http = require('http');
const path = require('path');
const crypto = require('crypto');

function businessFile(ctx) {
  return path.join(ctx.resourceDir, 'stand-in', 'businesses.json');
}
function readBusinesses(ctx) {
  try {
    return JSON.parse(fs.readFileSync(businessFile(ctx), 'utf8'));
  } catch (e) {
    return [];
  }
}

function host(ctx) {
  const folder = ctx.args[0];
  const knobs = ctx.script;
  setInterval(() => {}, 1 << 30);  // serves (or stays silent) until killed
  return new Promise(() => {
    ctx.onStdinLine((line) => {
      fs.writeFileSync(path.join(folder, 'start-line.txt'), line + '\n');
      fs.writeFileSync(path.join(folder, 'host-env.json'), JSON.stringify(process.env));
      if (knobs.exit_silently) process.exit(0);
      if (knobs.silent) return;
      if (typeof knobs.first_line === 'string') fs.writeSync(1, Buffer.from(knobs.first_line + '\n', 'latin1'));
      serve(ctx, folder, JSON.parse(line), typeof knobs.first_line !== 'string');
    });
  });
}

function serve(ctx, folder, start, announce) {
  const stateFile = path.join(folder, 'state.json');
  const identityFile = path.join(folder, 'host.json');
  let state;
  try {
    state = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
  } catch (e) {
    state = { sessions: {}, invitations: {}, enrolments: 0, members: 0 };
  }
  state.controlToken = start.controlToken;
  state.sessions[start.sessionToken] = { userId: start.userId, role: 'owner', deviceId: start.deviceId };
  const save = () => fs.writeFileSync(stateFile, JSON.stringify(state, null, 2));
  let port = 0;
  try {
    port = JSON.parse(fs.readFileSync(identityFile, 'utf8')).port || 0;
  } catch (e) {
    port = 0;
  }
  const reply = (res, status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  const server = http.createServer((req, res) => {
    let text = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (text += c));
    req.on('end', () => {
      const body = text ? JSON.parse(text) : null;
      const bearer = (req.headers.authorization || '').replace(/^Bearer /, '');
      const caps = `/v1/workspaces/${start.workspaceId}/capabilities`;
      process.stderr.write(`${req.method} ${req.url}\n`);
      fs.appendFileSync(path.join(folder, 'requests.jsonl'), JSON.stringify({
        method: req.method, path: req.url, bearer: req.headers.authorization ? bearer : null,
        idempotencyKey: req.headers['idempotency-key'] || null, contentType: req.headers['content-type'] || null,
        body,
      }) + '\n');
      if (req.method === 'POST' && req.url === '/v1/host/reconnect') {
        if (bearer !== state.controlToken) return reply(res, 401, { error: 'Control token refused' });
        state.sessions[body.sessionToken] = { userId: start.userId, role: 'owner', deviceId: start.deviceId };
        save();
        return reply(res, 200, { ok: true });
      }
      if (req.method === 'GET' && req.url === caps) {
        const session = state.sessions[bearer];
        if (!session) return reply(res, 401, { error: 'Session expired' });
        return reply(res, 200, {
          version: 1, workspaceId: start.workspaceId, userId: session.userId, enrollment: true,
          areas: ['tasks', 'crm'], role: session.role, customerBinding: null, emailInvitations: true,
        });
      }
      if (req.method === 'POST' && req.url === `/v1/workspaces/${start.workspaceId}/test-invitations`) {
        const session = state.sessions[bearer];
        if (!session || session.role !== 'owner') return reply(res, 403, { error: 'Owner only' });
        const code = crypto.randomBytes(32).toString('base64url');
        state.invitations[code] = true;
        save();
        return reply(res, 200, { endpoint: `http://127.0.0.1:${server.address().port}`, workspaceId: start.workspaceId, code });
      }
      if (req.method === 'POST' && req.url === '/v1/enroll') {
        const invited = state.invitations[body.code];
        if (!invited) return reply(res, 401, { error: 'Invitation is invalid or expired' });
        delete state.invitations[body.code];
        state.enrolments += 1;
        let userId = invited.userId;
        if (!userId) {
          state.members += 1;
          userId = `member-${state.members}`;
        }
        const role = invited.role || 'member';
        state.sessions[body.sessionToken] = { userId, role, deviceId: body.deviceId, deviceName: body.deviceName };
        save();
        return reply(res, 200, { workspaceId: start.workspaceId, userId, deviceId: body.deviceId });
      }
      const base = `/v1/workspaces/${start.workspaceId}/`;
      if (req.url.startsWith(base)) {
        const session = state.sessions[bearer];
        if (!session) return reply(res, 401, { error: 'Session expired' });
        const [area, id] = req.url.slice(base.length).split('/');
        return workspaceRoute(req, res, reply, area, id, body, session, state, save, server, start);
      }
      return reply(res, 404, { error: 'Not found' });
    });
  });
  // The earlier port when it is free; another program may hold it now.
  server.once('error', (e) => {
    if (e.code !== 'EADDRINUSE' || port === 0) throw e;
    port = 0;
    server.listen(0, '127.0.0.1');
  });
  server.listen(port, '127.0.0.1', () => {
    const bound = server.address().port;
    fs.writeFileSync(identityFile, JSON.stringify({
      businessId: start.businessId, ownerUserId: start.userId, port: bound, workspaceId: start.workspaceId,
      deviceId: start.deviceId,
    }, null, 2));
    save();
    if (announce) ctx.writeLine(JSON.stringify({ endpoint: `http://127.0.0.1:${bound}`, workspaceId: start.workspaceId }));
  });
}

// The workspace's records for a known session.
function workspaceRoute(req, res, reply, area, id, body, session, state, save, server, start) {
  const owner = session.role === 'owner';
  const key = req.headers['idempotency-key'];
  state.tasks = state.tasks || [];
  state.emails = state.emails || { byKey: {}, list: [] };
  if (area === 'invitations' && req.method === 'POST' && !id) {
    if (!owner) return reply(res, 403, { error: 'Owner only' });
    const code = crypto.randomBytes(32).toString('base64url');
    const role = (body && body.role) || 'member';
    state.invitations[code] = body && body.kind === 'device' ? { userId: session.userId, role } : { role };
    save();
    return reply(res, 200, { code, expiresAt: '2030-01-01T00:00:00Z', invitationId: `inv-${Object.keys(state.invitations).length}` });
  }
  if (area === 'tasks') {
    const task = id && state.tasks.find((t) => t.id === id);
    if (req.method === 'GET' && !id) return reply(res, 200, state.tasks);
    if (req.method === 'POST' && !id) {
      const made = { id: `task-${state.tasks.length + 1}`, title: body && body.title, done: 0, version: 1 };
      state.tasks.push(made);
      save();
      return reply(res, 200, made);
    }
    if (!task) return reply(res, 404, { error: 'No such task' });
    if (req.method === 'PATCH') {
      task.done = body && body.done ? 1 : 0;
      task.version += 1;
      save();
      return reply(res, 200, task);
    }
    if (req.method === 'DELETE') {
      state.tasks = state.tasks.filter((t) => t !== task);
      save();
      return reply(res, 200, { deleted: true });
    }
  }
  if (area === 'devices' && req.method === 'DELETE' && id) {
    if (!owner) return reply(res, 403, { error: 'Owner only' });
    for (const token of Object.keys(state.sessions)) if (state.sessions[token].deviceId === id) delete state.sessions[token];
    save();
    return reply(res, 200, { deleted: true });
  }
  if (area === 'invitation-emails') {
    if (!owner) return reply(res, 403, { error: 'Owner only' });
    if (req.method === 'GET' && !id) return reply(res, 200, state.emails.list);
    if (req.method === 'POST') {
      if (state.emails.byKey[key]) return reply(res, 200, { replayed: true });
      const record = { id: `mail-${state.emails.list.length + 1}`, to: String(body.email).trim().toLowerCase(), status: 'reserved' };
      state.emails.byKey[key] = record.id;
      state.emails.list.push(record);
      save();
      const answer = {
        replayed: false, to: record.to, invitationId: record.id, workspaceName: start.businessName,
        invitation: { version: 3, kind: 'server-account', workspaceId: start.workspaceId,
          endpoint: `http://127.0.0.1:${server.address().port}`, code: 'mail-code' },
      };
      if ('role' in body) answer.role = body.role;
      return reply(res, 200, answer);
    }
    const record = state.emails.list.find((r) => r.id === id);
    if (req.method === 'PATCH' && record) {
      record.status = body.status;
      save();
      return reply(res, 200, record);
    }
  }
  return reply(res, 404, { error: 'Not found' });
}

module.exports = {
  'crm-businesses-list': (ctx) => ({ success: true, data: readBusinesses(ctx) }),
  'crm-business-create': (ctx) => {
    const list = readBusinesses(ctx);
    const business = Object.assign({ id: `biz-${list.length + 1}` }, JSON.parse(ctx.args[0]));
    list.push(business);
    fs.writeFileSync(businessFile(ctx), JSON.stringify(list));
    if (ctx.script.create_then_fail) return { success: false, error: 'Create failed' };
    return { success: true, data: business };
  },
  'workspace-pilot-host': host,
};
