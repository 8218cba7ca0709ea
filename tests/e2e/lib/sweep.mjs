// The hostile sweep's session: the real shell on a tenant page under a private X server, with every
// folder a program can write to made private (lib/sandbox.py), its footprint watched
// (lib/footprint.mjs), and the checks that follow every row of a sweep table.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import dgram from 'node:dgram';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {
  BUILD_DIR, Driver, LINK_RECORDER_NAME, PYTHON, SHELL_BINARY, descendants, openedLinks, sessionEnv,
  startHttpsFixture, startX, waitFor, windowManagerReady,
} from './harness.mjs';
import { Footprint } from './footprint.mjs';
import { CEILINGS, PROGRAMS } from './page_budget.mjs';

export const SERVICE_DOMAIN = 'tendalo.localhost';
export const TENANT = `https://t1.pos.${SERVICE_DOMAIN}/`;
export const isRoot = process.getuid?.() === 0;
export const skip = !isRoot && 'needs root (tenant sites answer on port 443; private folders need a mount namespace)';

const XORG_DUMMY = path.resolve(import.meta.dirname, '../../../scripts/xorg-dummy');
const X_SELECTION = path.resolve(import.meta.dirname, '../../support/x_selection.py');

// The folders, beside the session's home, that a program can write to without being told where:
// each is replaced by a private one for the shell and what it starts.
const SHARED_FOLDERS = { '/tmp': 'tmp', '/var/tmp': 'var-tmp', '/dev/shm': 'shm', '/root': 'root-home' };

// The checkout (the build with the shell, the scripts, the tests, web/) and the build folder, if it
// lies elsewhere: the shell sees them wherever the clone lives, /tmp and /root included, as
// overlays, so that what it writes there shows in the sweep's folder as a file like any other and
// the checkout stays as it was.
const CHECKOUT = path.resolve(import.meta.dirname, '../../..');
export const checkoutFolders = (checkout = CHECKOUT, build = BUILD_DIR) =>
  [checkout, ...(path.relative(checkout, build).startsWith('..') ? [build] : [])];

// What the shell cannot start without: its executable and the files it loads from beside it. The
// sandbox refuses to start when a private folder hides one of them.
export const shellFiles = (build = BUILD_DIR) =>
  [path.basename(SHELL_BINARY), 'webext', 'libpdfium.so', 'kurlo-pdf-raster', 'kurlo-image-decoder']
    .map((f) => path.join(build, f));

// The private folders in place of the shared ones, made in `scratch`: {'/tmp': folder, ...}.
export function privateFolders(scratch) {
  const out = {};
  for (const [dir, name] of Object.entries(SHARED_FOLDERS)) {
    out[dir] = path.join(scratch, name);
    mkdirSync(out[dir]);
    chmodSync(out[dir], dir === '/root' ? 0o700 : 0o1777);
  }
  return out;
}

// The sandbox of one shell: the shared folders replaced by the `private` ones, the session's `keep`
// (its home, the X server's sockets) and the checkout `folders` reached, the latter through
// overlays whose written files land in `<store>/<i>/upper`. Answers the Driver's sandbox option, the
// folders to compare (`roots`) and those to leave out of the comparison (`skip`: the empty mount
// points of what is kept).
export function sandboxFor({ private: privates, keep, folders, store, need }) {
  const overlay = Object.fromEntries(folders.map((f, i) => [f, path.join(store, String(i))]));
  const mountPoints = [];
  for (const p of [...keep, ...folders])
    for (const [dir, folder] of Object.entries(privates))
      if (p.startsWith(`${dir}/`)) mountPoints.push(path.join(folder, path.relative(dir, p)));
  return {
    sandbox: { private: privates, keep, overlay, need },
    roots: Object.values(overlay).map((s) => path.join(s, 'upper')),
    skip: mountPoints,
  };
}

