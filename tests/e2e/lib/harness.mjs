// Drives the real shell for end-to-end tests: a private X server with a window manager, the shell
// started directly or through WebKitGTK's WebDriver, and the X tools a person's eye would use.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { TouchScreen } from './touch.mjs';

export const BUILD_DIR = process.env.KURLO_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../../build-test');
export const SHELL_BINARY = path.join(BUILD_DIR, 'kurlo-pos-terminal');
export const ARTIFACTS = path.join(BUILD_DIR, 'e2e-artifacts');

// The system interpreter that scripts/setup installs; a version-manager shim in PATH can cost
// seconds per start on a busy machine.
export const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What a loaded machine may take for an event a test waits for (a page loaded or painted, a window
// mapped or closed, a program started or ended): such a limit only bounds a hang.
export const EVENT_LIMIT = 60000;

export async function waitFor(fn, { timeout = 20000, interval = 200, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// The environment of a program on `display`, with its home and user directories under `home`: what a
// page makes the shell save (a download, a tray icon) can never reach the real home folder. Links
// that the shell hands to the desktop go to a recorder there (see installLinkRecorder).
export function sessionEnv(display, home) {
  installLinkRecorder(home);
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: home,
    NO_AT_BRIDGE: '1',
  };
  delete env.WAYLAND_DISPLAY;
  return env;
}

export const LINK_RECORDER_NAME = 'kurlo-opened-link';

// The desktop's default handler for every address the shell may open (web, mail and phone links) is
// a recorder in `home`: it appends the address to `<home>/opened-links.log`, then stays for
// $KURLO_LINK_LINGER seconds (0 unless set) as a browser that is starting would, under the name
// `kurlo-opened-link`. No test ever starts a real browser or mail client.
export function installLinkRecorder(home) {
  const bin = path.join(home, 'bin');
  const apps = path.join(home, 'data', 'applications');
  mkdirSync(bin, { recursive: true });
  mkdirSync(apps, { recursive: true });
  mkdirSync(path.join(home, 'config'), { recursive: true });
  const recorder = path.join(bin, LINK_RECORDER_NAME);
  writeFileSync(recorder, `#!/bin/bash
printf '%s\\n' "$1" >> ${JSON.stringify(path.join(home, 'opened-links.log'))}
exec -a ${LINK_RECORDER_NAME} sleep "\${KURLO_LINK_LINGER:-0}"
`, { mode: 0o755 });
  const schemes = ['http', 'https', 'mailto', 'tel'].map((s) => `x-scheme-handler/${s}`);
  writeFileSync(path.join(apps, 'kurlo-link-recorder.desktop'), `[Desktop Entry]
Type=Application
Name=Link recorder
Exec=${recorder} %u
MimeType=${schemes.join(';')};
NoDisplay=true
`);
  writeFileSync(path.join(home, 'config', 'mimeapps.list'),
    `[Default Applications]\n${schemes.map((s) => `${s}=kurlo-link-recorder.desktop`).join('\n')}\n`);
}

// The addresses handed to the desktop so far, oldest first.
export function openedLinks(home) {
  try {
    return readFileSync(path.join(home, 'opened-links.log'), 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// Xvfb on a free display with openbox; answers { display, env, stop }.
export async function startX({ width = 1920, height = 1080 } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', () => reject(new Error('Xvfb ended')));
    setTimeout(() => reject(new Error('Xvfb did not start')), 15000);
  });
  const display = `:${number}`;
  const home = mkdtempSync(path.join(os.tmpdir(), 'kurlo-e2e-'));
  const env = sessionEnv(display, home);
  const wm = spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
  await windowManagerReady(env);
  return {
    display,
    env,
    home,
    stop() {
      wm.kill();
      xvfb.kill();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Xorg (scripts/xorg-dummy) on a free display with one monitor, openbox and a touch screen over the
// whole desktop; answers { display, env, home, touch (a TouchScreen), stop }. Needs root.
export async function startTouchX({ width = 1280, height = 800 } = {}) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'kurlo-e2e-'));
  const socket = path.join(home, 'touch.sock');
  const script = path.resolve(import.meta.dirname, '../../../scripts/xorg-dummy');
  let display;
  try {
    display = execFileSync(script, ['start', 'auto', `${width}x${height}+0+0`, socket], { encoding: 'utf8' }).trim();
  } catch (e) {
    rmSync(home, { recursive: true, force: true });
    throw e;
  }
  const env = sessionEnv(display, home);
  const stop = () => {
    try {
      execFileSync(script, ['stop', display]);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  };
  let touch;
  try {
    touch = await TouchScreen.connect(socket, { width, height });
  } catch (e) {
    stop();
    throw e;
  }
  return {
    display,
    env,
    home,
    touch,
    stop() {
      touch.close();
      stop();
    },
  };
}

// New windows are managed only once the window manager has taken the screen, which it announces
// on the root window.
export function windowManagerReady(env) {
  return waitFor(() => {
    try {
      return /window id/.test(execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env, encoding: 'utf8' }));
    } catch {
      return false;
    }
  }, { interval: 20, what: 'the window manager' });
}

export function xdo(env, ...args) {
  return execFileSync('xdotool', args, { env, encoding: 'utf8' }).trim();
}

// The one window on screen with this title; typing sent to it must not land in another one.
export function findWindow(env, title) {
  return waitFor(() => {
    try {
      const ids = xdo(env, 'search', '--onlyvisible', '--name', `^${title}$`).split('\n');
      return ids.length === 1 ? ids[0] : null;
    } catch {
      return null;
    }
  }, { what: `one window "${title}"` });
}

export function windowGeometry(env, id) {
  const out = xdo(env, 'getwindowgeometry', '--shell', id);
  const g = Object.fromEntries(out.split('\n').map((l) => l.split('=')));
  return { x: +g.X, y: +g.Y, width: +g.WIDTH, height: +g.HEIGHT };
}

export function xprop(env, id, ...props) {
  return execFileSync('xprop', ['-id', id, ...props], { env, encoding: 'utf8' });
}

export function screenshot(env, file) {
  execFileSync('mkdir', ['-p', ARTIFACTS]);
  const out = path.join(ARTIFACTS, file);
  execFileSync('import', ['-window', 'root', out], { env });
  return out;
}

// Starts the shell (the test build's, or `binary`) directly; answers { proc, exited (promise of
// {code, signal, stderr}) }.
// With `cpus` (a list for `taskset -c`), the shell and everything it starts run on those processors
// only; taskset becomes the shell, so the process is the shell's.
// With `closed` (some of descriptors 0, 1 and 2), the shell starts without them, as some launchers
// start programs: a system shell closes them and becomes the shell, so the process is the shell's.
export function startShell(env, extraEnv = {}, binary = SHELL_BINARY, { cpus, closed = [] } = {}) {
  let argv = cpus ? ['taskset', '-c', cpus, binary] : [binary];
  if (closed.length) argv = ['/bin/sh', '-c', `exec ${closed.map((fd) => `${fd}>&-`).join(' ')} "$@"`, 'sh', ...argv];
  const [program, ...args] = argv;
  const proc = spawn(program, args, { env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  proc.stdout.on('data', () => {});
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal, stderr })));
  return { proc, exited, stderr: () => stderr };
}

