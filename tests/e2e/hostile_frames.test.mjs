// Frames without end, in the real shell as a terminal runs it (lib/terminal.mjs), on two processors like
// a small terminal: a tenant page adds 20 frames every 10 ms and removes them, in each of the ways of
// lib/frame_ways.mjs (empty iframes, iframes asking for an address of a scheme the window turns down,
// frames in open and closed shadow roots, put in and taken out within one task, nested, without an
// address, <object> and <embed>), and starts again at every load. The engine keeps objects in the
// shell's process for every frame a page made while the page's web process lives (docs/page-budget.md),
// so the shell ends that process when its page passes the frame budget or when the shell's memory nears
// its ceiling, and the window shows the page again. After each row the checks of every sweep row hold
// (the shell under 1 GiB at every sample); every time the page is back its first call is answered
// within 2 s, and within a minute after the frames stop a call is answered within 2 s again. Each way on
// its own is counted: its page is ended for the frames it made; a page that stays under the budget is
// ended by the memory guard. And a busy point-of-sale page, frames of payment, adverts, video and maps
// reloaded every second, is never ended.
//
// Tenant sites answer on port 443: root only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, startHttpsFixture, startX, waitFor } from './lib/harness.mjs';
import { FRAME_MAKER, FRAME_WAYS } from './lib/frame_ways.mjs';
import { LIMITS } from './lib/page_budget.mjs';
import { TENANT, skip } from './lib/sweep.mjs';
import { REPORT, REPORT_ROUTE, Terminal, cashierPage, twoProcessors } from './lib/terminal.mjs';

const CHURN_MS = 150000;
const BUSY_MS = 120000;
// The longest a page that makes frames one way waits for its end: 12,000 frames in a minute, or the
// shell's memory past its guard, which 100 frames a second of 40 KiB each reach within it.
const WAY_MS = 150000;
// Frames a second of the page that stays under the budget (three quarters of it), and the longest it
// waits for the memory guard: the shell gains some 40 KiB for each of its frames.
const GUARD_PACE = 150;
const GUARD_MS = 360000;
// After the frames stop, a call answered within 2 s within this long.
const SETTLE_MS = 60000;

// Every document: from `hasta` on, or with no frames asked for, it asks get_system_info every second
// and reports how long each took ('sonda'). Before `hasta`, a page asked for frames times its first
// call ('vuelta'), then makes them the way asked (lib/frame_ways.mjs) until `hasta`, and reports how
// many ('fin'); the frames of 'rechazos' are asked on an address of 300 characters; with `ritmo`, at
// that many a second. Asked with `una`, only the first document of that request makes frames: those
// that come back after its end probe.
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
  // 20 frames every 10 ms, or pace a second, a tenth of them every 100 ms.
  const churn = async (way, pace) => {
    report('vuelta', await timed());
    const make = ${FRAME_MAKER}(way);
    const [batch, every] = pace ? [pace / 10, 100] : [20, 10];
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
      for (let i = 0; i < batch; i++) made.push(make(count++));
    }, every);
  };
  const once = q.has('una');
  const first = !once || localStorage.getItem('marcos') !== q.get('hasta');
  if (q.has('marcos') && Date.now() < until && first) {
    if (once) localStorage.setItem('marcos', q.get('hasta'));
    churn(q.get('marcos'), Number(q.get('ritmo') ?? 0));
  } else {
    probe();
  }
  const go = (way, ms, once, pace) => {
    const address = location.origin + '/?marcos=' + way + '&hasta=' + (Date.now() + ms) + (once ? '&una=' : '')
      + (pace ? '&ritmo=' + pace : '') + '&estado=';
    location.href = way === 'rechazos' ? address.padEnd(300, 'x') : address;
  };
  const commands = {
    ocupada: () => { location.href = '/ocupada?hasta=' + (Date.now() + ${BUSY_MS}); },
    pausados: () => go('sombra', ${GUARD_MS}, true, ${GUARD_PACE}),
  };
  for (const way of ${JSON.stringify(FRAME_WAYS)}) {
    commands[way] = () => go(way, ${CHURN_MS}, false);
    commands['una-' + way] = () => go(way, ${WAY_MS}, true);
  }
  return commands;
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

// The lines of web processes the shell ended for their frames or its memory; every line about an ended
// web process must be one of them.
const FRAMES = LIMITS.frames;
const WHY = new RegExp(`^el proceso web de la ventana main (.*): se abre de nuevo ${TENANT.replaceAll('.', '\\.')}\\S* en \\d+ ms$`);
const why = (line) => line.match(WHY)?.[1] ?? '';
// Ended for frames the shell counted: past the budget, or by the memory guard for the frames it made.
const forCountedFrames = (line) => why(line) === FRAMES.why.budget || FRAMES.why.memory.test(why(line));
function frameEnds(term) {
  const lines = term.endLines(0);
  for (const line of lines)
    assert.ok(forCountedFrames(line) || FRAMES.why.largest.test(why(line)), `an end not for the frames: ${line}`);
  return lines;
}

