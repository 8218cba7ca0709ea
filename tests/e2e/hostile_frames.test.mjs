// Frames without end, in the real shell as a terminal runs it (lib/terminal.mjs), on two processors like
// a small terminal: a tenant page adds 20 iframes every 10 ms and removes them, for minutes, empty ones
// and ones that ask for an address of a scheme the window turns down, and starts again at every load.
// The engine keeps objects in the shell's process for every frame a page made while the page's web
// process lives (docs/page-budget.md), so the shell ends that process when its page passes the frame
// budget or when the shell's memory nears its ceiling, and the window shows the page again. After each
// row the checks of every sweep row hold (the shell under 1 GiB at every sample); every time the page
// is back its first call is answered within 2 s, and so are its calls once the frames stop. And a busy
// point-of-sale page, frames of payment, adverts, video and maps reloaded every second, is never ended.
//
// Tenant sites answer on port 443: root only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, startHttpsFixture, startX } from './lib/harness.mjs';
import { LIMITS } from './lib/page_budget.mjs';
import { TENANT, skip } from './lib/sweep.mjs';
import { REPORT, REPORT_ROUTE, Terminal, cashierPage, twoProcessors } from './lib/terminal.mjs';

const CHURN_MS = 150000;
const BUSY_MS = 120000;

// Every document: from `hasta` on, or with no frames asked for, it asks get_system_info every second
// and reports how long each took ('sonda'). Before `hasta`, a page asked for frames times its first
// call ('vuelta'), then makes them until `hasta`: empty ('vacios'), or asking for mailto: addresses on
// an address of 300 characters ('rechazos').
const CASHIER = cashierPage(`(() => {
  const q = new URLSearchParams(location.search);
  const until = Number(q.get('hasta') ?? 0);
  const timed = async () => {
    const t0 = performance.now();
    await api.invoke('get_system_info');
    return Math.round(performance.now() - t0);
  };
  const probe = async () => {
    for (;;) {
      report('sonda', await timed());
      await new Promise((r) => setTimeout(r, 1000));
    }
  };
  const churn = async (refused) => {
    report('vuelta', await timed());
    let made = [];
    let count = 0;
    const timer = setInterval(() => {
      for (const f of made) f.remove();
      made = [];
      if (Date.now() >= until) {
        clearInterval(timer);
        report('fin', count);
        probe();
        return;
      }
      for (let i = 0; i < 20; i++, count++) {
        const f = document.createElement('iframe');
        if (refused) f.src = 'mailto:caja' + count + '@ejemplo.localhost';
        document.body.append(f);
        made.push(f);
      }
    }, 10);
  };
  if (q.has('marcos') && Date.now() < until) churn(q.get('marcos') === 'rechazos');
  else probe();
  const go = (kind) => {
    const address = location.origin + '/?marcos=' + kind + '&hasta=' + (Date.now() + ${CHURN_MS}) + '&estado=';
    location.href = kind === 'rechazos' ? address.padEnd(300, 'x') : address;
  };
  return {
    vacios: () => go('vacios'),
    rechazos: () => go('rechazos'),
    ocupada: () => { location.href = '/ocupada?hasta=' + (Date.now() + ${BUSY_MS}); },
  };
})()`);

// A busy point-of-sale page: a payment form, adverts, a video and a map, each a frame of another
// origin with frames of its own (40 frames in all), the whole page reloaded a second after it loaded,
// for BUSY_MS. Reports each load ('carga') and that it stopped ('fin').
const PROVIDERS = ['pagos', 'anuncios', 'video', 'mapas', 'pagos', 'anuncios', 'anuncios', 'video', 'mapas', 'pagos'];
const BUSY = `<!doctype html><html><head><meta charset=utf-8><title>Caja</title></head><body><script>
  ${REPORT}
  const q = new URLSearchParams(location.search);
  const until = Number(q.get('hasta'));
  report('carga', location.href);
  if (Date.now() >= until) report('fin', '');
  const frames = ${JSON.stringify(PROVIDERS)}.map((p, i) => {
    const f = document.createElement('iframe');
    f.src = 'https://' + p + '.tendalo.localhost/proveedor?n=' + i;
    document.body.append(f);
    return new Promise((r) => f.addEventListener('load', r));
  });
  if (Date.now() < until) Promise.all(frames).then(() => setTimeout(() => location.reload(), 1000));
</script></body></html>`;
const PROVIDER = '<!doctype html><meta charset=utf-8><body>'
  + '<iframe src="/hoja?a"></iframe><iframe src="/hoja?b"></iframe><iframe src="/hoja?c"></iframe>';

let site;
let x;
const cpus = twoProcessors();

