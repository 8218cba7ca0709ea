// The web processes of the real shell's windows end (killed by someone, or past their memory limit,
// the hostile page's own doing): each window shows the page it showed again by itself, within
// seconds, and answers typed input and calls; the pause before it grows while the page keeps dying.
// The shell runs as deployed, without WebDriver (lib/terminal.mjs), with its footprint watched as in
// every sweep row. Two monitors (Xorg's dummy driver), so that the customer's screen is there too.
//
// Tenant sites answer on port 443, the tenant API on its fixed port, and the dummy Xorg needs root.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { findWindow, sleep, startHttpsFixture, waitFor } from './lib/harness.mjs';
import { LIMITS } from './lib/page_budget.mjs';
import { TENANT, skip } from './lib/sweep.mjs';
import { REPORT, REPORT_ROUTE, Terminal, cashierPage, status } from './lib/terminal.mjs';

const XORG_DUMMY = path.resolve(import.meta.dirname, '../../scripts/xorg-dummy');
const LAYOUT = '1280x1024+0+0,1024x768+1280+0';
// Within this many milliseconds of the end of its web process a window shows its page again: its
// pause (1 or 2 s here), then a new web process starting and the page loading, which took 3.5 to 17 s
// at a load of 35 to 150 on 8 cores; the limit holds on a loaded machine of two. The pause itself is
// checked by the line that names it, and by the second return coming no sooner than it.
const BACK_WITHIN = 60000;

// The cashier's page and its commands: filling the web process's memory, forgetting the tenant,
// showing the customer's screen.
const CASHIER = cashierPage(`(() => {
// Reports when the page gives its place to the document at \`to\`.
const leave = (to) => {
  addEventListener('pagehide', () => navigator.sendBeacon('/informe?' + new URLSearchParams({ doc, que: 'sale', valor: '' })));
  location.href = to;
};
return {
  // Typed arrays of 64 MiB, one every 50 ms.
  llenar() {
    const kept = [];
    const step = () => { kept.push(new Uint8Array(64 << 20).fill(7)); setTimeout(step, 50); };
    step();
  },
  // A page of Web Workers that each hold 8 MiB, 1800 started in one loop.
  obreros() {
    const code = URL.createObjectURL(new Blob(['self.kept = new Uint8Array(8 << 20).fill(1); postMessage(1);']));
    const workers = [];
    for (let i = 0; i < 1800; i++) workers.push(new Worker(code));
  },
  olvidar() { api.invoke('forget_tenant', {}); },
  cliente() { api.invoke('set_customer_display', { enabled: true }); },
  // Addresses of the tenant's server that redirect to the pairing page on "#olvidar".
  'desvio-302'() { location.href = '/desvio-302'; },
  'desvio-307'() { location.href = '/desvio-307'; },
  'desvio-308'() { location.href = '/desvio-308'; },
  'desvio-marco'() { const f = document.createElement('iframe'); f.src = '/desvio-302'; document.body.append(f); },
  // A load that fails (the server closes the connection before the document): the engine shows its
  // error page at that address.
  fallo() { leave('/caida'); },
  // Documents that live only in the web process that shows them.
  blob() { leave(URL.createObjectURL(new Blob(['<!doctype html><p>blob</p>'], { type: 'text/html' }))); },
  // The engine asks the shell, then shows no data address in a window's top frame: the page stays.
  datos() {
    report('intento', '');
    location.href = 'data:text/html,<!doctype html><p>datos</p>';
  },
  'en-blanco'() { leave('about:blank'); },
};
})()`);

// The customer's screen reports each time it loads.
const CUSTOMER = `<!doctype html><meta charset=utf-8><title>Cliente</title><script>${REPORT} report('cliente-carga', location.href);</script>`;

const SITE = [
  { method: 'GET', path: '/', headers: { 'Content-Type': 'text/html; charset=utf-8' }, body: CASHIER },
  { method: 'GET', path: '/pantalla-cliente', headers: { 'Content-Type': 'text/html; charset=utf-8' }, body: CUSTOMER },
  REPORT_ROUTE,
  { method: 'POST', path: '/informe', headers: { 'Content-Type': 'text/plain' }, body: '' },
  { method: 'GET', path: '/caida', headers: { 'Content-Type': 'text/html' }, body: '', length: 4096, body_bytes: 0, stall: 0 },
  ...[302, 307, 308].map((status) => ({ method: 'GET', path: `/desvio-${status}`, status, redirect: 'kurlo://pos.localhost/#olvidar' })),
];
// Every pairing code is unknown: the lookup reaching the API is what shows that the page answered.
const TENANT_API = [
  { method: 'POST', path: '/api/public/terminal-pairing/redeem', status: 404, headers: { 'Content-Type': 'application/json' },
    json: { code: 'code_unknown' } },
];

let site;
let api;
let x;