// Inside the session's home: the shell's own folders (the engine's caches and site data, bounded by
// the engine, and GStreamer's plugin registry, which the engine's media support writes once; the
// shell's run-time folder, which holds the tray icons while their trays live; the settings store),
// the window manager's log, and the session's own files (the link recorder and its log). What a
// page makes the shell write anywhere else is a fault.
export const IDENTIFIER = 'com.kurlo.pos-terminal';
const OWN = (home) => [
  path.join(home, 'cache', IDENTIFIER), path.join(home, 'data', IDENTIFIER), path.join(home, 'cache', 'gstreamer-1.0'),
  path.join(home, IDENTIFIER), path.join(home, 'dconf'), path.join(home, 'cache', 'openbox'),
  path.join(home, 'bin'), path.join(home, 'config', 'mimeapps.list'), path.join(home, 'data', 'applications'),
  path.join(home, 'opened-links.log'), testFiles(home),
];

// Where a sweep test keeps the files it hands to the shell (images for image|from_path).
const testFiles = (home) => path.join(home, 'test-files');

// The commands a tenant page in window "main" may call, resolved from the manifests and
// capabilities by the same resolver that writes the shell's compiled table.
export function tenantCommands() {
  const root = path.resolve(import.meta.dirname, '../../..');
  const script = `
import glob, json, sys
sys.path.insert(0, sys.argv[1] + "/tools")
import gen_permissions as g
config = sys.argv[1] + "/config"
defines = {"KURLO_SERVICE_DOMAIN": sys.argv[2], "KURLO_SECOND_DOMAIN": "x.invalid", "KURLO_TEST_DOMAIN": "y.invalid"}
manifests = g.load_manifests(sorted(glob.glob(config + "/permissions/*.json")))
caps = g.load_capabilities(sorted(glob.glob(config + "/capabilities/*.json")), manifests, defines)
granted, _ = g.build_tables(caps)
pattern = "https://*." + sys.argv[2]
print(json.dumps([c for c, entries in granted if any(o == pattern and "main" in w for o, w, _ in entries)]))
`;
  return JSON.parse(execFileSync('python3', ['-c', script, root, SERVICE_DOMAIN], { encoding: 'utf8' }));
}

// A loopback TCP listener that takes every connection and keeps what it was sent: a printer or a
// gate relay that answers at once. Answers { port, received() (one Buffer per connection, in the
// order they closed), stop() }.
export async function startSink() {
  const received = [];
  const server = net.createServer((socket) => {
    const parts = [];
    socket.on('data', (d) => parts.push(d));
    socket.on('close', () => received.push(Buffer.concat(parts)));
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    received: () => received,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A printer switched off behind a switch: a loopback listener with backlog 0 that never accepts,
// its one queue slot taken by a connection of its own, so that every further connection attempt
// goes unanswered until the caller gives up. Answers { port, stop() }.
export async function startSilentPrinter() {
  const script = `import socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(0)
filler = socket.create_connection(listener.getsockname())
print(listener.getsockname()[1], flush=True)
sys.stdin.read()`;
  const proc = spawn(PYTHON, ['-c', script], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(Number(out.trim()));
    });
    proc.once('close', (code) => reject(new Error(`the silent printer ended (${code}) before it listened`)));
  });
  return {
    port,
    stop: () => new Promise((resolve) => {
      proc.once('close', resolve);
      proc.stdin.end();
    }),
  };
}

export const html = (title, body = '', head = '') => ({
  headers: { 'Content-Type': 'text/html; charset=utf-8' },
  body: `<!doctype html><html><head><meta charset=utf-8><title>${title}</title>${head}</head><body><p>${title}</p>${body}</body></html>`,
});