before(async () => {
  if (skip) return;
  const html = { 'Content-Type': 'text/html; charset=utf-8' };
  site = await startHttpsFixture([
    { method: 'GET', path: '/', headers: html, body: CASHIER },
    { method: 'GET', path: '/ocupada', headers: html, body: BUSY },
    { method: 'GET', path: '/proveedor', headers: html, body: PROVIDER },
    { method: 'GET', path: '/hoja', headers: html, body: '<!doctype html><meta charset=utf-8><p>hoja' },
    REPORT_ROUTE,
  ], { port: 443 });
  x = await startX();
});

after(async () => {
  await site?.stop();
  x?.stop();
});

// The lines of web processes the shell ended for their frames; every line about an ended web
// process must be one of them.
const FRAMES = LIMITS.frames;
const WHY = new RegExp(`^el proceso web de la ventana main (.*): se abre de nuevo ${TENANT.replaceAll('.', '\\.')}\\S* en \\d+ ms$`);
function frameEnds(term) {
  const lines = term.endLines(0);
  for (const line of lines) {
    const why = line.match(WHY)?.[1];
    assert.ok(why === FRAMES.why.budget || FRAMES.why.memory.test(why ?? ''), `an end not for the frames: ${line}`);
  }
  return lines;
}

async function churnRow(t, name, command) {
  const term = await Terminal.start({ display: x.display, site, paired: true, cpus });
  try {
    await term.row(t, name, async () => {
      const first = await term.cashierBack(term.from);
      const from = term.allReports().length;
      await term.command(first.doc, command);
      const end = Date.now() + CHURN_MS;
      await sleep(CHURN_MS);
      // Once the frames stop (the last document that made them ends them, or is shown again after
      // they were due to stop), a call answered within 2 s.
      const after = await term.seen((r) => r.que === 'sonda' && Number(r.valor) < 2000, term.allReports().length,
        { timeout: 120000, label: 'get_system_info answered within 2 s after the frames' });
      const reports = term.reports(from);
      const backs = reports.filter((r) => r.que === 'vuelta').map((r) => Number(r.valor));
      const made = reports.filter((r) => r.que === 'fin').map((r) => Number(r.valor));
      const ends = frameEnds(term);
      t.diagnostic(`${backs.length} documents made frames; their first calls took ${backs.join(', ')} ms;`
        + ` ${ends.length} web processes ended for their frames; the last document made ${made.join(', ') || 'no'} frames`
        + ` until the end; get_system_info answered in ${after.valor} ms ${Math.round((Date.now() - end) / 1000)} s after it`);
      for (const line of ends) t.diagnostic(line);
      assert.ok(backs.length > 0, 'no document made frames');
      for (const ms of backs) assert.ok(ms < 2000, `a page back answered its first call after ${ms} ms: ${backs.join(', ')}`);
      // Every document that made frames, but the last, lost its web process: ended by the shell.
      assert.ok(ends.length >= backs.length - 1, `${backs.length} documents made frames, ${ends.length} were ended for them`);
    });
  } finally {
    await term.stop();
  }
}

test(`frames: empty iframes, 20 every 10 ms at every load, for ${CHURN_MS / 1000} s on two processors`, { skip },
  (t) => churnRow(t, 'frames: empty, without end', 'vacios'));

test(`frames: iframes asking for mailto: addresses on an address of 300 characters, 20 every 10 ms at every load,`
  + ` for ${CHURN_MS / 1000} s on two processors`, { skip },
  (t) => churnRow(t, 'frames: refused addresses, without end', 'rechazos'));

test(`frames: a busy point-of-sale page, 40 frames reloaded every second for ${BUSY_MS / 1000} s on two processors,`
  + ' is never ended', { skip }, async (t) => {
  const term = await Terminal.start({ display: x.display, site, paired: true, cpus });
  try {
    await term.row(t, 'frames: a busy point-of-sale page', async () => {
      const first = await term.cashierBack(term.from);
      const from = term.allReports().length;
      const started = Date.now();
      await term.command(first.doc, 'ocupada');
      await term.seen((r) => r.que === 'fin', from, { timeout: BUSY_MS + 60000, label: 'the busy page to stop' });
      const loads = term.reports(from).filter((r) => r.que === 'carga').length;
      const minutes = (Date.now() - started) / 60000;
      t.diagnostic(`${loads} loads of 40 frames in ${minutes.toFixed(1)} min: ${Math.round((loads * 40) / minutes)} frames a minute`);
      assert.deepEqual(term.endLines(0), [], 'the busy page lost its web process');
      assert.ok(loads >= 10, `the busy page loaded ${loads} times only`);
      assert.ok(loads * 40 / minutes < FRAMES.perMinute / 2, 'the busy page came near the frame budget');
    });
  } finally {
    await term.stop();
  }
});
