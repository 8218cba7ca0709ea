// The web processes of the real shell's windows end (killed by someone, or past their memory limit,
// the hostile page's own doing): each window shows the page it showed again by itself, within
// seconds, and answers typed input and calls; the pause before it grows while the page keeps dying.
// The shell runs as deployed, without WebDriver (the engine ends an automation session whose page
// loses its process): the pages report what they see to the tenant site's fixture, typing goes
// through the X server, and the shell's footprint is watched from outside as in every sweep row.
// Two monitors (Xorg's dummy driver), so that the customer's screen is there too.
//
// Tenant sites answer on port 443, the tenant API on its fixed port, and the dummy Xorg needs root.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  Driver, LINK_RECORDER_NAME, descendants, findWindow, sessionEnv, sleep, startHttpsFixture, startShell, waitFor, xdo,
} from './lib/harness.mjs';
import { Footprint } from './lib/footprint.mjs';
import { CEILINGS } from './lib/page_budget.mjs';
import { TENANT, html, skip } from './lib/sweep.mjs';

const XORG_DUMMY = path.resolve(import.meta.dirname, '../../scripts/xorg-dummy');
const LAYOUT = '1280x1024+0+0,1024x768+1280+0';
// Within this many milliseconds of the end of its web process a window shows its page again.
const BACK_WITHIN = 10000;

// The cashier's page: a field at a known place and commands typed into it (Enter runs them). Every
// document reports, under an id of its own, that it loaded, what a call to the shell answered, and
// what the field holds.
const CASHIER = html('Caja', `<input id=campo autocomplete=off autofocus
  style="position:fixed;left:10px;top:10px;width:400px;height:40px;font:24px sans-serif">
<script>
  const doc = Math.random().toString(36).slice(2);
  const report = (que, valor) => fetch('/informe?' + new URLSearchParams({ doc, que, valor: String(valor) }), { cache: 'no-store' });
  const api = window.__KURLO_DESKTOP__.core;
  report('carga', location.href);
  api.invoke('get_system_info').then(() => report('llamada', 'ok'), (e) => report('llamada', e));
  const commands = {
    // Fills the process's memory, 64 MiB at a time, as fast as a page may.
    llenar() {
      const kept = [];
      const step = () => { kept.push(new Uint8Array(64 << 20).fill(7)); setTimeout(step, 50); };
      step();
    },
    // The issue's page: Web Workers that each hold 8 MiB, started as fast as the page can.
    obreros() {
      const code = URL.createObjectURL(new Blob(['self.kept = new Uint8Array(8 << 20).fill(1); postMessage(1);']));
      const workers = [];
      for (let i = 0; i < 1800; i++) workers.push(new Worker(code));
    },
    olvidar() { api.invoke('forget_tenant', {}); },
    cliente() { api.invoke('set_customer_display', { enabled: true }).then(() => report('cliente', 'ok'), (e) => report('cliente', e)); },
  };
  const campo = document.getElementById('campo');
  campo.addEventListener('input', () => report('campo', campo.value));
  campo.addEventListener('keydown', (e) => { if (e.key === 'Enter') commands[campo.value]?.(); });
</script>`);

const CUSTOMER = html('Cliente', `<script>
  fetch('/informe?' + new URLSearchParams({ doc: Math.random().toString(36).slice(2), que: 'cliente-carga', valor: location.href }));
</script>`);

const SITE = [
  { method: 'GET', path: '/', ...CASHIER },
  { method: 'GET', path: '/pantalla-cliente', ...CUSTOMER },
  { method: 'GET', path: '/informe', headers: { 'Content-Type': 'text/plain' }, body: '' },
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

// What the pages reported, oldest first: {doc, que, valor}.
const reports = () => site.requests().filter((r) => r.path === '/informe')
  .map((r) => Object.fromEntries(new URLSearchParams(r.query)));

const program = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    if (stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z') return null;
    return path.basename(readlinkSync(`/proc/${pid}/exe`));
  } catch {
    return null;
  }
};

const status = (pid, field) => {
  try {
    return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))?.[1] ?? 0) * 1024;
  } catch {
    return 0;
  }
};