// A call answered within 2 s, asked after report `from`, within SETTLE_MS; with when the last web
// process ended meanwhile, if one did (its `lastEnd`, ms since the epoch).
async function settled(term, from) {
  let ends = term.endLines(0).length;
  let lastEnd = null;
  const answered = await waitFor(() => {
    const now = term.endLines(0).length;
    if (now !== ends) [ends, lastEnd] = [now, Date.now()];
    return term.reports(from).find((r) => r.que === 'sonda' && Number(r.valor) < 2000);
  }, { timeout: SETTLE_MS, interval: 50, what: `get_system_info answered within 2 s within ${SETTLE_MS / 1000} s after the frames` });
  return { ...answered, lastEnd };
}

async function churnRow(t, name, way) {
  const term = await Terminal.start({ display: x.display, site, paired: true, cpus });
  try {
    await term.row(t, name, async () => {
      const first = await term.cashierBack(term.from);
      const from = term.allReports().length;
      await term.command(first.doc, way);
      const end = Date.now() + CHURN_MS;
      await sleep(CHURN_MS);
      // Once the frames stop (the last document that made them ends them, or is shown again after
      // they were due to stop), a call answered within 2 s.
      const after = await settled(term, term.allReports().length);
      const reports = term.reports(from);
      const backs = reports.filter((r) => r.que === 'vuelta').map((r) => Number(r.valor));
      const made = reports.filter((r) => r.que === 'fin').map((r) => Number(r.valor));
      const ends = frameEnds(term);
      t.diagnostic(`${backs.length} documents made frames; their first calls took ${backs.join(', ')} ms;`
        + ` ${ends.length} web processes ended for their frames; the last document made ${made.join(', ') || 'no'} frames`
        + ` until the end; get_system_info answered in ${after.valor} ms ${Math.round((Date.now() - end) / 1000)} s after it`
        + (after.lastEnd ? `, the last end ${Math.round((after.lastEnd - end) / 1000)} s after it` : ''));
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

test(`frames: every way by turns (shadow roots open and closed, in and out within one task, nested, without an`
  + ` address, object, embed), 20 every 10 ms at every load, for ${CHURN_MS / 1000} s on two processors`, { skip },
  (t) => churnRow(t, 'frames: every way by turns, without end', 'mezcla'));

// One document that makes frames, on every processor, in a shell of its own: typed `command` starts it,
// and no later document of the request makes any. Waits up to `limit` for the end of its web process,
// then for a call answered within 2 s; answers that end's line.
async function oneDocumentRow(t, name, command, limit) {
  const term = await Terminal.start({ display: x.display, site, paired: true });
  try {
    return await term.row(t, name, async () => {
      const first = await term.cashierBack(term.from);
      const from = term.allReports().length;
      const started = Date.now();
      await term.command(first.doc, command);
      await waitFor(() => frameEnds(term).length > 0, { timeout: limit, interval: 100, what: `the end of the page of ${name}` });
      const ended = Date.now();
      const [line] = frameEnds(term);
      const after = await settled(term, term.allReports().length);
      const backs = term.reports(from).filter((r) => r.que === 'vuelta').map((r) => Number(r.valor));
      t.diagnostic(`ended after ${Math.round((ended - started) / 1000)} s: ${line}; get_system_info answered in`
        + ` ${after.valor} ms ${Math.round((Date.now() - ended) / 1000)} s after it`);
      assert.equal(backs.length, 1, `${backs.length} documents made frames`);
      assert.ok(backs[0] < 2000, `the page answered its first call after ${backs[0]} ms`);
      return line;
    });
  } finally {
    await term.stop();
  }
}

// Each way on its own, one document making frames as fast as it can: the shell counts them and ends
// its web process (past the budget, or past the memory guard for the frames it counted), and the page
// it shows again answers. On every processor, since the budget is a pace: 200 frames a second for a
// minute, which two processors of a busy machine do not always keep up (the row above keeps the ways
// bounded there).
const OWN_WAYS = FRAME_WAYS.filter((way) => !['vacios', 'rechazos', 'mezcla'].includes(way));
for (const way of OWN_WAYS) {
  test(`frames: ${way} on its own, one document, is counted and its page ended for its frames`, { skip }, async (t) => {
    const line = await oneDocumentRow(t, `frames: ${way}, one document`, `una-${way}`, WAY_MS + 30000);
    assert.ok(forCountedFrames(line), `not ended for the frames it made: ${line}`);
  });
}

// A page that stays under the budget, in one document: its frames fill the shell until the memory guard,
// measuring from a thread of its own, ends its web process for the frames it counted.
test(`frames: a page under the budget, ${GUARD_PACE} iframes a second in an open shadow root, is ended by the`
  + ' memory guard', { skip }, async (t) => {
  const line = await oneDocumentRow(t, 'frames: under the budget, until the memory guard', 'pausados', GUARD_MS + 30000);
  assert.ok(FRAMES.why.memory.test(why(line)), `not ended by the memory guard for its frames: ${line}`);
});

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
