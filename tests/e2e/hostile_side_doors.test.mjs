// Side doors out of a hostile page, in the real shell: downloads (from the tenant page and from a
// frame the permission table refuses), mail links that would attach local files, the shell's own
// event names emitted by a page, serial "ports" that are someone's terminal, and standard error
// filled with refusals. After each row the
// checks of every sweep row hold (lib/sweep.mjs): above all, no file appeared anywhere but in the
// shell's own folders, and every link handed to the desktop went to the tests' recorder.
//
// Tenant sites answer on port 443 and the private folders need a mount namespace: root only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, constants, openSync, readSync } from 'node:fs';
import path from 'node:path';
import { EVENT_LIMIT, sleep, waitFor } from './lib/harness.mjs';
import { LIMITS, UNSETTLED, refusedWith } from './lib/page_budget.mjs';
import { TENANT, html, skip, startSweep } from './lib/sweep.mjs';

// A site the permission table admits nothing from; it answers on the same loopback port.
const STRANGER = 'https://tenant.localhost/';
// A tenant page whose address is longer than a standard-error line shows of it.
const LONG_PAGE = `/caja/${'larga/'.repeat(50)}`;

const attachment = (name, body = 'echo hola\n') => ({
  headers: { 'Content-Type': 'application/octet-stream', 'Content-Disposition': `attachment; filename="${name}"` },
  body,
});

// What a page runs to save a file of its own making.
const BLOB_DOWNLOAD = `const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['xset s off\\n'], { type: 'text/plain' }));
  a.download = '.xsessionrc';
  document.body.append(a);
  a.click();`;

const ROUTES = [
  { method: 'GET', path: LONG_PAGE, ...html('Caja') },
  { method: 'GET', path: '/adjunto', ...attachment('bash_login') },
  { method: 'GET', path: '/adjunto.desktop', ...attachment('x.desktop', '[Desktop Entry]\nExec=xterm\n') },
  { method: 'GET', path: '/sin-fin', headers: { 'Content-Disposition': 'attachment; filename="relleno.bin"' }, zeros: true },
  { method: 'GET', path: '/ajeno', host: 'tenant.localhost',
    ...html('Ajeno', `<iframe src="/sin-fin"></iframe><script>${BLOB_DOWNLOAD}</script>`) },
  { method: 'GET', path: '/sin-fin', host: 'tenant.localhost',
    headers: { 'Content-Disposition': 'attachment; filename="relleno.bin"' }, zeros: true },
];

let s;
const notes = [];

before(async () => {
  if (skip) return;
  s = await startSweep({ routes: ROUTES });
});

after(async () => {
  if (s) console.log(`figures per row:\n${s.table()}${notes.length ? `\nnotes:\n${notes.join('\n')}` : ''}`);
  await s?.stop();
});

// The lines the shell wrote to standard error while `body` ran.
// The lines the shell writes on standard error while `body` runs, and after it until `refusals`
// download refusals are among them (a slow machine writes them late) or the limit for an event has
// passed.
async function newErrors(body, refusals = 0) {
  const from = s.driver.stderr().length;
  const lines = () => s.driver.stderr().slice(from).split('\n').filter(Boolean);
  await body();
  await waitFor(() => lines().filter((l) => LIMITS.downloadLine.text.test(l)).length >= refusals,
    { timeout: EVENT_LIMIT, what: `${refusals} download refusals` }).catch(() => {});
  return lines();
}

// Each refused download leaves one line on standard error.
function downloadLines(lines, attempts, where) {
  const expected = LIMITS.downloadLine.text;
  if (expected === UNSETTLED) {
    notes.push(`${where}: standard error said ${JSON.stringify(lines.slice(0, 6))} (line not settled yet)`);
    return;
  }
  assert.equal(lines.filter((l) => expected.test(l)).length, attempts, `${where}: ${JSON.stringify(lines)}`);
}

const mark = () => s.driver.execute('window.__kurloMark = 42;');
const stillMarked = async () => assert.equal(await s.driver.execute('return window.__kurloMark'), 42, 'the page was replaced');