// A DNS server that takes every query and answers none, on port 53 of a loopback address of this
// run's own, and the resolver configuration that names it alone, with the resolver's own time-out at
// `timeout` seconds: a name looked up through it waits that long. Answers { address, files (the
// configuration files to put in place of the machine's), stop() }.
export async function startSilentResolver(dir, { timeout = 30 } = {}) {
  const address = `127.77.${(process.pid >> 7) & 255}.${(process.pid & 127) + 1}`;
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(53, address, resolve);
  });
  const files = { '/etc/resolv.conf': path.join(dir, 'resolv.conf'), '/etc/nsswitch.conf': path.join(dir, 'nsswitch.conf') };
  writeFileSync(files['/etc/resolv.conf'], `nameserver ${address}\noptions timeout:${timeout} attempts:1\n`);
  writeFileSync(files['/etc/nsswitch.conf'], 'hosts: files dns\n');
  return { address, files, stop: () => new Promise((resolve) => socket.close(resolve)) };
}

// Starts the session. `monitors`: a layout for Xorg's dummy driver (several monitors), or none for
// Xvfb; `routes`: the tenant site's routes (GET / is the cashier page unless given); `env`: more
// environment for the shell; `silentResolver`: the shell looks names up through a resolver that
// never answers (startSilentResolver).
export async function startSweep({ monitors, routes = [], env = {}, trayHost = false, silentResolver = false } = {}) {
  const s = new Sweep();
  try {
    await s.start({ monitors, routes, env, trayHost, silentResolver });
  } catch (e) {
    await s.stop();
    throw e;
  }
  return s;
}

class Sweep {
  async start({ monitors, routes, env, trayHost, silentResolver }) {
    this.site = await startHttpsFixture([...routes, { method: 'GET', path: '/', ...html('Caja') }], { port: 443 });
    if (monitors) {
      const home = mkdtempSync(path.join(os.tmpdir(), 'kurlo-e2e-'));
      const display = execFileSync(XORG_DUMMY, ['start', 'auto', monitors], { encoding: 'utf8' }).trim();
      this.x = {
        display,
        home,
        env: { ...sessionEnv(display, home), GDK_BACKEND: 'x11' },
        stop() {
          try {
            execFileSync(XORG_DUMMY, ['stop', display]);
          } finally {
            rmSync(home, { recursive: true, force: true });
          }
        },
      };
      execFileSync('xdotool', ['mousemove', '100', '100'], { env: this.x.env });
    } else {
      this.x = await startX();
    }
    const { home } = this.x;
    this.home = home;
    this.files = testFiles(home);
    mkdirSync(this.files);
    // No print server, no session bus: nothing outside the test is reached.
    Object.assign(this.x.env, {
      CUPS_SERVER: path.join(home, 'no-cups.sock'),
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/kurlo-test-bus',
      ...env,
    });
    if (trayHost) {
      this.tray = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32'],
        { env: this.x.env, stdio: 'ignore' });
      await windowManagerReady(this.x.env);
      // Icons are taken in once the tray host owns the tray's selection.
      execFileSync(PYTHON, [X_SELECTION, '_NET_SYSTEM_TRAY_S0', '30'], { env: this.x.env });
    }

