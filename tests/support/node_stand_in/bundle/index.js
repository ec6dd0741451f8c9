'use strict';
// Stand-in for the companion Node program, run by the real node in tests.
//
// Command lines
//   node index.js <method> [args...]   one-shot: one reply document on stdout
//   node index.js rpc-server           worker: request lines {"args":[...],"id":N}
//                                      in, reply lines {"id":N,"result":...} out
//   node index.js                      no method: {"success":false,...}, exit 1
// An argument "@kvmsg:<path>" is replaced by the content of that file.
//
// Handlers
//   Every handlers/*.js exports { "<method>": (ctx) => reply }, the reply being
//   the envelope object (or a Promise of it). Later files win on a clash.
//   ctx = { method, args (after the method, @kvmsg resolved), argv (raw),
//           mode ("one-shot" | "rpc"), id, env, resourceDir, script (this
//           method's knobs), writeLine(text), writeErr(text),
//           onStdinLine(fn) (one-shot only: lines of standard input) }
//   A method without a handler answers {"success":true,"data":{"method","args"}}.
//
// Script: <resource>/stand-in/script.json, read again whenever it changes
// (only once per process when STANDIN_SCRIPT_ONCE is "1": benchmarks).
//   { "record": true,                  append a line per call to records.jsonl
//     "record_env": ["NAME", ...],     more variables to record (see RECORDED_ENV)
//     "methods": { "<method>": knobs },
//     "rpc_server": server knobs }
//   knobs, both modes:
//     reply: <json>            answer this instead of the handler's reply
//     delay_ms: n              wait before answering
//     wait_for_file: "path"    answer once that file exists (two minutes at most)
//     stderr: "text"           written to standard error
//     stderr_bytes: n          that many "e" bytes to standard error
//   one-shot only:
//     stdout: "text"           printed exactly, instead of the reply
//     stdout_bytes: n          that many "o" bytes after the output
//     exit_code: n             exit status (default 0)
//     crash: true              SIGKILL itself after the output
//     hang: true               never answer, never exit
//   rpc only:
//     raw_line: "text"         written (plus "\n") instead of the reply line
//     stray_line: "text"       a line written before the reply line
//     id: n | id_offset: n     the reply's id (default: the request's)
//     no_result: true          reply without "result"
//     close_output: true       close standard output instead of replying; keep running
//     exit: n                  exit with this status instead of replying
//     crash: true              SIGKILL itself instead of replying
//     close_stdin_after_reply: true   stop reading (close standard input) after replying
//   server knobs (when a worker starts):
//     close_stdin_at_start: true      close standard input unread and keep running
//     stop_reading_at_start: true     keep standard input open but never read it
//     exit_at_start: n                exit at once with this status
//     banner: "text"                  a line on standard output before any reply
//
// Records (stand-in/records.jsonl), one JSON object per call:
//   { mode, method, argv (as the program read it: each "@kvmsg:" argument by
//     its file's content), rawArgv (as given), env: {NAME: value},
//     kvmsg: {"<index in argv>": content},
//     kvmsgMode: {"<index in argv>": "600"} (the file's permission bits, octal),
//     pid, ppid, id (rpc), cwd, execArgv }
const fs = require('fs');
const path = require('path');

const resourceDir = path.resolve(__dirname, '..');
const scriptFile = path.join(resourceDir, 'stand-in', 'script.json');
const recordFile = path.join(resourceDir, 'stand-in', 'records.jsonl');
const RECORDED_ENV = /^(KV_|CDP_|CB_TRADE_|CPANEL_|BUNDLED_PYTHON$|ELEVENLABS_|AZURE_SPEECH_|KORV_|STANDIN_)/;

let scriptCache = { mtime: -1, size: -1, ino: -1, value: {} };
const scriptOnce = process.env.STANDIN_SCRIPT_ONCE === '1';
function script() {
  if (scriptOnce && scriptCache.mtime !== -1) return scriptCache.value;
  let st;
  try {
    st = fs.statSync(scriptFile);
  } catch (e) {
    scriptCache = { mtime: -1, size: -1, ino: -1, value: {} };
    return scriptCache.value;
  }
  if (st.mtimeMs !== scriptCache.mtime || st.size !== scriptCache.size || st.ino !== scriptCache.ino) {
    let value = {};
    try {
      value = JSON.parse(fs.readFileSync(scriptFile, 'utf8'));
    } catch (e) {
      value = {};
    }
    scriptCache = { mtime: st.mtimeMs, size: st.size, ino: st.ino, value };
  }
  return scriptCache.value;
}
function knobsFor(doc, method) {
  const m = doc.methods || {};
  return (method !== undefined && m[method]) || {};
}

