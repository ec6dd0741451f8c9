'use strict';
// Chat methods of the stand-in. Projects, topics and sessions are kept in the
// data folder the way the real program keeps them
//   ~/.korv/projects/<project>/project.json            {"name": ...}
//   ~/.korv/projects/<project>/topics/<topic>/topic.json
//   ~/.korv/projects/<project>/topics/<topic>/sessions/main.json  {messages, agentMessages}
// so the native session commands read what these methods wrote; skills are
// read from ~/.korv/skills/<name>/SKILL.md.
//
// "send-agent-message-stream" knobs (script.methods["send-agent-message-stream"]):
//   lines: [text | object]   written first, one per line (objects as JSON)
//   raw_hex: "ff0a"          then these bytes, exactly
//   tokens: n                then n token lines {"type":"token","content":"<i>"}
//   stamp: true              token content "<i> <CLOCK_MONOTONIC ms with fraction>"
//   interval_ms: n           the tokens one every n ms instead of all at once
//   stderr_text: "text"      written to standard error
//   wait_interrupt: true     reply only after a line arrived on standard input
//   block: true              never reply (stays until killed)
//   no_reply: true           end without a reply line
//   final: <json>            the reply envelope instead of the default one
//   by_message: {"<message>": knobs}   knobs for turns with that message (merged over the rest)
// Every byte that arrives on standard input is appended to
// stand-in/agent-stdin-<pid>.bin.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { readJson, writeJson } = require('../json_files');

const ok = (data) => ({ success: true, data });
const failure = (error) => ({ success: false, error });

const korvDir = (ctx) => path.join(ctx.env.HOME || os.homedir(), '.korv');
const projectDir = (ctx, p) => path.join(korvDir(ctx), 'projects', p);
const topicDir = (ctx, p, t) => path.join(projectDir(ctx, p), 'topics', t);
const sessionFile = (ctx, p, t) => path.join(topicDir(ctx, p, t), 'sessions', 'main.json');

const slug = (name) => String(name).toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '') || 'item';

function listNamed(dir, file) {
  let entries = [];
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch (e) {
    return [];
  }
  return entries
    .filter((e) => e.isDirectory())
    .map((e) => ({ id: e.name, name: readJson(path.join(dir, e.name, file), {}).name || e.name }))
    .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

function createTopic(ctx, projectId, name) {
  const id = slug(name);
  writeJson(path.join(topicDir(ctx, projectId, id), 'topic.json'), { name });
  return { id, name };
}

function appendMessages(ctx, p, t, messages, agentMessages) {
  const file = sessionFile(ctx, p, t);
  const session = readJson(file, { messages: [] });
  session.messages.push(...messages);
  if (agentMessages) session.agentMessages = (session.agentMessages || []).concat(agentMessages);
  writeJson(file, session);
}

function agentResponse(text) {
  return { response: text, steps: [], finished: true };
}

function skillSummary(ctx, name) {
  const dir = path.join(korvDir(ctx), 'skills', name);
  const file = path.join(dir, 'SKILL.md');
  const body = fs.readFileSync(file, 'utf8');
  const firstLine = body.split('\n')[0];
  return {
    summary: { name, description: firstLine || null, version: null, source: 'user', path: file, enabled: true, eligible: true, gate: null },
    body,
  };
}
function skillNames(ctx) {
  const dir = path.join(korvDir(ctx), 'skills');
  try {
    return fs.readdirSync(dir).filter((n) => fs.existsSync(path.join(dir, n, 'SKILL.md'))).sort();
  } catch (e) {
    return [];
  }
}

function streamTurn(ctx) {
  const [, , message] = ctx.args;
  const knobs = Object.assign({}, ctx.script, (ctx.script.by_message || {})[message] || {});
  const stdinFile = path.join(ctx.resourceDir, 'stand-in', `agent-stdin-${process.pid}.bin`);
  return new Promise((resolve) => {
    let pending = '';
    let onLine = null;
    process.stdin.on('data', (chunk) => {
      fs.appendFileSync(stdinFile, chunk);
      pending += chunk.toString('utf8');
      const nl = pending.indexOf('\n');
      if (nl >= 0 && onLine) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        const f = onLine;
        onLine = null;
        f(line);
      }
    });
    process.stdin.on('error', () => {});

    // Standard error first, so a test that waits for the first line sees it too.
    if (typeof knobs.stderr_text === 'string') fs.writeSync(2, knobs.stderr_text);
    for (const line of knobs.lines || []) ctx.writeLine(typeof line === 'string' ? line : JSON.stringify(line));
    if (typeof knobs.raw_hex === 'string') fs.writeSync(1, Buffer.from(knobs.raw_hex, 'hex'));
    const tokens = knobs.tokens || 0;
    const token = (i) => {
      const content = knobs.stamp ? `${i} ${(Number(process.hrtime.bigint()) / 1e6).toFixed(3)}` : String(i);
      fs.writeSync(1, `{"type":"token","content":"${content}"}\n`);
    };

    const finish = (interruptLine) => {
      if (knobs.no_reply) return resolve(undefined);
      if (knobs.final !== undefined) return resolve(knobs.final);
      const text = interruptLine === undefined ? `streamed: ${message}` : `interrupted: ${interruptLine}`;
      resolve(ok(agentResponse(text)));
    };
    if (knobs.interval_ms > 0) {
      let i = 0;
      const timer = setInterval(() => {
        if (i < tokens) return token(i++);
        clearInterval(timer);
        finish();
      }, knobs.interval_ms);
      return;
    }
    for (let i = 0; i < tokens; ++i) token(i);
    if (knobs.block) {
      setInterval(() => {}, 1 << 30);
      return;
    }
    if (knobs.wait_interrupt) {
      onLine = finish;
      setInterval(() => {}, 1 << 30);
      return;
    }
    finish();
  });
}

