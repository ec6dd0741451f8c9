'use strict';
// Administration methods of the Node engine bridge (status, audit, start-up).
const ok = (data) => ({ success: true, data });

module.exports = {
  'echo-args': (ctx) => ok({ args: ctx.args }),
  'echo-env': (ctx) => ok({ value: ctx.env[ctx.args[0]] === undefined ? null : ctx.env[ctx.args[0]] }),
  'startup-batch': (ctx) => ok({ projectId: ctx.args[0], topicId: ctx.args[1] }),
  'mcp-status': () => ok({ servers: [] }),
  'mcp-reload': () => ok({ reloaded: true }),
  'memory-health': () => ok({ status: 'ok' }),
  'memory-health-refresh': () => ok({ status: 'ok', refreshed: true }),
  'audit-read': (ctx) => ok({ limit: ctx.args[0], entries: [] }),
  'audit-clear': () => ({ success: true }),
  'read-log-file': () => ok('stand-in log\n'),
};