before(async () => {
  if (skip) return;
  site = await startHttpsFixture(SITE, { port: 443 });
  api = await startHttpsFixture(TENANT_API, { port: 47443 });
  const display = execFileSync(XORG_DUMMY, ['start', 'auto', LAYOUT], { encoding: 'utf8' }).trim();
  x = { display, stop: () => execFileSync(XORG_DUMMY, ['stop', display]) };
});

after(async () => {
  await site?.stop();
  await api?.stop();
  x?.stop();
});

const { webProcess } = LIMITS;
const line = webProcess.text;
const KILLED = webProcess.why.killed;
const PAST_LIMIT = webProcess.why.memory;
const [FIRST, SECOND] = webProcess.pauses;

const start = (paired) => Terminal.start({ display: x.display, site, api, paired });

test('the pairing page comes back after its web process is killed, and answers typed input', { skip }, async (t) => {
  const term = await start(false);
  try {
    await term.row(t, 'web process: killed on the pairing page', async () => {
      await term.pairingAnswers('123456');
      const kill = term.killWebProcesses();
      await term.pairingAnswers('654321');
      const ms = Date.now() - kill.at;
      assert.ok(ms < BACK_WITHIN + 3000, `answering ${ms} ms after the kill`);
      assert.deepEqual(term.endLines(kill.stderr), [line('main', KILLED, 'kurlo://pos.localhost/index.html', FIRST)]);
    });
  } finally {
    await term.stop();
  }
});

test('a tenant page comes back after its web process is killed, the second time after a longer pause', { skip }, async (t) => {
  const term = await start(true);
  try {
    await term.row(t, 'web process: killed twice on the tenant page', async () => {
      const first = await term.cashierBack(term.from);
      await term.typeInto(first.doc, 'hola');

      const kill = term.killWebProcesses();
      const back = await term.cashierBack(kill.reports, 'the cashier page again');
      const ms = Date.now() - kill.at;
      assert.ok(ms < BACK_WITHIN, `back after ${ms} ms`);
      assert.deepEqual(term.endLines(kill.stderr), [line('main', KILLED, TENANT, FIRST)]);
      await term.typeInto(back.doc, 'cobrar');

      // Dead again soon after: the page waits twice as long before it comes back.
      const again = term.killWebProcesses();
      const later = await term.cashierBack(again.reports, 'the cashier page a third time');
      const ms2 = Date.now() - again.at;
      assert.ok(ms2 >= SECOND && ms2 < BACK_WITHIN, `back after ${ms2} ms`);
      assert.deepEqual(term.endLines(again.stderr), [line('main', KILLED, TENANT, SECOND)]);
      await term.typeInto(later.doc, 'sigue');
      t.diagnostic(`back ${ms} ms after the first kill, ${ms2} ms after the second`);
    });
  } finally {
    await term.stop();
  }
});

// The highest memory of its own (anonymous, resident) that a web process held while `body` ran,
// sampled every 50 ms.
async function webProcessPeak(term, body) {
  let peak = 0;
  let running = true;
  const sampling = (async () => {
    while (running) {
      for (const pid of term.webProcesses()) peak = Math.max(peak, status(pid, 'RssAnon'));
      await sleep(50);
    }
  })();
  try {
    return { result: await body(), peak: () => peak };
  } finally {
    running = false;
    await sampling;
  }
}

for (const [command, what] of [['llenar', 'typed arrays of 64 MiB'], ['obreros', '1800 Web Workers holding 8 MiB each']]) {
  test(`a page that fills its process's memory with ${what} is killed at the limit and comes back`, { skip }, async (t) => {
    const term = await start(true);
    try {
      await term.row(t, `web process: ${what}`, async () => {
        const first = await term.cashierBack(term.from);
        const from = { reports: term.allReports().length, stderr: term.shell.stderr().length };
        const started = Date.now();
        const { result: ended, peak } = await webProcessPeak(term, async () => {
          await term.command(first.doc, command);
          return waitFor(() => term.endLines(from.stderr).length > 0 && Date.now(),
            { timeout: 120000, interval: 20, what: 'the end of the web process' });
        });
        const back = await term.cashierBack(from.reports, 'the cashier page again');
        const ms = Date.now() - ended;
        assert.ok(ms < BACK_WITHIN, `back after ${ms} ms`);
        assert.deepEqual(term.endLines(from.stderr), [line('main', PAST_LIMIT, TENANT, FIRST)]);
        await term.typeInto(back.doc, 'sigue');
        // What it may take on past the ceiling before the watch comes round, on a loaded machine.
        assert.ok(peak() < webProcess.ceiling + 512 * 2 ** 20, `the web process held ${peak()} bytes`);
        t.diagnostic(`killed ${ended - started} ms after the command, at a peak of ${(peak() / 2 ** 20).toFixed(0)} MiB of its own;`
          + ` the page back ${ms} ms later`);
      });
    } finally {
      await term.stop();
    }
  });
}

