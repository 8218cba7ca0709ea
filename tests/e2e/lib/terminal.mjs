// The shell as a terminal runs it, without WebDriver (the engine ends an automation session whose page
// loses its web process, and automation makes the engine keep more for every frame): started
// directly on a home of its own, paired with tenant t1 beforehand or not. Its pages report what they
// see to the tenant site's fixture (GET /informe?doc=&que=&valor=), typing goes through the X
// server, and its footprint is watched from outside as in every sweep row.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, LINK_RECORDER_NAME, descendants, findWindow, sessionEnv, sleep, startShell, waitFor, xdo } from './harness.mjs';
import { Footprint } from './footprint.mjs';
import { ceilingFailures, summary } from './sweep.mjs';

// What a page of the tenant site runs to report: report(que, valor), under an id of its document.
export const REPORT = `const doc = Math.random().toString(36).slice(2);
  const report = (que, valor) => fetch('/informe?' + new URLSearchParams({ doc, que, valor: String(valor) }), { cache: 'no-store' });`;

// The fixture's route for the reports.
export const REPORT_ROUTE = { method: 'GET', path: '/informe', headers: { 'Content-Type': 'text/plain' }, body: '' };

// The cashier's page: a field at a known place, where typed text goes, and commands typed into it
// (Enter runs them). Every document reports that it loaded ('carga'), what its call to the shell
// answered ('llamada') and what the field holds ('campo'). `commands`: the source of an object of
// functions by name, which may use `api` and `report`.
export const cashierPage = (commands) => `<!doctype html><html><head><meta charset=utf-8><title>Caja</title></head><body>
<input id=campo autocomplete=off autofocus style="position:fixed;left:10px;top:10px;width:400px;height:40px;font:24px sans-serif">
<script>
  ${REPORT}
  const api = window.__KURLO_DESKTOP__.core;
  report('carga', location.href);
  api.invoke('get_system_info').then(() => report('llamada', 'ok'), (e) => report('llamada', e));
  const commands = ${commands};
  const campo = document.getElementById('campo');
  campo.addEventListener('input', () => report('campo', campo.value));
  campo.addEventListener('keydown', (e) => { if (e.key === 'Enter') commands[campo.value]?.(); });
</script></body></html>`;

export const program = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    if (stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z') return null;
    return path.basename(readlinkSync(`/proc/${pid}/exe`));
  } catch {
    return null;
  }
};

// A number field of /proc/<pid>/status in bytes; 0 once the process is gone.
export const status = (pid, field) => {
  try {
    return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))?.[1] ?? 0) * 1024;
  } catch {
    return 0;
  }
};

// Pairs the home of `env` with tenant t1: the pairing page keeps the tenant in its storage, as its
// confirm step does, and the next start opens https://t1.pos.<service domain>/.
export async function pairWithTenant(env, binary) {
  const driver = await Driver.start(env);
  try {
    await driver.newSession([], binary);
    await driver.navigate('kurlo://pos.localhost/');
    await waitFor(() => driver.execute('return document.readyState === "complete"'), { what: 'the pairing page' });
    await driver.execute("localStorage.setItem('pos_terminal_slug', 't1');");
  } finally {
    await driver.quit();
  }
}

