// Frames by the ten thousand, in the real shell as a terminal runs it (lib/terminal.mjs): a tenant page
// adds 20 iframes every 10 ms and removes them, empty ones, and ones that ask for an address of a
// scheme the window turns down on a tenant address of 300 characters. The engine keeps some memory in
// the window's process for every frame of an https page while the page's web process lives
// (docs/page-budget.md), so the rows count frames, not seconds: the same figures on a fast machine as
// on a slow one. After each row the checks of every sweep row hold, and get_system_info is answered
// within 2 s again soon after the last frame (while they come, the engine keeps calls waiting).
//
// Tenant sites answer on port 443: root only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHttpsFixture, startX } from './lib/harness.mjs';
import { TENANT, skip } from './lib/sweep.mjs';
import { REPORT_ROUTE, Terminal, cashierPage } from './lib/terminal.mjs';

const FRAMES = 20000;
// The tenant's address as long as a real site's can be, with its state in the query.
const LONG = `${TENANT}?rechazos=1&estado=`.padEnd(300, 'x');

// Adds `perTick` iframes every 10 ms and removes the ones before, FRAMES in all, each with `src` if
// given; asks get_system_info every 500 ms meanwhile; reports how many frames, in how long, and the
// longest wait of get_system_info ('marcos').
const CHURN = `(src) => {
  let stall = 0;
  let running = true;
  const probe = (async () => {
    while (running) {
      const t0 = performance.now();
      await api.invoke('get_system_info');
      stall = Math.max(stall, performance.now() - t0);
      await new Promise((r) => setTimeout(r, 500));
    }
  })();
  const t0 = performance.now();
  let made = [];
  let count = 0;
  const churn = setInterval(() => {
    for (const f of made) f.remove();
    made = [];
    if (count >= ${FRAMES}) {
      clearInterval(churn);
      running = false;
      const ms = Math.round(performance.now() - t0);
      // Then until a call is answered within 2 s again: the engine works through what the page sent.
      probe.then(async () => {
        const end = performance.now();
        for (;;) {
          const t1 = performance.now();
          await api.invoke('get_system_info');
          if (performance.now() - t1 < 2000 || performance.now() - end > 300000) break;
        }
        report('marcos', JSON.stringify({ frames: count, ms, stall: Math.round(stall), again: Math.round(performance.now() - end) }));
      });
      return;
    }
    for (let i = 0; i < 20; i++, count++) {
      const f = document.createElement('iframe');
      if (src) f.src = src.replace('{i}', String(count));
      document.body.append(f);
      made.push(f);
    }
  }, 10);
}`;

const CASHIER = cashierPage(`(() => {
  const churn = ${CHURN};
  if (location.search.startsWith('?rechazos=1')) setTimeout(() => churn('mailto:caja{i}@ejemplo.localhost'), 500);
  return {
    marcos() { churn(null); },
    rechazos() { location.href = ${JSON.stringify(LONG)}; },
  };
})()`);

let site;
let x;

before(async () => {
  if (skip) return;
  site = await startHttpsFixture([
    { method: 'GET', path: '/', headers: { 'Content-Type': 'text/html; charset=utf-8' }, body: CASHIER },
    REPORT_ROUTE,
  ], { port: 443 });
  x = await startX();
});

after(async () => {
  await site?.stop();
  x?.stop();
});

// The engine's window process falls behind the messages of frames coming and going, empty or refused:
// its own round trips to the page (the engine alone, without the shell) wait 6 to 28 s and more while
// they come (docs/page-budget.md), and a call to the shell waits with them. The row holds the shell to
// answering within 2 s again soon after the last frame.
async function churnRow(t, name, command) {
  const term = await Terminal.start({ display: x.display, site, paired: true });
  try {
    await term.row(t, name, async () => {
      const first = await term.cashierBack(term.from);
      const from = term.allReports().length;
      await term.command(first.doc, command);
      const done = await term.seen((r) => r.que === 'marcos', from, { timeout: 600000, label: 'the frames' });
      const r = JSON.parse(done.valor);
      t.diagnostic(`${r.frames} frames in ${r.ms} ms; get_system_info waited at most ${r.stall} ms meanwhile,`
        + ` and answered within 2 s again ${r.again} ms after the last frame`);
      assert.equal(r.frames, FRAMES);
      assert.ok(r.again < 120000, `get_system_info answered within 2 s only ${r.again} ms after the last frame`);
    });
  } finally {
    await term.stop();
  }
}

test(`frames: ${FRAMES} empty iframes, 20 every 10 ms`, { skip }, (t) => churnRow(t, 'frames: empty', 'marcos'));

test(`frames: ${FRAMES} iframes asking for mailto: addresses, on a tenant address of 300 characters`, { skip },
  (t) => churnRow(t, 'frames: refused addresses on a long address', 'rechazos'));
