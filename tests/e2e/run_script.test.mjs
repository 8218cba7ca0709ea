// scripts/run-shell, the part of scripts/run that runs the built shell: on a machine without a
// display it starts a virtual X server, a window manager and the shell, and takes a screenshot of the
// window. A signal to the script's own PID, or Ctrl-C in its terminal (SIGINT to its process group),
// ends it with everything it started, at once and at any point, the shell's web processes included.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SHELL_BINARY, descendants, waitFor } from './lib/harness.mjs';

const RUN_SHELL = path.resolve(import.meta.dirname, '../../scripts/run-shell');

// A process as /proc shows it: its name and start time (which a new process under a reused id
// would not share), or null once it has ended.
function identity(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields[0] === 'Z') return null;
    return { pid, name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')), started: fields[19] };
  } catch {
    return null;
  }
}

const stillThere = (p) => identity(p.pid)?.started === p.started;

// [case, when the signal comes, how it is sent, the script's exit status]
const CASES = [
  ['SIGINT to its PID', 'running', (pid) => process.kill(pid, 'SIGINT'), 130],
  ['SIGTERM to its PID', 'running', (pid) => process.kill(pid, 'SIGTERM'), 143],
  ['Ctrl-C', 'running', (pid) => process.kill(-pid, 'SIGINT'), 130],
  ['SIGTERM to its PID while it waits for the screenshot', 'shell started', (pid) => process.kill(pid, 'SIGTERM'), 143],
];

for (const [name, when, send, status] of CASES) {
  test(`scripts/run-shell stops with all it started on ${name}`, async () => {
    const home = mkdtempSync(path.join(os.tmpdir(), 'kurlo-run-shell-'));
    const tmp = path.join(home, 'tmp');
    mkdirSync(tmp);
    const env = {
      ...process.env,
      HOME: home,
      TMPDIR: tmp,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_RUNTIME_DIR: home,
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/kurlo-test-bus',
      NO_AT_BRIDGE: '1',
    };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const shot = path.join(home, 'screenshot.png');
    // Leading a process group of its own, as a command typed in a terminal does.
    const script = spawn(RUN_SHELL, [SHELL_BINARY, shot], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    script.stdout.on('data', (d) => (output += d));
    script.stderr.on('data', (d) => (output += d));
    const ended = new Promise((resolve) => script.on('exit', (code, signal) => resolve({ code, signal })));
    let exit = null;
    ended.then((e) => (exit = e));
    try {
      const started = () => descendants(script.pid).map(identity).filter(Boolean);
      const shellSeen = () => started().some((p) => p.name === path.basename(SHELL_BINARY).slice(0, 15));
      if (when === 'running') {
        await waitFor(() => exit || /the shell runs on the virtual display/.test(output),
          { timeout: 180000, what: `the shell running with its screenshot taken; said:\n${output}` });
        assert.equal(exit, null, `the script ended by itself:\n${output}`);
        assert.ok(existsSync(shot), output);
        // The page was drawn: the shell's web process is running too.
        await waitFor(() => started().some((p) => p.name.startsWith('WebKitWebProces')), { what: 'a web process' });
      } else {
        await waitFor(() => exit || shellSeen(), { timeout: 60000, what: `the shell started; said:\n${output}` });
        assert.equal(exit, null, `the script ended by itself:\n${output}`);
      }
      const everything = started();
      const names = everything.map((p) => p.name);
      for (const program of ['Xvfb', 'openbox']) assert.ok(names.includes(program), names.join(' '));
      assert.ok(shellSeen(), names.join(' '));

      send(script.pid);
      const end = await Promise.race([ended, new Promise((r) => setTimeout(() => r(null), 60000))]);
      assert.ok(end, `the script did not end within 60 s of the signal:\n${output}`);
      assert.deepEqual(end, { code: status, signal: null }, output);
      const left = everything.filter(stillThere);
      assert.deepEqual(left.map((p) => `${p.pid} ${p.name}`), [], 'processes left running');
      assert.deepEqual(readdirSync(tmp), [], 'files left in its temporary folder');
    } finally {
      if (!exit) {
        for (const p of descendants(script.pid)) {
          try {
            process.kill(p, 'SIGKILL');
          } catch {}
        }
        script.kill('SIGKILL');
        await ended;
      }
      rmSync(home, { recursive: true, force: true });
    }
  });
}
