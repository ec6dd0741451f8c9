'use strict';
// Agents, dispatch history and reference files of the stand-in, kept in
//   <KORV_DATA_DIR, else HOME/.korv>/agents-stand-in/{agents.json,history.json,reference/}
// Arguments arrive positionally as the real program takes them (an absent
// optional value as the empty text, lists as JSON text).
//
// Knobs (script.methods[<method>]), beside the general ones of index.js:
//   form: "array"        records answered in their positional (array) form
//   extra: {...}         members added to every record answered (unknown ones)
const fs = require('fs');
const os = require('os');
const path = require('path');
const { readJson, writeJson } = require('../json_files');

const ok = (data) => ({ success: true, data });
const failure = (error) => ({ success: false, error });

const storeDir = (ctx) =>
  path.join(ctx.env.KORV_DATA_DIR !== undefined ? ctx.env.KORV_DATA_DIR : path.join(ctx.env.HOME || os.homedir(), '.korv'),
    'agents-stand-in');
const referenceDir = (ctx) => path.join(storeDir(ctx), 'reference');

const agentsFile = (ctx) => path.join(storeDir(ctx), 'agents.json');
const historyFile = (ctx) => path.join(storeDir(ctx), 'history.json');

const AGENT_FIELDS = ['id', 'name', 'title', 'model', 'provider', 'persona', 'role', 'allowedTools', 'avatarUrl',
  'gender', 'voice', 'preset', 'referenceFiles', 'heygenAvatarId', 'heygenAvatarVariants', 'heygenVoiceId', 'createdAt'];
const HISTORY_FIELDS = ['id', 'task', 'result', 'timestamp'];
const FILE_FIELDS = ['filename', 'size', 'modified'];

// One record as the knobs ask: object (with the extra members) or array.
function shape(ctx, record, fields) {
  if (ctx.script.form === 'array') return fields.map((f) => (record[f] === undefined ? null : record[f]));
  return Object.assign({}, record, ctx.script.extra || {});
}
const parseList = (text) => (text === '' ? undefined : JSON.parse(text));
function setText(record, key, value) {
  if (value !== '') record[key] = value;
}

let counter = 0;
const newId = (prefix) => `${prefix}-${Date.now().toString(36)}-${process.pid}-${++counter}`;

function updateAgent(ctx, id, change) {
  const agents = readJson(agentsFile(ctx), []);
  const agent = agents.find((a) => a.id === id);
  if (!agent) return failure(`Agent not found: ${id}`);
  change(agent);
  writeJson(agentsFile(ctx), agents);
  return ok(shape(ctx, agent, AGENT_FIELDS));
}

function fileInfo(ctx, filename) {
  const st = fs.statSync(path.join(referenceDir(ctx), filename));
  return { filename, size: st.size, modified: st.mtime.toISOString() };
}
// Reference file names stay inside the folder.
const safeName = (name) => name !== '' && name === path.basename(name) && name !== '.' && name !== '..';

function dispatch(ctx) {
  const [agentId, task] = ctx.args;
  const agent = readJson(agentsFile(ctx), []).find((a) => a.id === agentId);
  if (!agent) return failure(`Agent not found: ${agentId}`);
  const history = readJson(historyFile(ctx), {});
  const firstLine = task.split('\n')[0];
  const result = `${agent.name} handled: ${firstLine}`;
  (history[agentId] = history[agentId] || []).push({ id: newId('run'), task, result, timestamp: new Date().toISOString() });
  writeJson(historyFile(ctx), history);
  return ok({ message: result });
}