module.exports = {
  'list-projects': (ctx) => ok(listNamed(path.join(korvDir(ctx), 'projects'), 'project.json')),
  'create-project': (ctx) => {
    const name = ctx.args[0];
    const id = slug(name);
    writeJson(path.join(projectDir(ctx, id), 'project.json'), { name });
    return ok({ id, name });
  },
  'list-topics': (ctx) => ok(listNamed(path.join(projectDir(ctx, ctx.args[0]), 'topics'), 'topic.json')),
  'create-topic': (ctx) => ok(createTopic(ctx, ctx.args[0], ctx.args[1])),
  'delete-topic': (ctx) => {
    const dir = topicDir(ctx, ctx.args[0], ctx.args[1]);
    if (!fs.existsSync(dir)) return failure('Topic not found');
    fs.rmSync(dir, { recursive: true, force: true });
    return { success: true };
  },
  'ensure-default-topics': (ctx) => {
    const [projectId, defaultsJson] = ctx.args;
    const have = new Set(listNamed(path.join(projectDir(ctx, projectId), 'topics'), 'topic.json').map((t) => t.id));
    for (const name of JSON.parse(defaultsJson)) if (!have.has(slug(name))) createTopic(ctx, projectId, name);
    return ok(listNamed(path.join(projectDir(ctx, projectId), 'topics'), 'topic.json'));
  },
  'chat-append': (ctx) => {
    const [p, t, role, content] = ctx.args;
    if (!fs.existsSync(topicDir(ctx, p, t))) return failure('Topic not found');
    appendMessages(ctx, p, t, [{ role, content }]);
    return { success: true };
  },
  'get-history': (ctx) => {
    const session = readJson(sessionFile(ctx, ctx.args[0], ctx.args[1]), { messages: [] });
    return ok(session);
  },
  'send-message': (ctx) => {
    const [p, t, message] = ctx.args;
    const response = `echo: ${Buffer.byteLength(message)} bytes`;
    appendMessages(ctx, p, t, [{ role: 'user', content: message }, { role: 'assistant', content: response }]);
    return ok({ response });
  },
  'send-agent-message': (ctx) => {
    const [p, t, message] = ctx.args;
    const response = `agent: ${Buffer.byteLength(message)} bytes`;
    appendMessages(ctx, p, t, [{ role: 'user', content: message }, { role: 'assistant', content: response }],
      [{ kind: 'agent', text: response }]);
    return ok(agentResponse(response));
  },
  'send-agent-message-stream': streamTurn,
  'list-skills': (ctx) => ok(skillNames(ctx).map((n) => skillSummary(ctx, n).summary)),
  'get-skill': (ctx) => {
    if (!skillNames(ctx).includes(ctx.args[0])) return failure(`Skill not found: ${ctx.args[0]}`);
    const { summary, body } = skillSummary(ctx, ctx.args[0]);
    return ok({ ...summary, frontmatter: {}, body });
  },
  // The index goes into the workspace folder when one is given (made where
  // missing), as "skill-index.json".
  'skill-rag-init': (ctx) => {
    const names = skillNames(ctx);
    const dir = ctx.args[0];
    if (dir) {
      try {
        fs.mkdirSync(dir, { recursive: true });
        fs.writeFileSync(path.join(dir, 'skill-index.json'), JSON.stringify({ skills: names }));
      } catch (e) {
        return failure(`Cannot write the skill index: ${e.message}`);
      }
    }
    return ok({ indexed: names.length });
  },
  'skill-rag-query': (ctx) => {
    const words = ctx.args[0].toLowerCase().split(/\s+/);
    const hits = skillNames(ctx).filter((n) => words.includes(n.toLowerCase()));
    return ok({ skills: hits, xml: `<skills>${hits.map((n) => `<skill name="${n}"/>`).join('')}</skills>` });
  },
};