test('after forget_tenant, a killed pairing page comes back without "#olvidar"', { skip }, async (t) => {
  const term = await start(true);
  try {
    await term.row(t, 'web process: killed after forget_tenant', async () => {
      const first = await term.cashierBack(term.from);
      await term.command(first.doc, 'olvidar');
      // The pairing page has dropped the tenant and "#olvidar" once it answers; a tenant paired from
      // now on must survive the reload.
      await term.pairingAnswers('111111');
      const kill = term.killWebProcesses();
      await term.pairingAnswers('222222');
      assert.deepEqual(term.endLines(kill.stderr), [line('main', KILLED, 'kurlo://pos.localhost/', FIRST)]);
    });
  } finally {
    await term.stop();
  }
});

test('the customer\'s screen comes back when its web process is killed', { skip }, async (t) => {
  const term = await start(true);
  try {
    await term.row(t, 'web process: killed under the customer\'s screen', async () => {
      const first = await term.cashierBack(term.from);
      const asked = term.allReports().length;
      await term.command(first.doc, 'cliente');
      await term.seen((r) => r.que === 'cliente-carga', asked, { label: 'the customer screen' });
      const screen = await findWindow(term.env, 'Pantalla del cliente');
      const kill = term.killWebProcesses();
      await term.seen((r) => r.que === 'cliente-carga', kill.reports, { timeout: BACK_WITHIN, label: 'the customer screen again' });
      await term.cashierBack(kill.reports, 'the cashier page again');
      const lines = term.endLines(kill.stderr).sort();
      assert.deepEqual(lines, [line('customer', KILLED, `${TENANT}pantalla-cliente`, FIRST), line('main', KILLED, TENANT, FIRST)]);
      // The same window on its monitor: the watchdog had nothing to build again.
      assert.equal(await findWindow(term.env, 'Pantalla del cliente'), screen);
    });
  } finally {
    await term.stop();
  }
});

// A tenant page leads its window where the pairing page would forget the tenant, to a load that
// fails, or to a document that lived only in its web process; then that process is killed. The window
// comes back on the tenant's page, never on where the page led it (the engine shows a redirect's
// target, or its error page at a failed address, as the view's address): on the page itself where it
// stayed, else by the window's start address (the local page that opens the paired tenant's site),
// and the next start on the same home still opens the tenant's site.
const FORGET = 'kurlo://pos.localhost/#olvidar';
const START = 'kurlo://pos.localhost/index.html';
const ROUTES = [
  { name: 'a 302 redirect of the top document to the pairing page', command: 'desvio-302', refused: FORGET, back: TENANT },
  { name: 'a 307 redirect of the top document to the pairing page', command: 'desvio-307', refused: FORGET, back: TENANT },
  { name: 'a 308 redirect of the top document to the pairing page', command: 'desvio-308', refused: FORGET, back: TENANT },
  { name: 'a redirect of a frame to the pairing page', command: 'desvio-marco', refused: FORGET, back: TENANT },
  { name: 'a load that fails', command: 'fallo', back: START },
  { name: 'a document made from a blob', command: 'blob', back: START },
  { name: 'a try to show a data address', command: 'datos', stays: true, back: TENANT },
  { name: 'about:blank', command: 'en-blanco', back: START },
];

for (const route of ROUTES) {
  test(`after ${route.name}, a killed tenant page comes back and the next start still opens it`, { skip }, async (t) => {
    const term = await start(true);
    const refusals = (from) => term.shell.stderr().slice(from).split('\n').filter((l) => l.startsWith('navegación rechazada: '));
    try {
      await term.row(t, `web process: killed after ${route.name}`, async () => {
        const first = await term.cashierBack(term.from);
        const from = { reports: term.allReports().length, stderr: term.shell.stderr().length };
        await term.command(first.doc, route.command);
        const expected = route.refused ? [`navegación rechazada: ${TENANT} no puede abrir ${route.refused}`] : [];
        if (route.refused) {
          await waitFor(() => refusals(from.stderr).length > 0, { interval: 20, what: 'the refusal of the navigation' });
        } else if (route.stays) {
          await term.seen((r) => r.doc === first.doc && r.que === 'intento', from.reports, { label: 'the page trying' });
        } else {
          await term.seen((r) => r.doc === first.doc && r.que === 'sale', from.reports, { label: 'the page giving its place' });
        }
        const kill = term.killWebProcesses();
        await term.cashierBack(kill.reports, 'the cashier page again');
        assert.deepEqual(term.endLines(kill.stderr), [line('main', KILLED, route.back, FIRST)]);
        assert.deepEqual(refusals(from.stderr), expected);
      });
      await term.restart();
      await term.row(t, `web process: the next start after ${route.name}`, async () => {
        await term.cashierBack(term.from, 'the cashier page at the next start');
      });
    } finally {
      await term.stop();
    }
  });
}