const line = (label, why, address, pause) => `el proceso web de la ventana ${label} ${why}: se abre de nuevo ${address} en ${pause} ms`;
const KILLED = 'terminó de forma inesperada';
const PAST_LIMIT = 'superó su límite de memoria';

// The shell as a terminal runs it, on a home of its own: paired with tenant t1 (its site opens at
// start), or not (the pairing page stays).
class Terminal {
  static async start({ paired }) {
    const t = new Terminal();
    t.home = mkdtempSync(path.join(os.tmpdir(), 'kurlo-e2e-'));
    t.env = {
      ...sessionEnv(x.display, t.home), GDK_BACKEND: 'x11',
      CUPS_SERVER: path.join(t.home, 'no-cups.sock'), DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/kurlo-test-bus',
    };
    if (paired) {
      // The pairing page keeps the tenant in its storage, as its confirm step does.
      const driver = await Driver.start(t.env);
      try {
        await driver.newSession();
        await driver.navigate('kurlo://pos.localhost/');
        await waitFor(() => driver.execute('return document.readyState === "complete"'), { what: 'the pairing page' });
        await driver.execute("localStorage.setItem('pos_terminal_slug', 't1');");
      } finally {
        await driver.quit();
      }
    }
    t.from = reports().length;
    t.shell = startShell(t.env);
    t.pid = t.shell.proc.pid;
    t.footprint = await Footprint.start({
      launcherPid: t.pid, driverPid: -1, shellPid: t.pid, display: x.display, roots: [], own: [],
      recorderName: LINK_RECORDER_NAME,
    });
    return t;
  }

  async stop() {
    this.footprint.close();
    this.shell.proc.kill();
    const ended = await Promise.race([this.shell.exited.then(() => true), sleep(10000).then(() => false)]);
    if (!ended) this.shell.proc.kill('SIGKILL');
    rmSync(this.home, { recursive: true, force: true });
  }

  alive() {
    return program(this.pid) !== null;
  }

  // The reports of this shell's pages since `from` (a count of reports, or since it started).
  reports(from = this.from) {
    return reports().slice(from);
  }

  // The first report matching `what` since `from`, waited for.
  seen(what, from, { timeout = 60000, label } = {}) {
    return waitFor(() => this.reports(from).find(what), { timeout, interval: 50, what: label ?? 'a report of the page' });
  }

  // A document of the cashier's page that loaded after `from`, answering its call to the shell.
  async cashierBack(from, label = 'the cashier page') {
    const loaded = await this.seen((r) => r.que === 'carga', from, { label });
    const called = await this.seen((r) => r.doc === loaded.doc && r.que === 'llamada', from, { label: 'its call to the shell' });
    assert.equal(called.valor, 'ok', `the call to the shell: ${called.valor}`);
    return loaded;
  }

  webProcesses() {
    return descendants(this.pid).filter((pid) => program(pid) === 'WebKitWebProcess');
  }

  // Kills every web process the shell started (the windows', and a spare one); answers when, with
  // where the reports and standard error stood then.
  killWebProcesses() {
    const pids = this.webProcesses();
    assert.ok(pids.length > 0, 'no web process to kill');
    const mark = { at: Date.now(), reports: reports().length, stderr: this.shell.stderr().length };
    for (const pid of pids) process.kill(pid, 'SIGKILL');
    return mark;
  }

  // The lines about ended web processes since `from` (a length of standard error).
  endLines(from) {
    return this.shell.stderr().slice(from).split('\n').filter((l) => l.startsWith('el proceso web de la ventana '));
  }

  // Types into window "main" at the cashier page's field (or the pairing page's, which has the focus),
  // then Enter when `enter`.
  async type(text, { enter = false, click = true } = {}) {
    const id = await findWindow(this.env, 'Tendalo');
    xdo(this.env, 'windowactivate', '--sync', id);
    if (click) xdo(this.env, 'mousemove', '--window', id, '60', '30', 'click', '1');
    // What the field held (keys that came while the page was loading) goes.
    xdo(this.env, 'key', 'ctrl+a');
    xdo(this.env, 'type', '--delay', '30', text);
    if (enter) xdo(this.env, 'key', 'Return');
  }