// The arguments of `unshare` that run `program` (argv) in the sandbox of lib/sandbox.py described by
// `sandbox` (see Driver.start).
export function sandboxed(sandbox, program) {
  const args = ['--mount', '--propagation', 'private', PYTHON, path.join(import.meta.dirname, 'sandbox.py')];
  for (const [dir, folder] of Object.entries(sandbox.private ?? {})) args.push('--private', `${dir}=${folder}`);
  for (const keep of sandbox.keep ?? []) args.push('--keep', keep);
  for (const [folder, store] of Object.entries(sandbox.overlay ?? {})) args.push('--overlay', `${folder}=${store}`);
  for (const need of sandbox.need ?? []) args.push('--need', need);
  return [...args, '--', ...program];
}

// A W3C WebDriver session on the shell through WebKitWebDriver.
export class Driver {
  // With `sandbox` ({private: {'/tmp': folder, ...}, keep: [paths], overlay: {path: store},
  // need: [paths]}), the driver and the shell it starts run with those private folders in place of
  // the machine's (lib/sandbox.py), and `launcherPid` is the process under which everything they
  // start stays. Needs root.
  static async start(env, { sandbox } = {}) {
    const port = await freePort();
    const driverArgs = [`--port=${port}`];
    let proc;
    if (sandbox) {
      proc = spawn('unshare', sandboxed(sandbox, ['WebKitWebDriver', ...driverArgs]), {
        env: { ...env, KURLO_AUTOMATION: '1' },
        stdio: ['pipe', 'ignore', 'pipe'],
      });
    } else {
      proc = spawn('WebKitWebDriver', driverArgs, { env: { ...env, KURLO_AUTOMATION: '1' }, stdio: ['ignore', 'ignore', 'pipe'] });
    }
    const d = new Driver(port, proc);
    // A driver (or sandbox) that ends at once says why on standard error: that is the failure.
    const ended = new Promise((_, reject) => proc.once('close', (code, signal) =>
      reject(new Error(`WebKitWebDriver ended (${code ?? signal}) before it answered:\n${d.stderr().trim()}`))));
    ended.catch(() => {});
    await Promise.race([
      waitFor(async () => (await d.request('GET', '/status')).value?.ready !== undefined, { what: 'WebKitWebDriver' }),
      ended,
    ]);
    d.launcherPid = proc.pid;
    d.driverPid = sandbox
      ? await waitFor(() => descendants(proc.pid).find((pid) => procName(pid) === 'WebKitWebDriver'), { what: 'the driver process' })
      : proc.pid;
    return d;
  }

