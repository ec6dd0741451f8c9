'use strict';
// Scheduled-job methods of the stand-in, with the jobs kept in
// stand-in/jobs.json beside the script so one-shot children and workers share
// them. A job created with the schedule "now" is due at once; "schedule-tick"
// fires every enabled due job once and reports it in `firedJobs`.
const fs = require('fs');
const path = require('path');

const ok = (data) => ({ success: true, data });
const failure = (error) => ({ success: false, error });

function storeFile(ctx) {
  return path.join(ctx.resourceDir, 'stand-in', 'jobs.json');
}
function load(ctx) {
  try {
    return JSON.parse(fs.readFileSync(storeFile(ctx), 'utf8'));
  } catch (e) {
    return [];
  }
}
function save(ctx, jobs) {
  const tmp = storeFile(ctx) + '.next';
  fs.writeFileSync(tmp, JSON.stringify(jobs));
  fs.renameSync(tmp, storeFile(ctx));
}

module.exports = {
  'schedule-create': (ctx) => {
    const [name, schedule, kind, content, businessId, visibility] = ctx.args;
    const jobs = load(ctx);
    const id = 'job-' + (jobs.length + 1);
    jobs.push({
      id, name, description: null, enabled: true, schedule_text: schedule, action_text: kind + ': ' + content,
      next_run_ms: schedule === 'now' ? Date.now() : null, running_at_ms: null, last_status: null,
      business_id: businessId, visibility,
    });
    save(ctx, jobs);
    return ok(id);
  },
  'schedule-list': (ctx) => ok(load(ctx)),
  'schedule-toggle': (ctx) => {
    const jobs = load(ctx);
    const job = jobs.find((j) => j.id === ctx.args[0]);
    if (!job) return failure('Job not found: ' + ctx.args[0]);
    job.enabled = ctx.args[1] === 'true';
    save(ctx, jobs);
    return { success: true };
  },
  'schedule-delete': (ctx) => {
    const jobs = load(ctx);
    const kept = jobs.filter((j) => j.id !== ctx.args[0]);
    if (kept.length === jobs.length) return failure('Job not found: ' + ctx.args[0]);
    save(ctx, kept);
    return { success: true };
  },
  'schedule-tick': (ctx) => {
    const jobs = load(ctx);
    const now = Date.now();
    const fired = [];
    for (const job of jobs) {
      if (job.enabled && job.next_run_ms !== null && job.next_run_ms <= now) {
        fired.push({ name: job.name, id: job.id, action: job.action_text });
        job.next_run_ms = null;
        job.last_status = 'fired';
      }
    }
    save(ctx, jobs);
    return ok({ firedJobs: fired });
  },
};
