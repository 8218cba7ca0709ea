// The shell started without some of its standard descriptors (0, 1, 2), as some launchers start
// programs. Whatever it opened first would take such a number: on descriptor 2 the X connection got
// the lines written to standard error in its stream, and the shell hung for good, deaf to SIGTERM.
// Each time the tenant's site opens and its call to the shell is answered, the missing descriptors
// lead nowhere, and SIGTERM ends the shell with every process it started. The shell runs as
// deployed, without WebDriver (lib/terminal.mjs).
//
// The tenant site answers on port 443.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readlinkSync } from 'node:fs';
import { EVENT_LIMIT, descendants, startHttpsFixture, startX, waitFor } from './lib/harness.mjs';
import { skip } from './lib/sweep.mjs';
import { REPORT_ROUTE, Terminal, cashierPage, program } from './lib/terminal.mjs';

const SITE = [
  { method: 'GET', path: '/', headers: { 'Content-Type': 'text/html; charset=utf-8' }, body: cashierPage('{}') },
  REPORT_ROUTE,
];

// [case, the descriptors it starts without]
const CASES = [
  ['standard input', [0]],
  ['standard output', [1]],
  ['standard error', [2]],
  ['all three', [0, 1, 2]],
];

// What a descriptor it started without leads to: nowhere, or for standard error the pipe through
// which the shell reads it (and passes it on, here to nowhere).
const NOWHERE = { 0: /^\/dev\/null$/, 1: /^\/dev\/null$/, 2: /^pipe:/ };

let site;
let x;

before(async () => {
  if (skip) return;
  site = await startHttpsFixture(SITE, { port: 443 });
  x = await startX();
});

after(async () => {
  await site?.stop();
  x?.stop();
});

const target = (pid, fd) => {
  try {
    return readlinkSync(`/proc/${pid}/fd/${fd}`);
  } catch {
    return 'closed';
  }
};

for (const [name, closed] of CASES) {
  test(`started without ${name}, the shell opens the tenant's site, answers its call and ends on SIGTERM`, { skip }, async (t) => {
    const term = await Terminal.start({ display: x.display, site, paired: true, closed });
    try {
      await term.cashierBack(term.from);
      for (const fd of closed) assert.match(target(term.pid, fd), NOWHERE[fd], `descriptor ${fd}`);

      const started = [term.pid, ...descendants(term.pid)];
      const asked = Date.now();
      term.shell.proc.kill('SIGTERM');
      // The limit bounds a hang only: a shell that hears SIGTERM ends within a second.
      let limit;
      const end = await Promise.race([term.shell.exited, new Promise((r) => (limit = setTimeout(r, EVENT_LIMIT, null)))]);
      clearTimeout(limit);
      assert.ok(end, `still running ${EVENT_LIMIT} ms after SIGTERM`);
      t.diagnostic(`ended ${Date.now() - asked} ms after SIGTERM (${end.signal ?? `exit ${end.code}`})`);
      const left = () => started.filter((pid) => program(pid) !== null).map((pid) => `${pid} ${program(pid)}`);
      await waitFor(() => left().length === 0, { timeout: EVENT_LIMIT, interval: 50, what: 'the processes it started to end' })
        .catch(() => {});
      assert.deepEqual(left(), [], 'processes left running');
    } finally {
      await term.stop();
    }
  });
}
