// Frame churn: a tenant page that adds 20 frames every 10 ms and removes them, for DURATION seconds,
// then rests for REST seconds. Measures the resident memory of the process that shows the page (the
// shell's, or the engine's alone in bench/reference/engine_view.cpp, the reference) once a second,
// and prints it every 10 s with the peak, and what is still held after the rest. Variants, the ways
// of tests/e2e/lib/frame_ways.mjs:
//   empty      empty iframes, on https://t1.pos.tendalo.localhost/
//   refused    iframes that ask for a mailto: address (a scheme the shell turns down), on a tenant
//              address of 300 characters
//   short      the same on a short address
//   shadow, closed, same-task, nested, no-address, object, embed, mixed
//              empty iframes in an open and a closed shadow root, put in and taken out within one
//              task, nested, without an address of their own, <object> and <embed> in shadow roots,
//              and all of these by turns
// The shell runs as deployed, without WebDriver: paired once through the pairing page's storage, it
// opens the tenant site at start, and the site sends it to the variant's address. Needs root (the
// tenant site answers on port 443); run inside /work/isolated or a network namespace of its own:
//   KURLO_BUILD_DIR=$PWD/build node bench/frames.mjs [variants...]
// DURATION, REST, RUNS, PROGRAMS (shell,engine), STDERR_RATE (bytes a second read from the
// programs' standard error; unset: all of it at once) and CPUS (the processors the programs run on,
// for `taskset -c`, e.g. 6,7 as a small terminal; unset: all) in the environment change the defaults.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BUILD_DIR, SHELL_BINARY, descendants, sleep, startHttpsFixture, startX, waitFor } from '../tests/e2e/lib/harness.mjs';
import { FRAME_MAKER } from '../tests/e2e/lib/frame_ways.mjs';
import { pairWithTenant } from '../tests/e2e/lib/terminal.mjs';

const DURATION = Number(process.env.DURATION ?? 60);
const REST = Number(process.env.REST ?? 30);
const RUNS = Number(process.env.RUNS ?? 1);
const PROGRAMS = (process.env.PROGRAMS ?? 'engine,shell').split(',');
const STDERR_RATE = Number(process.env.STDERR_RATE ?? 0);
const CPUS = process.env.CPUS;
const WAYS = {
  empty: 'vacios', refused: 'rechazos', short: 'rechazos', shadow: 'sombra', closed: 'sombra-cerrada',
  'same-task': 'misma-tarea', nested: 'anidados', 'no-address': 'sin-direccion', object: 'objetos', embed: 'embeds',
  mixed: 'mezcla',
};
const VARIANTS = process.argv.length > 2 ? process.argv.slice(2) : ['empty', 'refused', 'short'];
for (const variant of VARIANTS) if (!WAYS[variant]) throw new Error(`no variant ${variant}: ${Object.keys(WAYS).join(', ')}`);
const ENGINE_VIEW = path.join(BUILD_DIR, 'bench/engine-view');
const HOST = 't1.pos.tendalo.localhost';

function address(variant) {
  const base = `https://${HOST}/caja?modo=${WAYS[variant]}`;
  if (variant !== 'refused') return base;
  const padded = `${base}&relleno=`;
  return padded + 'x'.repeat(300 - padded.length);
}

const CHURN = `<!doctype html><meta charset=utf-8><title>Caja</title><body><script>
  const make = ${FRAME_MAKER}(new URLSearchParams(location.search).get('modo'));
  let made = [];
  let total = 0;
  const counting = setInterval(() => fetch('/cuenta?' + total, { cache: 'no-store' }), 1000);
  const churn = setInterval(() => {
    for (const f of made) f.remove();
    made = [];
    for (let i = 0; i < 20; i++) made.push(make(total++));
  }, 10);
  setTimeout(() => {
    clearInterval(churn);
    for (const f of made) f.remove();
    made = [];
    fetch('/cuenta?' + total, { cache: 'no-store' });
    clearInterval(counting);
  }, ${DURATION * 1000});
</script>`;