// Two of the processors this test may use (the last two), as a list for `taskset -c`: a small
// terminal's, whatever the machine.
export function twoProcessors() {
  const allowed = readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\S+)/m)[1];
  const cpus = allowed.split(',').flatMap((range) => {
    const [a, b = a] = range.split('-').map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
  return cpus.slice(-2).join(',');
}

export class Terminal {
  // `display`: an X server with a window manager; `site`: the tenant site's fixture (on port 443);
  // `api`: the tenant API's fixture, if the test types pairing codes; `cpus`: the processors the shell
  // runs on (`taskset -c`), as on a small terminal; `closed`: standard descriptors (0, 1, 2) it
  // starts without.
  static async start({ display, site, api, paired, cpus, closed }) {
    const t = new Terminal();
    Object.assign(t, { display, site, api, cpus, closed });
    t.home = mkdtempSync(path.join(os.tmpdir(), 'kurlo-e2e-'));
    t.env = {
      ...sessionEnv(display, t.home), GDK_BACKEND: 'x11',
      CUPS_SERVER: path.join(t.home, 'no-cups.sock'), DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/kurlo-test-bus',
    };
    if (paired) await pairWithTenant(t.env);
    await t.launch();
    return t;
  }

  async launch() {
    this.from = this.allReports().length;
    this.shell = startShell(this.env, {}, undefined, { cpus: this.cpus, closed: this.closed });
    this.pid = this.shell.proc.pid;
    this.footprint = await Footprint.start({
      launcherPid: this.pid, driverPid: -1, shellPid: this.pid, display: this.display, roots: [], own: [],
      recorderName: LINK_RECORDER_NAME,
    });
  }

  // Ends the shell as the system does (SIGTERM), keeping its home.
  async end() {
    this.footprint.close();
    this.shell.proc.kill();
    const ended = await Promise.race([this.shell.exited.then(() => true), sleep(10000).then(() => false)]);
    if (!ended) {
      this.shell.proc.kill('SIGKILL');
      await this.shell.exited;
    }
  }

  // The next start of the shell on the same home; reports() count from it.
  async restart() {
    await this.end();
    await this.launch();
  }

  async stop() {
    await this.end();
    rmSync(this.home, { recursive: true, force: true });
  }

  alive() {
    return program(this.pid) !== null;
  }

  // What the pages reported, oldest first: {doc, que, valor}.
  allReports() {
    return this.site.requests().filter((r) => r.path === '/informe').map((r) => Object.fromEntries(new URLSearchParams(r.query)));
  }

  // The reports since `from` (a count of reports; by default since this shell started).
  reports(from = this.from) {
    return this.allReports().slice(from);
  }

  // The first report matching `what` since `from`, waited for.
  seen(what, from, { timeout = 60000, label } = {}) {
    return waitFor(() => this.reports(from).find(what), { timeout, interval: 50, what: label ?? 'a report of the page' });
  }

  // A document of the cashier's page that loaded after `from`, having had its call to the shell
  // answered (the page reports 'carga', then 'llamada').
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
    const mark = { at: Date.now(), reports: this.allReports().length, stderr: this.shell.stderr().length };
    for (const pid of pids) process.kill(pid, 'SIGKILL');
    return mark;
  }

  // The lines about ended web processes since `from` (a length of standard error).
  endLines(from) {
    return this.shell.stderr().slice(from).split('\n').filter((l) => l.startsWith('el proceso web de la ventana '));
  }

  // Types into window "main": a click at the cashier page's field (or none: the pairing page's field
  // has the focus), what the field held selected so that the text replaces it, then Enter if asked.
  async type(text, { enter = false, click = true } = {}) {
    const id = await findWindow(this.env, 'Tendalo');
    xdo(this.env, 'windowactivate', '--sync', id);
    if (click) xdo(this.env, 'mousemove', '--window', id, '60', '30', 'click', '1');
    xdo(this.env, 'key', 'ctrl+a');
    xdo(this.env, 'type', '--delay', '30', text);
    if (enter) xdo(this.env, 'key', 'Return');
  }

  // Types `text` into the cashier page's field until the document `doc` reports it ('campo').
  async typeInto(doc, text) {
    return waitFor(async () => {
      const from = this.allReports().length;
      await this.type(text);
      return await this.seen((r) => r.doc === doc && r.que === 'campo' && r.valor === text, from, { timeout: 3000 })
        .catch(() => null);
    }, { timeout: 30000, what: `"${text}" typed into the page` });
  }

  // Types a command into the cashier page's field and Enter.
  async command(doc, text) {
    await this.typeInto(doc, text);
    xdo(this.env, 'key', 'Return');
  }

  // Types a pairing code and Enter until the tenant API is asked for it: the pairing page is up and
  // answers typed input and calls.
  async pairingAnswers(code) {
    return waitFor(async () => {
      await this.type(code, { enter: true, click: false });
      return await waitFor(() => this.api.requests().some((r) => r.body.includes(`"code":"${code}"`)), { timeout: 2000, interval: 50 })
        .catch(() => false);
    }, { timeout: 30000, what: `the pairing page to look code ${code} up` });
  }

  // One row of a sweep table: `body` runs with the footprint watched; then the checks of every sweep
  // row: the shell is alive and stayed within the whole-process ceilings at every moment.
  async row(t, name, body) {
    await this.footprint.beginRow();
    const started = Date.now();
    let result;
    let error;
    try {
      result = await body();
    } catch (e) {
      error = e;
    }
    const figures = await this.footprint.endRow();
    Object.assign(figures, { name, seconds: (Date.now() - started) / 1000 });
    t.diagnostic(summary(figures));
    const failures = this.alive() ? ceilingFailures(figures) : ['the shell is no longer running'];
    if (error) throw error;
    assert.deepEqual(failures, [], `${name}: after the row`);
    return result;
  }
}
