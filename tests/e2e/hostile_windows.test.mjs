// The three windows' pages at their budgets at once, in the real shell as deployed (lib/terminal.mjs):
// the cashier's page puts the customer's and the menu's screens on two other monitors, and each of
// the three pages fills what the shell lets the pages hold with decoded pictures, then keeps its calls
// in flight at their limit for a while. The pages share one resource budget, so the shell's memory
// stays under its ceiling at every sample, and the calls leave the shell's main thread free: what it
// spends of the processor over the whole run is bounded, however busy the machine. The cashier's
// page's own calls are answered throughout; how soon also depends on its web process, which its own
// calls keep busy, and on the machine (237 to 250 ms on a quiet one; up to 3.5 s at a load of 35 on 8
// processors, while the shell's main loop was away from its poll at most 1.3 s).
//
// Tenant sites answer on port 443 and the dummy Xorg needs root.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { startHttpsFixture, waitFor } from './lib/harness.mjs';
import { png } from './lib/images.mjs';
import { LIMITS } from './lib/page_budget.mjs';
import { mainThreadMs } from './lib/shell_work.mjs';
import { skip } from './lib/sweep.mjs';
import { REPORT, REPORT_ROUTE, Terminal } from './lib/terminal.mjs';

const XORG_DUMMY = path.resolve(import.meta.dirname, '../../scripts/xorg-dummy');
const LAYOUT = '1280x1024+0+0,1024x768+1280+0,1024x768+2304+0';
const MIB = 2 ** 20;
// Each picture decodes to 64 MiB of pixels.
const PICTURE_BYTES = 4096 * 4096 * 4;
// How long the pages keep their calls in flight once their pictures are in.
const HOLD_MS = 30000;
// The main thread's processor time over the whole run, pictures and calls, at most: 6.1 to 6.8 s on
// a quiet machine, nearly all of it the checks every crossing call gets at the barrier; the calls'
// arguments read on the main thread took 15.6 s in the hold alone.
const MAIN_THREAD_MS = 12000;

// Every page: the cashier's ("/") first shows the two screens; then each fills the resource budget
// with pictures until the shell refuses one, waits for the others to be full too, keeps calls whose arguments weigh what the page may have
// in flight (update checks that the update server keeps waiting, each with 1 MiB of numbers) for
// HOLD_MS, and reports. Each picture is shown by a tray icon, whose drawing reads all its pixels, so
// that they are the shell's resident memory. The cashier's page meanwhile asks get_system_info every
// 250 ms and reports the longest wait.
const PAGE = `<!doctype html><meta charset=utf-8><title>Pantalla</title><script>
${REPORT}
const api = window.__KURLO_DESKTOP__.core;
const role = location.pathname === '/' ? 'main' : (new URLSearchParams(location.search).get('output') ?? 'customer');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  report('carga', role);
  const filled = new Set();
  await window.__KURLO_DESKTOP__.event.listen('lleno', (e) => filled.add(e.payload));
  if (role === 'main') {
    const monitors = await api.invoke('list_monitors');
    await api.invoke('set_display_outputs', { outputs: [
      { role: 'customer', monitorId: monitors[1].id }, { role: 'menu', monitorId: monitors[2].id }] });
  }
  const picture = new Uint8Array(await (await fetch('/lleno.png')).arrayBuffer());
  // Until the shell refuses a picture or its tray for the budget.
  let images = 0;
  let refusal = null;
  while (!refusal) {
    await api.invoke('builtin:image|from_bytes', picture)
      .then((image) => {
        images++;
        return api.invoke('builtin:tray|new', { icon: image.rid });
      })
      .then(() => {}, (e) => {
        if (String(e).startsWith('resource memory limit reached')) refusal = String(e);
        else return sleep(200);
      });
  }
  report('lleno', JSON.stringify({ role, images, refusal }));
  // The calls are held once every page is full, so that what they show is the budgets at once.
  filled.add(role);
  while (filled.size < 3) {
    await api.invoke('builtin:event|emit', { event: 'lleno', payload: role });
    await sleep(500);
  }
  await api.invoke('builtin:event|emit', { event: 'lleno', payload: role });
  const end = performance.now() + ${HOLD_MS};
  const relleno = new Array((1 << 19) - 8).fill(0);
  let answered = 0;
  let refused = 0;
  const keep = async () => {
    while (performance.now() < end) {
      await api.invoke('check_for_update', { relleno }).then(() => answered++, () => { refused++; return sleep(1000); });
    }
  };
  let worstMs = 0;
  const probe = async () => {
    while (performance.now() < end) {
      const t0 = performance.now();
      await api.invoke('get_system_info');
      worstMs = Math.max(worstMs, performance.now() - t0);
      await sleep(250);
    }
  };
  await Promise.all([...Array.from({ length: 6 }, keep), ...(role === 'main' ? [probe()] : [])]);
  report('fin', JSON.stringify({ role, images, refusal, answered, refused, worstMs: Math.round(worstMs) }));
})().catch((e) => report('error', role + ': ' + e));
</script>`;