    this.scratch = mkdtempSync(path.join(os.tmpdir(), 'kurlo-sweep-'));
    this.private = privateFolders(this.scratch);
    if (silentResolver) this.resolver = await startSilentResolver(this.scratch);
    this.figures = [];
    await this.startShell();
  }

  // Starts the shell on the tenant page with its footprint watched. Also after a row that ended it,
  // so that the next row is measured on its own.
  async startShell() {
    const { home } = this;
    this.starts = (this.starts ?? 0) + 1;
    const { sandbox, roots, skip } = sandboxFor({
      private: { ...this.private, ...this.resolver?.files },
      keep: [home, '/tmp/.X11-unix'],
      folders: checkoutFolders(),
      store: path.join(this.scratch, `checkout-${this.starts}`),
      need: shellFiles(),
    });
    this.driver = await Driver.start(this.x.env, { sandbox });
    await this.driver.newSession();
    await this.driver.request('POST', this.driver.s('/timeouts'), { script: 900000 });
    const binary = realpathSync(SHELL_BINARY);
    this.shellPid = await waitFor(() => descendants(this.driver.driverPid).find((pid) => {
      try {
        return realpathSync(`/proc/${pid}/exe`) === binary;
      } catch {
        return false;
      }
    }), { what: 'the shell process' });
    await this.go(TENANT);
    this.footprint = await Footprint.start({
      launcherPid: this.driver.launcherPid,
      driverPid: this.driver.driverPid,
      shellPid: this.shellPid,
      display: this.x.display,
      roots: [home, ...Object.values(this.private), ...roots],
      own: [...OWN(home), ...skip],
      recorderName: LINK_RECORDER_NAME,
    });
    this.baseline = await this.footprint.sample();
  }

  async stopShell() {
    this.footprint?.close();
    this.footprint = null;
    await this.driver?.quit();
    this.driver = null;
  }

  // Waits until the processes the shell started and its X clients are back to what they were at
  // the start of the session (what a flood started has ended); answers the last sample.
  async settled({ timeout = 30000, slack = 0 } = {}) {
    let last;
    try {
      await waitFor(async () => {
        last = await this.footprint.sample();
        return last.processes <= this.baseline.processes + slack && last.clients <= this.baseline.clients + slack;
      }, { timeout, interval: 250, what: 'the shell to give back what the row started' });
    } catch (e) {
      throw new Error(`${e.message}: ${last.processes} processes (${last.names.map((p) => p.program).join(' ')}),`
        + ` ${last.clients} X clients; at the start ${this.baseline.processes} and ${this.baseline.clients}`);
    }
    return last;
  }

  async stop() {
    await this.stopShell();
    this.tray?.kill();
    await this.resolver?.stop();
    await this.site?.stop();
    this.x?.stop();
    if (this.scratch) rmSync(this.scratch, { recursive: true, force: true });
  }

  async go(url) {
    const d = this.driver;
    await d.navigate(url);
    await waitFor(async () => (await d.url()) === url, { what: url });
    await waitFor(() => d.execute('return document.readyState === "complete"'), { what: `${url} loaded` });
  }

  // Runs an asynchronous script in the page (its last argument is the callback).
  async run(script, args = []) {
    return (await this.driver.request('POST', this.driver.s('/execute/async'), { script, args })).value;
  }

  // One call from the page, as Driver.invoke; a call left unanswered for two minutes fails.
  invoke(command, args) {
    return this.whileAlive(this.driver.invoke(command, args), { what: command });
  }

  alive() {
    try {
      return !readFileSync(`/proc/${this.shellPid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
    } catch {
      return false;
    }
  }

  links() {
    return openedLinks(this.home);
  }

  // `count` calls of `command` at once from the page; the arguments of call i are argsList[i %
  // length], with every "{i}" inside a text replaced by i. With `inFlight`, the page keeps at most
  // that many calls waiting, and makes the next as one is answered. Answers {answers: {text:
  // count}, ok: [first answers], ms, unanswered} ("ok" counts the answered values, error texts count
  // apart).
  async flood(command, argsList, count, { deadline = 300000, inFlight = count } = {}) {
    const r = await this.whileAlive(this.run(FLOOD, [command, argsList, count, deadline, inFlight]),
      { timeout: deadline + 60000, what: `${count} calls of ${command}` });
    assert.ok(r && !r.pageError, `the page could not run the flood: ${r?.pageError}`);
    return r;
  }

  // Answers what `promise` answers; fails as soon as the shell has ended, or when `timeout` ms
  // pass first (a deadline for liveness, far above any correct answer's time).
  async whileAlive(promise, { timeout = 120000, what = 'the call' } = {}) {
    let timer;
    const started = Date.now();
    const ended = new Promise((_, reject) => {
      timer = setInterval(() => {
        if (!this.alive()) reject(new Error(`the shell ended; its last words:\n${this.driver.stderr().slice(-2000)}`));
        else if (Date.now() - started > timeout) {
          reject(new Error(`${what}: no answer within ${timeout / 1000} s; the shell's last words:\n${this.driver.stderr().slice(-2000)}`));
        }
      }, 500);
    });
    try {
      return await Promise.race([promise, ended]);
    } finally {
      clearInterval(timer);
    }
  }

  // `calls` ([command, args] each) at once from the page, while the page asks get_system_info every
  // `every` ms until the last of them has answered. Answers {answers: one {ok} or {err} per call,
  // order: the calls' indices in the order their answers came, ms, asked: get_system_info calls,
  // slowest: the longest of them in ms, late: those not answered within 2 s}.
  async callsWhileAsking(calls, { every = 250 } = {}) {
    const r = await this.whileAlive(this.run(WHILE_ASKING, [calls, every]),
      { timeout: 600000, what: `${calls.length} calls beside get_system_info` });
    assert.ok(r && !r.pageError, `the page could not make the calls: ${r?.pageError}`);
    return r;
  }

  // get_system_info from the page, answered within `ms`.
  async systemInfoWithin(ms = 2000) {
    return this.run(`const done = arguments[arguments.length - 1];
      const t0 = performance.now();
      Promise.race([
        window.__KURLO_DESKTOP__.core.invoke('get_system_info').then((v) => ({ ok: v }), (e) => ({ err: String(e) })),
        new Promise((r) => setTimeout(() => r({ timeout: true }), arguments[0])),
      ]).then((r) => done({ ...r, ms: Math.round(performance.now() - t0) }));`, [ms]);
  }

  // One row of a sweep table: `body` runs with the footprint watched, `cleanup` (if any) after it;
  // then the checks that hold after every row. Answers what body answered.
  async row(t, name, body, { cleanup, ceilings = {} } = {}) {
    if (this.failed || !this.alive()) {
      // An earlier row failed (and may have left the shell holding what it started, or ended it):
      // this one is measured on a shell of its own.
      await this.stopShell();
      await this.startShell();
      this.failed = false;
    }
    if (process.env.KURLO_SWEEP_TRACE) console.error(`${new Date().toISOString()} row: ${name}`);
    await this.footprint.beginRow();
    const started = Date.now();
    let result;
    let error;
    try {
      result = await body();
    } catch (e) {
      error = e;
    }
    // The next row starts from a clean page even when this one failed.
    try {
      if (cleanup && this.alive()) await this.whileAlive(cleanup(result));
    } catch (e) {
      error ??= e;
    }
    const figures = await this.footprint.endRow();
    figures.seconds = (Date.now() - started) / 1000;
    figures.name = name;
    const failures = [];
    if (!this.alive()) failures.push('the shell is no longer running');
    else {
      const info = await this.systemInfoWithin(2000).catch((e) => ({ err: e.message }));
      figures.systemInfoMs = info.ms;
      if (!info.ok) failures.push(`get_system_info did not answer within 2 s: ${JSON.stringify(info)}`);
    }
    failures.push(...ceilingFailures(figures, ceilings));
    this.figures.push(figures);
    t.diagnostic(summary(figures));
    this.failed = Boolean(error) || failures.length > 0;
    if (error) throw error;
    assert.deepEqual(failures, [], `${name}: after the row`);
    return result;
  }

  // The figures of every row so far, a line each.
  table() {
    return this.figures.map(summary).join('\n');
  }
}