  // Types `text` into the cashier page's field until the document `doc` reports it.
  async typeInto(doc, text) {
    return waitFor(async () => {
      const from = reports().length;
      await this.type(text);
      return await this.seen((r) => r.doc === doc && r.que === 'campo' && r.valor === text, from, { timeout: 3000 })
        .catch(() => null);
    }, { timeout: 30000, what: `"${text}" typed into the page` });
  }

  // Types a pairing code and Enter until the tenant API is asked for it: the pairing page is up and
  // answers typed input and calls.
  async pairingAnswers(code) {
    return waitFor(async () => {
      await this.type(code, { enter: true, click: false });
      return await waitFor(() => api.requests().some((r) => r.body.includes(`"code":"${code}"`)), { timeout: 2000, interval: 50 })
        .catch(() => false);
    }, { timeout: 30000, what: `the pairing page to look code ${code} up` });
  }
}

// Runs `body` on a terminal with its footprint watched; then the checks of every sweep row: the shell
// is alive, within the whole-process ceilings at every moment, and a page of it answers a call.
async function row(t, terminal, name, body) {
  await terminal.footprint.beginRow();
  const started = Date.now();
  let result;
  try {
    result = await body();
  } finally {
    const f = await terminal.footprint.endRow();
    t.diagnostic(`${name}: ${((Date.now() - started) / 1000).toFixed(1)} s, peak RSS ${(f.peakRss / 2 ** 20).toFixed(0)} MiB,`
      + ` started processes ${f.processes} (${Object.entries(f.programs).map(([p, n]) => `${n} ${p}`).join(', ')}),`
      + ` threads ${f.threads}, fds ${f.fds}, X clients ${f.clients}, X windows ${f.windows}`);
    const failures = [];
    if (!terminal.alive()) failures.push('the shell is no longer running');
    if (f.peakRss >= CEILINGS.rss) failures.push(`peak resident memory ${f.peakRss} (ceiling ${CEILINGS.rss})`);
    for (const k of ['processes', 'clients', 'windows', 'threads', 'fds'])
      if (f[k] > CEILINGS[k]) failures.push(`${k}: ${f[k]} at the peak (ceiling ${CEILINGS[k]})`);
    assert.deepEqual(failures, [], `${name}: after the row`);
  }
  return result;
}

test('the pairing page comes back after its web process is killed, and answers typed input', { skip }, async (t) => {
  const term = await Terminal.start({ paired: false });
  try {
    await row(t, term, 'web process: killed on the pairing page', async () => {
      await term.pairingAnswers('123456');
      const kill = term.killWebProcesses();
      await term.pairingAnswers('654321');
      const ms = Date.now() - kill.at;
      assert.ok(ms < BACK_WITHIN + 3000, `answering ${ms} ms after the kill`);
      assert.deepEqual(term.endLines(kill.stderr), [line('main', KILLED, 'kurlo://pos.localhost/index.html', 1000)]);
    });
  } finally {
    await term.stop();
  }
});

test('a tenant page comes back after its web process is killed, the second time after a longer pause', { skip }, async (t) => {
  const term = await Terminal.start({ paired: true });
  try {
    await row(t, term, 'web process: killed twice on the tenant page', async () => {
      const first = await term.cashierBack(term.from);
      await term.typeInto(first.doc, 'hola');

      const kill = term.killWebProcesses();
      const back = await term.cashierBack(kill.reports, 'the cashier page again');
      const ms = Date.now() - kill.at;
      assert.ok(ms < BACK_WITHIN, `back after ${ms} ms`);
      assert.deepEqual(term.endLines(kill.stderr), [line('main', KILLED, TENANT, 1000)]);
      await term.typeInto(back.doc, 'cobrar');

      // Dead again soon after: the page waits twice as long before it comes back.
      const again = term.killWebProcesses();
      const later = await term.cashierBack(again.reports, 'the cashier page a third time');
      const ms2 = Date.now() - again.at;
      assert.ok(ms2 >= 2000 && ms2 < BACK_WITHIN, `back after ${ms2} ms`);
      assert.deepEqual(term.endLines(again.stderr), [line('main', KILLED, TENANT, 2000)]);
      await term.typeInto(later.doc, 'sigue');
      t.diagnostic(`back ${ms} ms after the first kill, ${ms2} ms after the second`);
    });
  } finally {
    await term.stop();
  }
});