module.exports = {
  'agent-list': (ctx) => ok(readJson(agentsFile(ctx), []).map((a) => shape(ctx, a, AGENT_FIELDS))),
  'agent-create': (ctx) => {
    const [name, model, persona, allowedTools, role, provider, avatarUrl, gender, voice, title, preset] = ctx.args;
    const agent = { id: newId('agent'), name, model, persona };
    setText(agent, 'title', title);
    setText(agent, 'provider', provider);
    setText(agent, 'role', role);
    if (allowedTools !== '') agent.allowedTools = parseList(allowedTools);
    setText(agent, 'avatarUrl', avatarUrl);
    setText(agent, 'gender', gender);
    setText(agent, 'voice', voice);
    if (preset === 'true') agent.preset = true;
    agent.createdAt = new Date().toISOString();
    const agents = readJson(agentsFile(ctx), []);
    agents.push(agent);
    writeJson(agentsFile(ctx), agents);
    return ok(shape(ctx, agent, AGENT_FIELDS));
  },
  'agent-update': (ctx) => {
    const [id, model, provider, persona, allowedTools, avatarUrl, gender, voice, title, name, referenceFiles,
      heygenAvatarVariants] = ctx.args;
    return updateAgent(ctx, id, (agent) => {
      setText(agent, 'model', model);
      setText(agent, 'provider', provider);
      setText(agent, 'persona', persona);
      if (allowedTools !== '') agent.allowedTools = parseList(allowedTools);
      setText(agent, 'avatarUrl', avatarUrl);
      setText(agent, 'gender', gender);
      setText(agent, 'voice', voice);
      setText(agent, 'title', title);
      setText(agent, 'name', name);
      if (referenceFiles !== '') agent.referenceFiles = parseList(referenceFiles);
      if (heygenAvatarVariants !== '') agent.heygenAvatarVariants = JSON.parse(heygenAvatarVariants);
    });
  },
  'agent-delete': (ctx) => {
    const agents = readJson(agentsFile(ctx), []);
    const kept = agents.filter((a) => a.id !== ctx.args[0]);
    if (kept.length === agents.length) return failure(`Agent not found: ${ctx.args[0]}`);
    writeJson(agentsFile(ctx), kept);
    return { success: true };
  },
  'agents-write-local': (ctx) => {
    const agents = JSON.parse(ctx.args[1]);
    const list = Array.isArray(agents) ? agents : (agents && agents.agents) || [];
    return ok({ count: list.length });
  },
  'agent-history': (ctx) => ok((readJson(historyFile(ctx), {})[ctx.args[0]] || []).map((e) => shape(ctx, e, HISTORY_FIELDS))),
  'agent-clear-history': (ctx) => {
    const history = readJson(historyFile(ctx), {});
    delete history[ctx.args[0]];
    writeJson(historyFile(ctx), history);
    return { success: true };
  },
  'agent-dispatch': dispatch,
  'agent-dispatch-structured': dispatch,
  'reference-files-list': (ctx) => {
    let names = [];
    try {
      names = fs.readdirSync(referenceDir(ctx)).sort();
    } catch (e) {
      names = [];
    }
    return ok(names.map((n) => shape(ctx, fileInfo(ctx, n), FILE_FIELDS)));
  },
  'reference-files-read': (ctx) => {
    if (!safeName(ctx.args[0])) return failure('Invalid file name');
    try {
      return ok(fs.readFileSync(path.join(referenceDir(ctx), ctx.args[0]), 'utf8'));
    } catch (e) {
      return failure(`File not found: ${ctx.args[0]}`);
    }
  },
  'reference-files-write': (ctx) => {
    const [filename, content] = ctx.args;
    if (!safeName(filename)) return failure('Invalid file name');
    fs.mkdirSync(referenceDir(ctx), { recursive: true });
    fs.writeFileSync(path.join(referenceDir(ctx), filename), content);
    return ok(shape(ctx, fileInfo(ctx, filename), FILE_FIELDS));
  },
  'reference-files-delete': (ctx) => {
    if (!safeName(ctx.args[0])) return failure('Invalid file name');
    try {
      fs.unlinkSync(path.join(referenceDir(ctx), ctx.args[0]));
      return ok(true);
    } catch (e) {
      return ok(false);
    }
  },
  'reference-files-folder': (ctx) => ok(referenceDir(ctx)),
};