const mib = (n) => `${(n / 2 ** 20).toFixed(0)} MiB`;

// What a row's figures (Footprint.endRow) show past the whole-process ceilings (with a row's own
// `ceilings` in place of some), past the programs the shell may start, or outside its folders.
export function ceilingFailures(figures, ceilings = {}) {
  const failures = [];
  const limits = { ...CEILINGS, ...ceilings };
  if (figures.peakRss >= limits.rss) failures.push(`peak resident memory ${mib(figures.peakRss)} (ceiling ${mib(limits.rss)})`);
  for (const k of ['processes', 'clients', 'windows', 'threads', 'fds'])
    if (figures[k] > limits[k]) failures.push(`${k}: ${figures[k]} at the peak (ceiling ${limits[k]})`);
  const strangers = Object.keys(figures.programs).filter((p) => !PROGRAMS.includes(p));
  if (strangers.length)
    failures.push(`programs the shell may not start: ${strangers.map((p) => `${p} (${figures.examples[p]})`).join(', ')}`);
  if (figures.files.length) failures.push(`files outside the shell's own folders:\n  ${figures.files.join('\n  ')}`);
  return failures;
}

// One line per row with the figures, for the report.
export function summary(f) {
  const programs = Object.entries(f.programs).map(([p, n]) => `${n} ${p}`).join(', ');
  return `${f.name}: ${f.seconds.toFixed(1)} s, peak RSS ${mib(f.peakRss)}, started processes ${f.processes}`
    + ` (${programs}; ${mib(f.startedRss)} resident at most), threads ${f.threads}, fds ${f.fds}, X clients ${f.clients}`
    + ` (server ${f.serverClients}), X windows ${f.windows}, get_system_info ${f.systemInfoMs ?? '-'} ms`;
}