const status = (pid, field) => {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB$`, 'm'));
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
};

const program = (pid) => {
  try {
    return path.basename(readlinkSync(`/proc/${pid}/exe`));
  } catch {
    return null;
  }
};

const webProcesses = (pid) => descendants(pid).filter((p) => program(p) === 'WebKitWebProcess');

// Runs one program on the variant; answers its samples [{s, rss, web}] and its standard error's size.
async function measure(x, name, variant, site) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'kurlo-frames-'));
  const env = { ...x.env, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache') };
  let running;
  try {
    if (name === 'shell') {
      await pairWithTenant(env);
      running = run(env, SHELL_BINARY, []);
    } else {
      running = run(env, ENGINE_VIEW, [...(WAYS[variant] === 'rechazos' ? ['--refuse'] : []), address(variant), home]);
    }
    const { pid } = running.proc;
    const seen = site.requests().length;
    await waitFor(() => site.requests().slice(seen).some((r) => r.path === '/caja'), { timeout: 60000, what: `${name} on the page` });
    const samples = [];
    const t0 = Date.now();
    while (Date.now() - t0 < (DURATION + REST) * 1000) {
      await sleep(1000);
      const web = webProcesses(pid).reduce((sum, p) => sum + status(p, 'VmRSS'), 0);
      samples.push({ s: Math.round((Date.now() - t0) / 1000), rss: status(pid, 'VmRSS'), web });
    }
    const counts = site.requests().slice(seen).filter((r) => r.path === '/cuenta').map((r) => Number(r.query));
    return { samples, stderr: running.stderr().length, ends: running.stderr().ends, frames: Math.max(0, ...counts) };
  } finally {
    running?.proc.kill('SIGKILL');
    await sleep(500);
    rmSync(home, { recursive: true, force: true });
  }
}

// Starts a program; its standard error is read as fast as it comes, or at STDERR_RATE bytes a
// second, as a slow terminal or log collector would.
function run(env, binary, args) {
  const [program, argv] = CPUS ? ['taskset', ['-c', CPUS, binary, ...args]] : [binary, args];
  const proc = spawn(program, argv, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let bytes = 0;
  // Web processes the shell ended for their page's frames or for its memory.
  let ends = 0;
  const take = (d) => {
    bytes += d.length;
    ends += (String(d).match(/lo terminó el programa/g) ?? []).length;
  };
  proc.stdout.on('data', () => {});
  if (STDERR_RATE > 0) {
    proc.stderr.pause();
    const timer = setInterval(() => {
      const want = Math.max(1, Math.floor(STDERR_RATE / 10));
      const chunk = proc.stderr.read(Math.min(want, proc.stderr.readableLength)) ?? proc.stderr.read();
      if (chunk) take(chunk);
    }, 100);
    proc.on('exit', () => clearInterval(timer));
  } else {
    proc.stderr.on('data', take);
  }
  return { proc, stderr: () => ({ length: bytes, ends }) };
}

const x = await startX();
x.env.CUPS_SERVER = path.join(x.home, 'no-cups.sock');
x.env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent/kurlo-test-bus';
try {
  for (const variant of VARIANTS) {
    // The tenant site sends the shell on to the variant's address.
    const site = await startHttpsFixture([
      { method: 'GET', path: '/', headers: { 'Content-Type': 'text/html; charset=utf-8' },
        body: `<!doctype html><script>location.replace(${JSON.stringify(address(variant))})</script>` },
      { method: 'GET', path: '/caja', headers: { 'Content-Type': 'text/html; charset=utf-8' }, body: CHURN },
      { method: 'GET', path: '/cuenta', body: '' },
      { method: 'GET', path: '/hoja', headers: { 'Content-Type': 'text/html; charset=utf-8' }, body: '<!doctype html><meta charset=utf-8><p>hoja' },
    ], { port: 443 });
    try {
      for (let r = 0; r < RUNS; r += 1) {
        for (const name of PROGRAMS) {
          const { samples, stderr, ends, frames } = await measure(x, name, variant, site);
          const at = (sec) => samples.find((p) => p.s >= sec) ?? samples.at(-1);
          const peak = samples.reduce((m, p) => Math.max(m, p.rss), 0);
          const every = samples.filter((p) => p.s % 10 === 0).map((p) => `${p.s}s ${p.rss.toFixed(0)}`).join(', ');
          console.log(`${variant}\t${name}\trun ${r + 1}\tpeak ${peak.toFixed(0)} MiB\tat the end of the churn ${at(DURATION).rss.toFixed(0)} MiB`
            + `\tafter ${REST} s of rest ${samples.at(-1).rss.toFixed(0)} MiB\tweb processes at the end ${at(DURATION).web.toFixed(0)} MiB`
            + `\tstandard error ${(stderr / 1024).toFixed(0)} KiB\tweb processes the shell ended ${ends}\tframes ${frames}`
            + ` (${frames ? (((at(DURATION).rss - samples[0].rss) * 1024) / frames).toFixed(1) : '-'} KiB of growth each)\n\t${every}`);
        }
      }
    } finally {
      await site.stop();
    }
  }
} finally {
  x.stop();
}