const handlers = {};
const handlerDir = path.join(__dirname, 'handlers');
for (const file of fs.existsSync(handlerDir) ? fs.readdirSync(handlerDir).sort() : []) {
  if (file.endsWith('.js')) Object.assign(handlers, require(path.join(handlerDir, file)));
}

const KVMSG = '@kvmsg:';
function resolveArgs(argv) {
  const kvmsg = {};
  const kvmsgMode = {};
  const args = argv.map((a, i) => {
    if (typeof a === 'string' && a.startsWith(KVMSG)) {
      try {
        const file = a.slice(KVMSG.length);
        kvmsgMode[String(i)] = (fs.lstatSync(file).mode & 0o7777).toString(8);
        const content = fs.readFileSync(file, 'utf8');
        kvmsg[String(i)] = content;
        return content;
      } catch (e) {
        kvmsg[String(i)] = null;
        return a;
      }
    }
    return a;
  });
  return { args, kvmsg, kvmsgMode };
}

// The argument list as read: the method, then each argument resolved.
const readArgv = (argv, args) => (argv.length === 0 ? [] : [argv[0], ...args]);

function record(s, entry) {
  if (s.record === false) return;
  const names = new Set(s.record_env || []);
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (RECORDED_ENV.test(k) || names.has(k)) env[k] = v;
  }
  entry.env = env;
  entry.pid = process.pid;
  entry.ppid = process.ppid;
  entry.cwd = process.cwd();
  entry.execArgv = process.execArgv;
  try {
    fs.appendFileSync(recordFile, JSON.stringify(entry) + '\n');
  } catch (e) {
    // the records folder is optional (benchmarks run without one)
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function writeErrBytes(knobs) {
  if (typeof knobs.stderr === 'string') fs.writeSync(2, knobs.stderr);
  if (knobs.stderr_bytes > 0) fs.writeSync(2, Buffer.alloc(knobs.stderr_bytes, 'e'));
}

// The reply (or a Promise of it), without the delay knob.
function produce(ctx) {
  const knobs = ctx.script;
  if (Object.prototype.hasOwnProperty.call(knobs, 'reply')) return knobs.reply;
  const handler = handlers[ctx.method];
  if (handler) return handler(ctx);
  if (ctx.method === undefined) return { success: false, error: 'No method given' };
  return { success: true, data: { method: ctx.method, args: ctx.args } };
}
async function answer(ctx) {
  if (ctx.script.delay_ms > 0) await sleep(ctx.script.delay_ms);
  if (typeof ctx.script.wait_for_file === 'string') {
    for (const until = Date.now() + 120000; !fs.existsSync(ctx.script.wait_for_file) && Date.now() < until;)
      await sleep(10);
  }
  return await produce(ctx);
}
const waits = (knobs) => knobs.delay_ms > 0 || typeof knobs.wait_for_file === 'string';
const isPromise = (v) => v !== null && typeof v === 'object' && typeof v.then === 'function';

// ---- one-shot --------------------------------------------------------------
async function oneShot(argv) {
  const method = argv[0];
  const { args, kvmsg, kvmsgMode } = resolveArgs(argv.slice(1));
  const doc = script();
  const knobs = knobsFor(doc, method);
  record(doc, { mode: 'one-shot', method: method === undefined ? null : method, argv: readArgv(argv, args),
                rawArgv: argv, kvmsg: shiftKvmsg(kvmsg),
                kvmsgMode: shiftKvmsg(kvmsgMode) });
  const stdinListeners = [];
  const ctx = {
    method, args, argv, mode: 'one-shot', id: null, env: process.env, resourceDir, script: knobs,
    writeLine: (t) => fs.writeSync(1, t + '\n'),
    writeErr: (t) => fs.writeSync(2, t),
    onStdinLine: (fn) => {
      if (stdinListeners.length === 0) startStdinLines((line) => stdinListeners.forEach((f) => f(line)));
      stdinListeners.push(fn);
    },
  };
  if (knobs.hang) {
    setInterval(() => {}, 1 << 30);
    return;
  }
  const reply = await answer(ctx);
  writeErrBytes(knobs);
  if (typeof knobs.stdout === 'string') fs.writeSync(1, knobs.stdout);
  else if (reply !== undefined) fs.writeSync(1, JSON.stringify(reply));
  if (knobs.stdout_bytes > 0) fs.writeSync(1, Buffer.alloc(knobs.stdout_bytes, 'o'));
  if (knobs.crash) process.kill(process.pid, 'SIGKILL');
  process.exit(knobs.exit_code || 0);
}
// kvmsg indexes are recorded against the whole argv (method at 0).
function shiftKvmsg(kvmsg) {
  const out = {};
  for (const [k, v] of Object.entries(kvmsg)) out[String(Number(k) + 1)] = v;
  return out;
}

// Calls onLine with each line of standard input, and afterChunk (when
// given) once the lines of each chunk read are handed on.
function startStdinLines(onLine, afterChunk) {
  let buf = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    buf += chunk;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      onLine(line);
    }
    if (afterChunk) afterChunk();
  });
}