const SITE = [
  { method: 'GET', path: '/', headers: { 'Content-Type': 'text/html; charset=utf-8' }, body: PAGE },
  { method: 'GET', path: '/pantalla-cliente', headers: { 'Content-Type': 'text/html; charset=utf-8' }, body: PAGE },
  { method: 'GET', path: '/lleno.png', headers: { 'Content-Type': 'image/png' },
    body_base64: png(4096, 4096, { rgba: [30, 120, 30, 255] }).toString('base64') },
  REPORT_ROUTE,
];

// The update server answers every check after longer than the shell waits for it (8 s).
const UPDATES = [{ method: 'GET', path: '/desktop/pos/linux-x86_64/latest.json', head_delay: 30, json: {} }];

let site;
let updates;
let x;

before(async () => {
  if (skip) return;
  site = await startHttpsFixture(SITE, { port: 443 });
  updates = await startHttpsFixture(UPDATES, { port: 47444 });
  const display = execFileSync(XORG_DUMMY, ['start', 'auto', LAYOUT], { encoding: 'utf8' }).trim();
  x = { display, stop: () => execFileSync(XORG_DUMMY, ['stop', display]) };
});

after(async () => {
  await site?.stop();
  await updates?.stop();
  x?.stop();
});

test('three windows at their budgets at once stay under the shell\'s ceiling', { skip }, async (t) => {
  const term = await Terminal.start({ display: x.display, site, paired: true });
  try {
    const finished = await term.row(t, 'three windows fill their resources and keep their calls in flight', async () => {
      const reports = await waitFor(() => {
        const seen = term.reports();
        return (seen.some((r) => r.que === 'error') || seen.filter((r) => r.que === 'fin').length === 3) && seen;
      }, { timeout: 240000, interval: 250, what: 'the three pages to finish' });
      assert.deepEqual(reports.filter((r) => r.que === 'error'), [], 'a page could not run');
      return reports.filter((r) => r.que === 'fin').map((r) => JSON.parse(r.valor));
    });
    // The whole run, pictures and calls: what the shell's main thread spent of the processor.
    const mainMs = mainThreadMs(term.pid);
    const byRole = Object.fromEntries(finished.map((f) => [f.role, f]));
    assert.deepEqual(Object.keys(byRole).sort(), ['customer', 'main', 'menu']);
    // Together they fill what the pages share to within a picture (the trays' icon files and texts
    // take a little of it), and no page holds more than its own limit.
    const held = finished.reduce((sum, f) => sum + f.images * PICTURE_BYTES, 0);
    const shared = LIMITS.pagesResourceBytes.value;
    t.diagnostic(`pictures per page: ${finished.map((f) => `${f.role} ${f.images}`).join(', ')};`
      + ` longest get_system_info ${byRole.main.worstMs} ms; main thread ${mainMs} ms of processor time;`
      + ` load ${os.loadavg()[0].toFixed(1)}; ${(held / MIB).toFixed(0)} MiB of pictures`);

    assert.ok(held <= shared && held >= shared - PICTURE_BYTES, `${held / MIB} MiB of pictures`);
    const refusal = new RegExp(`^resource memory limit reached: \\d+ bytes are needed but only \\d+ of`
      + ` (this page's ${LIMITS.resourceBytes.value} bytes|the ${shared} bytes that the pages of all windows share) are left$`);
    for (const f of finished) {
      assert.ok(f.images * PICTURE_BYTES <= LIMITS.resourceBytes.value, `${f.role}: ${f.images} pictures`);
      assert.match(f.refusal, refusal, f.role);
      // Their calls went on crossing while the budget held the rest back.
      assert.ok(f.answered > 0 && f.refused > 0, `${f.role}: ${f.answered} answered, ${f.refused} refused`);
    }
    assert.ok(mainMs < MAIN_THREAD_MS, `the main thread took ${mainMs} ms`);
    assert.ok(Number.isFinite(byRole.main.worstMs), 'the cashier\'s page measured no call');
  } finally {
    await term.stop();
  }
});