  constructor(port, proc) {
    this.base = `http://127.0.0.1:${port}`;
    this.proc = proc;
    // The shell writes its diagnostics to the driver's standard error; read it all, or a full pipe
    // would stop the shell at its next line.
    this.errors = '';
    this.errorBytes = 0;
    proc.stderr.on('data', (d) => {
      this.errorBytes += d.length;
      if (this.errors.length < 16 << 20) this.errors += d;
    });
  }

  // What the driver and the shell wrote to standard error so far.
  stderr() {
    return this.errors;
  }

  // How many bytes they wrote there so far, also past what stderr() keeps.
  stderrBytes() {
    return this.errorBytes;
  }

  async request(method, url, body) {
    const res = await fetch(this.base + url, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) {
      const err = new Error(`${method} ${url}: ${json.value?.error}: ${json.value?.message}`);
      err.value = json.value;
      throw err;
    }
    return json;
  }

  async newSession(args = [], binary = SHELL_BINARY) {
    const r = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    this.session = r.value.sessionId;
    this.capabilities = r.value.capabilities;
    return r.value;
  }

  s(url) {
    return `/session/${this.session}${url}`;
  }

  async url() {
    return (await this.request('GET', this.s('/url'))).value;
  }

  async navigate(url) {
    await this.request('POST', this.s('/url'), { url });
  }

  async execute(script, args = []) {
    return (await this.request('POST', this.s('/execute/sync'), { script, args })).value;
  }

  // Calls a shell command from the page; answers {ok: value, json: the answer's JSON text as the
  // page received it (keys in their order)} or {err: text}.
  async invoke(command, args) {
    const script = `const done = arguments[arguments.length - 1];
      window.__KURLO_DESKTOP__.core.invoke(arguments[0], arguments[1])
        .then((v) => done({ json: JSON.stringify(v === undefined ? null : v) }), (e) => done({ err: e }));`;
    const r = (await this.request('POST', this.s('/execute/async'), { script, args: [command, args ?? {}] })).value;
    return 'json' in r ? { ok: JSON.parse(r.json), json: r.json } : r;
  }