// ---- rpc-server ------------------------------------------------------------
function rpcServer() {
  const server = script().rpc_server || {};
  const keepAlive = () => setInterval(() => {}, 1 << 30);
  if (server.exit_at_start !== undefined) process.exit(server.exit_at_start);
  if (server.close_stdin_at_start) {
    fs.closeSync(0);
    keepAlive();
    return;
  }
  if (server.stop_reading_at_start) {
    keepAlive();
    return;
  }
  if (typeof server.banner === 'string') fs.writeSync(1, server.banner + '\n');

  let stopped = false;
  let ended = false;
  const reply = (line) => fs.writeSync(1, line + '\n');

  // One request at a time, in order. A request answered at once is answered
  // synchronously; one that waits (a delay, a handler's Promise) holds the
  // later ones back until it is done.
  const pending = [];
  let busy = false;
  function pump() {
    while (!busy && pending.length > 0) {
      const done = handle(pending.shift());
      if (isPromise(done)) {
        busy = true;
        const next = () => {
          busy = false;
          pump();
        };
        done.then(next, (e) => {
          fs.writeSync(2, String(e && e.stack ? e.stack : e));
          next();
        });
      }
    }
    if (!busy && ended && !stopped) process.exit(0);
  }

  function handle(line) {
    if (stopped || line.trim() === '') return undefined;
    let req;
    try {
      req = JSON.parse(line);
    } catch (e) {
      reply(JSON.stringify({ id: null, result: { success: false, error: 'bad request line' } }));
      return undefined;
    }
    const argv = Array.isArray(req.args) ? req.args : [];
    const method = argv[0];
    const { args, kvmsg, kvmsgMode } = resolveArgs(argv.slice(1));
    const doc = script();  // once per request: tests may change it between requests
    const knobs = knobsFor(doc, method);
    record(doc, { mode: 'rpc', method: method === undefined ? null : method, argv: readArgv(argv, args),
                  rawArgv: argv, kvmsg: shiftKvmsg(kvmsg),
                  kvmsgMode: shiftKvmsg(kvmsgMode), id: req.id });
    const ctx = {
      method, args, argv, mode: 'rpc', id: req.id, env: process.env, resourceDir, script: knobs,
      writeLine: reply, writeErr: (t) => fs.writeSync(2, t), onStdinLine: () => {},
    };
    if (waits(knobs)) return answer(ctx).then((result) => finish(req, knobs, result));
    const result = produce(ctx);
    if (isPromise(result)) return result.then((r) => finish(req, knobs, r));
    return finish(req, knobs, result);
  }

  function finish(req, knobs, result) {
    writeErrBytes(knobs);
    if (knobs.crash) process.kill(process.pid, 'SIGKILL');
    if (knobs.exit !== undefined) process.exit(knobs.exit);
    if (knobs.close_output) {
      stopped = true;
      fs.closeSync(1);
      keepAlive();
      return undefined;
    }
    if (knobs.close_stdin_after_reply) {
      // Closed before the reply goes out, so the caller's next write fails.
      stopped = true;
      keepAlive();
      return new Promise((resolve) => {
        process.stdin.once('close', resolve);
        process.stdin.destroy();
      }).then(() => {
        fs.closeSync(0);  // libuv never closes the standard descriptors itself
        send(req, knobs, result);
      });
    }
    send(req, knobs, result);
    return undefined;
  }

  function send(req, knobs, result) {
    if (typeof knobs.stray_line === 'string') reply(knobs.stray_line);
    if (typeof knobs.raw_line === 'string') {
      reply(knobs.raw_line);
      return;
    }
    let id = req.id;
    if (knobs.id !== undefined) id = knobs.id;
    else if (knobs.id_offset !== undefined) id = req.id + knobs.id_offset;
    const out = { id };
    if (!knobs.no_result) out.result = result;
    reply(JSON.stringify(out));
  }

  startStdinLines((line) => pending.push(line), pump);
  process.stdin.on('end', () => {
    ended = true;
    pump();
  });
}

const argv = process.argv.slice(2);
if (argv.length === 1 && argv[0] === 'rpc-server') {
  rpcServer();
} else {
  oneShot(argv).catch((e) => {
    fs.writeSync(2, String(e && e.stack ? e.stack : e));
    process.exit(70);
  });
}