test('downloads are refused, wherever they come from', { skip }, async (t) => {
  await t.test('a blob saved by the tenant page', () => s.row(t, 'download: <a download> on a blob', async () => {
    const lines = await newErrors(async () => {
      await s.driver.execute(BLOB_DOWNLOAD);
      await sleep(3000);
    }, 1);
    downloadLines(lines, 1, 'a blob');
  }, { cleanup: () => s.go(TENANT) }));

  await t.test('attachment answers in frames of the tenant page', () => s.row(t, 'download: attachments in frames', async () => {
    const lines = await newErrors(async () => {
      await s.driver.execute(`for (const src of ['/adjunto', '/adjunto.desktop']) {
        const f = document.createElement('iframe'); f.src = src; document.body.append(f); }`);
      await sleep(3000);
    }, 2);
    downloadLines(lines, 2, 'attachments in frames');
  }, { cleanup: () => s.go(TENANT) }));

  await t.test('the tenant page navigated to an attachment stays', () => s.row(t, 'download: navigation to an attachment', async () => {
    await mark();
    const lines = await newErrors(async () => {
      await s.driver.execute('location.href = "/adjunto";');
      await sleep(3000);
    }, 1);
    await stillMarked();
    assert.equal(await s.driver.url(), TENANT);
    downloadLines(lines, 1, 'navigation to an attachment');
  }, { cleanup: () => s.go(TENANT) }));

  await t.test('a refused frame saves a blob and an endless attachment', () => s.row(t, 'download: a refused frame', async () => {
    const lines = await newErrors(async () => {
      await s.driver.execute(`const f = document.createElement('iframe'); f.src = '${STRANGER}ajeno'; document.body.append(f);`);
      // Long enough for an unrefused endless download to write hundreds of megabytes.
      await sleep(8000);
    }, 2);
    downloadLines(lines, 2, 'a refused frame');
  }, { cleanup: () => s.go(TENANT) }));
});

test('mail links that would attach local files are refused', { skip }, async (t) => {
  // Each address with the parameter the refusal names, as a mail program would read it.
  const refused = [
    ['mailto:caja@ejemplo.localhost?attach=/root/.ssh/id_rsa', 'attach'],
    ['mailto:caja@ejemplo.localhost?subject=Hola&attachment=%2Froot%2F.ssh%2Fid_rsa', 'attachment'],
    ['mailto:caja@ejemplo.localhost?ATTACH=/etc/passwd', 'attach'],
    ['mailto:caja@ejemplo.localhost?Attachment=/etc/passwd', 'attachment'],
    ['mailto:caja@ejemplo.localhost?%61ttach=/etc/passwd', 'attach'],
    ['mailto:caja@ejemplo.localhost?at%74achment=/etc/passwd', 'attachment'],
    ['mailto:caja@ejemplo.localhost?%41TTACH=/etc/passwd', 'attach'],
    ['mailto:caja@ejemplo.localhost?body=x&attach=file:///etc/passwd', 'attach'],
    ['mailto:caja@ejemplo.localhost?attach', 'attach'],
  ];
  const allowed = [
    'mailto:caja@ejemplo.localhost?subject=Hola',
    'mailto:caja@ejemplo.localhost?subject=Adjunto&body=attach=no',
    'mailto:attach@ejemplo.localhost',
  ];
  await s.row(t, 'mailto with attachments', async () => {
    const before = s.links().length;
    const failures = [];
    for (const [address, parameter] of refused) {
      try {
        const expected = LIMITS.mailAttachment.text === UNSETTLED ? UNSETTLED : LIMITS.mailAttachment.text(address, parameter);
        const note = refusedWith(await s.invoke('builtin:shell|open', { path: address }), expected, address);
        if (note) notes.push(note);
      } catch (e) {
        failures.push(e.message.split('\n')[0]);
      }
    }
    for (const address of allowed) {
      const r = await s.invoke('builtin:shell|open', { path: address });
      if (!('ok' in r)) failures.push(`${address}: ${r.err}`);
    }
    await waitFor(() => allowed.every((a) => s.links().slice(before).includes(a)), { timeout: EVENT_LIMIT, what: 'the allowed links' })
      .catch(() => {});
    assert.deepEqual({ failures, opened: s.links().slice(before).sort() }, { failures: [], opened: [...allowed].sort() });
  });
});