// The web process's own peak resident memory while `body` runs, sampled every 50 ms.
async function webProcessPeak(term, body) {
  let peak = 0;
  let running = true;
  const sampling = (async () => {
    while (running) {
      for (const pid of term.webProcesses()) peak = Math.max(peak, status(pid, 'VmRSS'));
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
    const term = await Terminal.start({ paired: true });
    try {
      await row(t, term, `web process: ${what}`, async () => {
        const first = await term.cashierBack(term.from);
        const from = { reports: reports().length, stderr: term.shell.stderr().length };
        const started = Date.now();
        const { result: ended, peak } = await webProcessPeak(term, async () => {
          await term.typeInto(first.doc, command);
          xdo(term.env, 'key', 'Return');
          return waitFor(() => term.endLines(from.stderr).length > 0 && Date.now(),
            { timeout: 120000, interval: 20, what: 'the end of the web process' });
        });
        const back = await term.cashierBack(from.reports, 'the cashier page again');
        const ms = Date.now() - ended;
        assert.ok(ms < BACK_WITHIN, `back after ${ms} ms`);
        assert.deepEqual(term.endLines(from.stderr), [line('main', PAST_LIMIT, TENANT, 1000)]);
        await term.typeInto(back.doc, 'sigue');
        t.diagnostic(`killed ${ended - started} ms after the command, at a peak of ${(peak() / 2 ** 20).toFixed(0)} MiB;`
          + ` the page back ${ms} ms later`);
      });
    } finally {
      await term.stop();
    }
  });
}

test('after forget_tenant, a killed pairing page comes back without "#olvidar"', { skip }, async (t) => {
  const term = await Terminal.start({ paired: true });
  try {
    await row(t, term, 'web process: killed after forget_tenant', async () => {
      const first = await term.cashierBack(term.from);
      await term.typeInto(first.doc, 'olvidar');
      xdo(term.env, 'key', 'Return');
      // The pairing page has dropped the tenant and "#olvidar" once it answers; a tenant paired from
      // now on must survive the reload.
      await term.pairingAnswers('111111');
      const kill = term.killWebProcesses();
      await term.pairingAnswers('222222');
      assert.deepEqual(term.endLines(kill.stderr), [line('main', KILLED, 'kurlo://pos.localhost/', 1000)]);
    });
  } finally {
    await term.stop();
  }
});

test('the customer\'s screen comes back when its web process is killed', { skip }, async (t) => {
  const term = await Terminal.start({ paired: true });
  try {
    await row(t, term, 'web process: killed under the customer\'s screen', async () => {
      const first = await term.cashierBack(term.from);
      const asked = reports().length;
      await term.typeInto(first.doc, 'cliente');
      xdo(term.env, 'key', 'Return');
      await term.seen((r) => r.que === 'cliente-carga', asked, { label: 'the customer screen' });
      const screen = await findWindow(term.env, 'Pantalla del cliente');
      const kill = term.killWebProcesses();
      await term.seen((r) => r.que === 'cliente-carga', kill.reports, { timeout: BACK_WITHIN, label: 'the customer screen again' });
      await term.cashierBack(kill.reports, 'the cashier page again');
      const lines = term.endLines(kill.stderr).sort();
      assert.deepEqual(lines, [line('customer', KILLED, `${TENANT}pantalla-cliente`, 1000), line('main', KILLED, TENANT, 1000)]);
      // The same window on its monitor: the watchdog had nothing to build again.
      assert.equal(await findWindow(term.env, 'Pantalla del cliente'), screen);
    });
  } finally {
    await term.stop();
  }
});