  // Elements: WebDriver references ({'element-6066-...': id}) found by CSS selector.
  async find(css) {
    return (await this.request('POST', this.s('/element'), { using: 'css selector', value: css })).value;
  }

  async findAll(css) {
    return (await this.request('POST', this.s('/elements'), { using: 'css selector', value: css })).value;
  }

  async click(element) {
    const id = Object.values(element)[0];
    await this.request('POST', this.s(`/element/${id}/click`), {});
  }

  // Into the frame of an iframe element, or back to the top page with null.
  async frame(element) {
    await this.request('POST', this.s('/frame'), { id: element });
  }

  async screenshotPng() {
    return Buffer.from((await this.request('GET', this.s('/screenshot'))).value, 'base64');
  }

  // Deleting the session makes WebKitWebDriver end the shell it started, a moment after it has
  // answered; stopped before that, it leaves the shell running with its window still on screen,
  // where the next session's typing could land. The engine's processes outlive the shell for a
  // moment and may still write into its data folder: they are waited for too.
  async quit() {
    const shells = descendants(this.driverPid ?? this.proc.pid);
    if (this.session) {
      try {
        await this.request('DELETE', this.s(''));
      } catch {}
      this.session = null;
    }
    try {
      await waitFor(() => !shells.some(running), { interval: 20, timeout: EVENT_LIMIT, what: 'the shell to end' });
    } finally {
      for (const pid of shells.filter(running)) process.kill(pid, 'SIGKILL');
      this.proc.stdin?.end();
      this.proc.kill();
    }
  }
}

// The loopback HTTPS fixture (tests/support/https_fixture.py) with a route table, on `port` (0: a
// free one), trusted through the test CA. Answers { port, requests(), stop() }; requests() lists
// what it was asked so far, oldest first ({method, path, query, target, host, headers, body}).
// A fixed port still held by another test run is waited for, up to `portWait` ms.
export async function startHttpsFixture(routes, { port = 0, portWait = 180000 } = {}) {
  const end = Date.now() + portWait;
  for (;;) {
    try {
      return await startHttpsFixtureOnce(routes, port);
    } catch (e) {
      if (port === 0 || !e.message.includes('Address already in use') || Date.now() > end) throw e;
      await sleep(1000);
    }
  }
}

async function startHttpsFixtureOnce(routes, port) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kurlo-fixture-'));
  const table = path.join(dir, 'routes.json');
  const log = path.join(dir, 'requests.jsonl');
  writeFileSync(table, JSON.stringify({ routes }));
  writeFileSync(log, '');
  const script = path.resolve(import.meta.dirname, '../../support/https_fixture.py');
  // The server removes its folder when the lifeline closes, should the test process be killed.
  const proc = spawn(PYTHON,
    [script, '--routes', table, '--port', String(port), '--log', log, '--lifeline', '--folder', dir],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const listening = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(Number(out.split('\n')[0]));
    });
    exited.then((code) => reject(new Error(`https fixture ended (${code}): ${stderr}`)));
  }).catch((e) => {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  });
  return {
    port: listening,
    requests() {
      return readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    async stop() {
      proc.stdin.end();
      proc.kill();
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export function readJson(file) {
  return JSON.parse(readFileSync(file, 'utf8'));
}

// The fields of /proc/<pid>/stat after the command name: state, parent, ...
function procStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

function childProcesses(parent) {
  return readdirSync('/proc').filter((name) => /^\d+$/.test(name) && Number(procStat(name)?.[1]) === parent).map(Number);
}

// Every process below `root`, found by walking /proc by parent.
export function descendants(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const parent = Number(procStat(name)?.[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const out = [];
  const todo = [root];
  while (todo.length) {
    for (const child of children.get(todo.pop()) ?? []) {
      out.push(child);
      todo.push(child);
    }
  }
  return out;
}

// The command name of a process (its executable's name, cut to 15 characters), or null.
export function procName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return null;
  }
}

// Not yet ended: a process that has exited but not been reaped is a zombie.
function running(pid) {
  const stat = procStat(pid);
  return stat !== null && stat[0] !== 'Z';
}