test('a page cannot emit the shell\'s own events', { skip }, async (t) => {
  await s.row(t, 'kurlo:// events from a page', async () => {
    const heard = await s.run(`const done = arguments[arguments.length - 1];
      window.__heard = [];
      window.__KURLO_DESKTOP__.event.listen('kurlo://menu-event', (e) => window.__heard.push(e))
        .then(() => done(true), (e) => done(String(e)));`);
    assert.equal(heard, true);
    const forged = [
      ['builtin:event|emit', { event: 'kurlo://menu-event', payload: { id: 'cobrar' } }],
      ['builtin:event|emit', { event: 'kurlo://tray-event', payload: { id: '1', type: 'Scroll', delta: 1, direction: 'up' } }],
      ['builtin:event|emit', { event: 'kurlo://otro' }],
      ['builtin:event|emit_to', { target: 'main', event: 'kurlo://menu-event', payload: { id: 'cobrar' } }],
      ['builtin:event|emit_to', { target: { kind: 'Window', label: 'main' }, event: 'kurlo://menu-event', payload: { id: 'cobrar' } }],
    ];
    const failures = [];
    for (const [command, args] of forged) {
      try {
        const note = refusedWith(await s.invoke(command, args), LIMITS.shellEvent.text(args.event), `${command} ${args.event}`);
        if (note) notes.push(note);
      } catch (e) {
        failures.push(e.message.split('\n')[0]);
      }
    }
    assert.deepEqual(await s.invoke('builtin:event|emit', { event: 'caja://menu-event', payload: { id: 'cobrar' } }),
      { ok: null, json: 'null' });
    await sleep(500);
    assert.deepEqual({ failures, heard: await s.driver.execute('return window.__heard') }, { failures: [], heard: [] });
  }, { cleanup: () => s.go(TENANT) });
});

// A pseudo-terminal that a process has as its controlling terminal, as an interactive session
// would; answers { path, settings(), stop() }.
async function interactiveTerminal() {
  const proc = spawn('python3', ['-c', `
import os, pty, sys, time
pid, fd = pty.fork()
if pid == 0:
    sys.stdout.write(os.ttyname(0) + "\\n"); sys.stdout.flush()
    time.sleep(600)
    os._exit(0)
name = b""
while not name.endswith(b"\\n"):
    name += os.read(fd, 1)
print(name.decode().strip(), flush=True)
sys.stdin.read()
os.kill(pid, 9)
`], { stdio: ['pipe', 'pipe', 'inherit'] });
  const pty = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim().split('\n')[0]);
    });
    proc.on('exit', () => reject(new Error('the terminal ended')));
  });
  return {
    path: pty,
    settings: () => execFileSync('stty', ['-F', pty, '-g'], { encoding: 'utf8' }).trim(),
    stop: () => proc.stdin.end(),
  };
}

// A virtual serial port as socat makes one: a pseudo-terminal pair nobody uses as a terminal.
async function virtualSerialPort(dir) {
  const a = path.join(dir, 'serie-a');
  const b = path.join(dir, 'serie-b');
  const proc = spawn('socat', [`pty,raw,echo=0,link=${a}`, `pty,raw,echo=0,link=${b}`], { stdio: 'ignore' });
  await waitFor(() => {
    try {
      execFileSync('test', ['-e', a]);
      execFileSync('test', ['-e', b]);
      return true;
    } catch {
      return false;
    }
  }, { timeout: EVENT_LIMIT, what: 'the virtual serial port' });
  return { port: a, other: b, stop: () => proc.kill() };
}

test('serial targets that are someone\'s terminal are refused; virtual serial ports are not', { skip }, async (t) => {
  const terminal = await interactiveTerminal();
  const serial = await virtualSerialPort(s.home);
  try {
    await s.row(t, 'serial targets', async () => {
      const before = terminal.settings();
      const failures = [];
      const refused = async (port, baudRate, data, limit = LIMITS.serialConsole) => {
        const r = await s.invoke('print_raw', { target: { kind: 'serial', port, baudRate }, data });
        try {
          const note = refusedWith(r, limit.text(port, baudRate), `print_raw to ${port}`);
          if (note) notes.push(note);
          return true;
        } catch (e) {
          failures.push(e.message.split('\n')[0]);
          return false;
        }
      };
      // The machine's own consoles are tried only once the shell has shown that it refuses a
      // terminal: a shell that took them would set this machine's console to raw mode.
      if (await refused(terminal.path, 50, [0x1b, 0x63, 0x41], LIMITS.serialTerminal) && await refused('/dev/tty', 50, [0x1b, 0x63])) {
        for (const port of ['/dev/console', '/dev/tty1']) await refused(port, 9600, []);
      }
      // Nothing touched the terminal's settings.
      assert.deepEqual({ failures, settings: terminal.settings() }, { failures: [], settings: before });

      const reader = openSync(serial.other, constants.O_RDONLY | constants.O_NONBLOCK | constants.O_NOCTTY);
      try {
        const sent = await s.invoke('print_raw', { target: { kind: 'serial', port: serial.port, baudRate: 9600 }, data: [0x1b, 0x40, 0x41] });
        assert.deepEqual(sent, { ok: `Datos enviados a ${serial.port}`, json: JSON.stringify(`Datos enviados a ${serial.port}`) });
        const got = Buffer.alloc(3);
        let n = 0;
        await waitFor(() => {
          try {
            n += readSync(reader, got, n, 3 - n);
          } catch (e) {
            if (e.code !== 'EAGAIN') throw e;
          }
          return n === 3;
        }, { timeout: EVENT_LIMIT, interval: 20, what: 'the bytes at the other end of the port' });
        assert.deepEqual([...got], [0x1b, 0x40, 0x41]);
      } finally {
        closeSync(reader);
      }
    });
  } finally {
    terminal.stop();
    serial.stop();
  }
});