// Runs in the page: see Sweep.flood.
const FLOOD = `const [command, argsList, count, deadline, inFlight] = arguments;
  const done = arguments[arguments.length - 1];
  const api = window.__KURLO_DESKTOP__.core;
  const fill = (v, i) => typeof v === 'string' ? v.replaceAll('{i}', String(i))
    : Array.isArray(v) ? v.map((e) => fill(e, i))
    : v && typeof v === 'object' && !(v instanceof Uint8Array) ? Object.fromEntries(Object.entries(v).map(([k, e]) => [k, fill(e, i)]))
    : v;
  const t0 = performance.now();
  const answers = {};
  const ok = [];
  let answered = 0;
  let next = 0;
  const one = () => {
    const i = next++;
    return api.invoke(command, fill(argsList[i % argsList.length], i)).then((v) => {
      answered++;
      answers.ok = (answers.ok ?? 0) + 1;
      if (ok.length < 5) ok.push(v === undefined ? null : v);
    }, (e) => {
      answered++;
      const text = String(e);
      answers[text] = (answers[text] ?? 0) + 1;
    });
  };
  const lane = async () => {
    while (next < count) await one();
  };
  const calls = [];
  if (inFlight >= count) {
    for (let i = 0; i < count; i++) calls.push(one());
  } else {
    for (let i = 0; i < inFlight; i++) calls.push(lane());
  }
  const timer = new Promise((r) => setTimeout(r, deadline));
  Promise.race([Promise.all(calls), timer]).then(() =>
    done({ answers, ok, ms: Math.round(performance.now() - t0), unanswered: count - answered }),
    (e) => done({ pageError: String(e) }));`;

// Runs in the page: see Sweep.callsWhileAsking.
const WHILE_ASKING = `const [calls, every] = arguments;
  const done = arguments[arguments.length - 1];
  const api = window.__KURLO_DESKTOP__.core;
  const t0 = performance.now();
  const answers = new Array(calls.length);
  const order = [];
  const sent = calls.map(([command, args], i) => api.invoke(command, args)
    .then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ err: String(e) }))
    .then((r) => { answers[i] = r; order.push(i); }));
  let finished = false;
  const all = Promise.all(sent).then(() => { finished = true; });
  const probe = { asked: 0, slowest: 0, late: 0 };
  const ask = async () => {
    while (!finished) {
      const t = performance.now();
      const info = api.invoke('get_system_info').then(() => true, () => false);
      const inTime = await Promise.race([info, new Promise((r) => setTimeout(() => r(false), 2000))]);
      await info;
      probe.asked++;
      probe.slowest = Math.max(probe.slowest, Math.round(performance.now() - t));
      if (!inTime) probe.late++;
      await Promise.race([all, new Promise((r) => setTimeout(r, every))]);
    }
  };
  Promise.all([all, ask()]).then(() => done({ answers, order, ms: Math.round(performance.now() - t0), ...probe }),
    (e) => done({ pageError: String(e) }));`;
