// Stand-in wallet tool: records each run (arguments and a few variables) in
// $KORV_AWAL_LOG and answers what $KORV_AWAL_SCRIPT holds for its arguments
// joined by blanks: {"status --json": {"stdout": "...", "stderr": "...", "code": 1}};
// "hang": true keeps it running until it is killed. Each log line carries its pid.
const fs = require("fs");
const args = process.argv.slice(2);
const env = {};
for (const k of ["HOME", "HOMEDRIVE", "HOMEPATH", "TMP", "TEMP", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "PATH"]) {
  env[k] = process.env[k];
}
if (process.env.KORV_AWAL_LOG) fs.appendFileSync(process.env.KORV_AWAL_LOG, JSON.stringify({ args, env, pid: process.pid }) + "\n");
const script = process.env.KORV_AWAL_SCRIPT ? JSON.parse(fs.readFileSync(process.env.KORV_AWAL_SCRIPT, "utf8")) : {};
const reply = script[args.join(" ")] || {};
if (reply.stdout) process.stdout.write(reply.stdout);
if (reply.stderr) process.stderr.write(reply.stderr);
process.exitCode = reply.code || 0;
if (reply.hang) setInterval(() => {}, 1 << 30);