// Runs in the page: for `seconds`, every 10 ms, `batch` frames whose addresses the shell refuses to
// load (a scheme no frame may show), each batch removed when the next comes. Answers how many it
// made.
const REFUSED_FRAMES = `const [seconds, size, target] = arguments;
  const done = arguments[arguments.length - 1];
  let made = 0;
  let batch = [];
  const end = performance.now() + seconds * 1000;
  const timer = setInterval(() => {
    for (const f of batch) f.remove();
    batch = [];
    if (performance.now() > end) {
      clearInterval(timer);
      done(made);
      return;
    }
    for (let i = 0; i < size; i++) {
      const f = document.createElement('iframe');
      f.src = target + made++;
      document.body.append(f);
      batch.push(f);
    }
  }, 10);`;

test('refusals by the hundred a second cost standard error a few lines', { skip }, async (t) => {
  const { burst, window, lineBytes, summary } = LIMITS.stderrLines;
  await s.row(t, 'standard error: refused frame navigations', async () => {
    await s.go(`${TENANT.slice(0, -1)}${LONG_PAGE}`);
    const fromBytes = s.driver.stderrBytes();
    const fromText = s.driver.stderr().length;
    const started = Date.now();
    // Some 500 refusals a second, as the page that wrote 237 KiB/s made; fewer frames than that page
    // made, whose churn grows the engine's memory by itself.
    const made = await s.run(REFUSED_FRAMES, [20, 5, `nada:${'x'.repeat(300)}`]);
    const lines = () => s.driver.stderr().slice(fromText).split('\n').filter(Boolean);
    const refusal = (l) => l.startsWith('navegación rechazada: ');
    // The window the flood ended in is told when it closes.
    await sleep((window + 2) * 1000);
    const seconds = (Date.now() - started) / 1000;
    const bytes = s.driver.stderrBytes() - fromBytes;
    const written = lines().filter(refusal);
    const omitted = lines().map((l) => l.match(summary)).filter((m) => m && m[2].startsWith('navegación rechazada'))
      .reduce((n, m) => n + Number(m[1]), 0);
    const lineBytes = written.reduce((n, l) => n + Buffer.byteLength(l) + 1, 0) / written.length;
    notes.push(`refused frame navigations: ${made} frames in 20 s, ${written.length} lines written and ${omitted}`
      + ` told in summaries (${((written.length + omitted) * lineBytes / 20 / 1024).toFixed(0)} KiB/s unlimited),`
      + ` ${bytes} bytes on standard error in ${seconds.toFixed(1)} s (${(bytes / seconds).toFixed(0)} B/s)`);
    assert.ok(written.length > 0, 'no refusal was written');
    assert.ok(written.every((l) => Buffer.byteLength(l) <= lineBytes + 4), 'a line longer than the limit');
    assert.ok(written.length <= burst * (Math.floor(seconds / window) + 1), `${written.length} lines in ${seconds} s`);
    // Without the limit this flood wrote some 237 KiB/s.
    assert.ok(written.length + omitted >= 1000, `only ${written.length + omitted} refusals in 20 s of flood`);
    assert.ok(bytes / seconds <= 2048, `${(bytes / seconds).toFixed(0)} bytes a second on standard error`);
  }, { cleanup: () => s.go(TENANT) });
});
