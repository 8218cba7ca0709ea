// Measures image|from_bytes in the real shell from a tenant page: for each image file, the time of
// the call as the page sees it (the decoding helper's time; the main loop answers other calls
// meanwhile) and the shell's peak resident memory during the call (VmHWM, reset before each call). Needs root (the tenant site answers on port 443); run inside /work/isolated or a
// network namespace of its own:
//   KURLO_BUILD_DIR=$PWD/build-test node bench/image_decoding.mjs [files...]
// Without files it measures the image fixtures of the build (tests/fixtures/images).
import { readFileSync, writeFileSync, realpathSync, readdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { BUILD_DIR, Driver, SHELL_BINARY, startHttpsFixture, startX, waitFor } from '../tests/e2e/lib/harness.mjs';

const TENANT = 'https://t1.pos.tendalo.localhost/';
const RUNS = Number(process.env.RUNS ?? 3);

function files() {
  if (process.argv.length > 2) return process.argv.slice(2);
  const dir = path.join(BUILD_DIR, 'tests/fixtures/images');
  return readdirSync(dir).filter((f) => !f.endsWith('.json')).sort().map((f) => path.join(dir, f));
}

function status(pid, field) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB$`, 'm'));
  return Number(m[1]) / 1024;
}

const site = await startHttpsFixture([{ method: 'GET', path: '/', headers: { 'Content-Type': 'text/html' },
  body: '<!doctype html><title>Caja</title><p>Caja' }], { port: 443 });
const x = await startX();
x.env.CUPS_SERVER = path.join(x.home, 'no-cups.sock');
x.env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent/kurlo-test-bus';
const driver = await Driver.start(x.env);
try {
  await driver.newSession();
  await driver.request('POST', driver.s('/timeouts'), { script: 600000 });
  const binary = realpathSync(SHELL_BINARY);
  const pid = await waitFor(() => execFileSync('pgrep', ['-P', String(driver.proc.pid)], { encoding: 'utf8' })
    .split('\n').map(Number).find((p) => { try { return p && realpathSync(`/proc/${p}/exe`) === binary; } catch { return false; } }),
  { what: 'the shell' });
  await driver.navigate(TENANT);
  await waitFor(async () => (await driver.execute('return document.readyState === "complete"')), { what: 'page' });
  console.log('file\tbytes\tanswer\tcall ms (min..max)\tpeak MiB above before (max)\tRSS before MiB');
  for (const file of files()) {
    const data = readFileSync(file).toString('base64');
    const times = [];
    const peaks = [];
    let answer;
    let before;
    for (let run = 0; run < RUNS; run += 1) {
      before = status(pid, 'VmRSS');
      writeFileSync(`/proc/${pid}/clear_refs`, '5');
      const r = await driver.request('POST', driver.s('/execute/async'), { script: `const [b64] = arguments;
        const done = arguments[arguments.length - 1];
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const api = window.__KURLO_DESKTOP__.core;
        const t0 = performance.now();
        api.invoke('builtin:image|from_bytes', bytes).then((v) => ({ ok: v }), (e) => ({ err: String(e) }))
          .then(async (a) => {
            const ms = performance.now() - t0;
            if (a.ok) await api.invoke('builtin:resources|close', { rid: a.ok.rid });
            done({ a, ms });
          });`, args: [data] });
      times.push(r.value.ms);
      peaks.push(status(pid, 'VmHWM') - before);
      answer = r.value.a.ok ? `${r.value.a.ok.width}x${r.value.a.ok.height}` : r.value.a.err;
      process.kill(pid, 0);
    }
    const span = (v) => `${Math.min(...v).toFixed(0)}..${Math.max(...v).toFixed(0)}`;
    console.log(`${path.basename(file)}\t${readFileSync(file).length}\t${answer}\t${span(times)}\t${Math.max(...peaks).toFixed(0)}\t${before.toFixed(0)}`);
  }
} finally {
  await driver.quit();
  await site.stop();
  x.stop();
}
