// Processor time per page call, shell and web process together, of several builds of the shell in
// one run: each build in turn serves the same tenant page, whose script calls get_system_info one
// call after another, and the processor time its shell and web processes spent over those calls
// (from /proc, all threads, every exited thread included) is divided by their number. The builds
// alternate round by round (A B, B A, ...), so that what else the machine does weighs on each alike;
// the figures are the medians over the rounds and each build's ratio to the first. Needs root (the
// tenant site answers on port 443); run inside /work/isolated or a network namespace of its own:
//   node bench/bridge_cost.mjs <name>=<build dir> <name>=<build dir> ...
// e.g. reference=/work/wt-bridge-ref/build current=$PWD/build. ROUNDS (default 6) and CALLS (default
// 20000) in the environment change the rounds and the calls per measure.
import { readFileSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { Driver, descendants, procName, startHttpsFixture, startX, waitFor } from '../tests/e2e/lib/harness.mjs';

const TENANT = 'https://t1.pos.tendalo.localhost/';
const ROUNDS = Number(process.env.ROUNDS ?? 6);
const CALLS = Number(process.env.CALLS ?? 20000);
// Calls before each measure, so that both builds are measured warm.
const WARM_UP = 2000;

const builds = process.argv.slice(2).map((arg) => {
  const at = arg.indexOf('=');
  if (at <= 0) throw new Error(`expected <name>=<build dir>, got ${arg}`);
  return { name: arg.slice(0, at), binary: path.join(arg.slice(at + 1), 'kurlo-pos-terminal') };
});
if (builds.length < 2) throw new Error('give at least two builds: <name>=<build dir> <name>=<build dir>');

const TICKS = 100;
// Processor time of a process so far, all its threads (those that ended included), in µs.
function cpuMicros(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(f[11]) + Number(f[12])) * 1e6) / TICKS;
}

const LOOP = `const [n] = arguments;
  const done = arguments[arguments.length - 1];
  const api = window.__KURLO_DESKTOP__.core;
  (async () => {
    for (let i = 0; i < n; i++) await api.invoke('get_system_info');
  })().then(() => done(null), (e) => done(String(e)));`;

async function measure(x, build) {
  const driver = await Driver.start(x.env);
  try {
    await driver.newSession([], build.binary);
    await driver.request('POST', driver.s('/timeouts'), { script: 900000 });
    const binary = realpathSync(build.binary);
    const shell = await waitFor(() => descendants(driver.driverPid).find((pid) => {
      try {
        return realpathSync(`/proc/${pid}/exe`) === binary;
      } catch {
        return false;
      }
    }), { what: `the shell of ${build.name}` });
    await driver.navigate(TENANT);
    await waitFor(async () => (await driver.execute('return document.readyState === "complete"')), { what: 'the page' });
    const run = async (n) => {
      const r = (await driver.request('POST', driver.s('/execute/async'), { script: LOOP, args: [n] })).value;
      if (r !== null) throw new Error(`${build.name}: ${r}`);
    };
    await run(WARM_UP);
    // Web processes of the shell (named WebKitWebProcess, cut to 15 characters): the one that serves
    // the page, and any other that idles meanwhile.
    const web = descendants(shell).filter((pid) => procName(pid)?.startsWith('WebKitWebProc'));
    const before = { shell: cpuMicros(shell), web: web.map(cpuMicros) };
    await run(CALLS);
    const shellUs = (cpuMicros(shell) - before.shell) / CALLS;
    const webUs = web.reduce((sum, pid, i) => sum + cpuMicros(pid) - before.web[i], 0) / CALLS;
    return { shell: shellUs, web: webUs, total: shellUs + webUs };
  } finally {
    await driver.quit();
  }
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const site = await startHttpsFixture([{ method: 'GET', path: '/', headers: { 'Content-Type': 'text/html' },
  body: '<!doctype html><title>Caja</title><p>Caja' }], { port: 443 });
const x = await startX();
x.env.CUPS_SERVER = path.join(x.home, 'no-cups.sock');
x.env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent/kurlo-test-bus';
const results = Object.fromEntries(builds.map((b) => [b.name, []]));
try {
  for (let round = 0; round < ROUNDS; round += 1) {
    const order = round % 2 ? [...builds].reverse() : builds;
    for (const build of order) {
      const r = await measure(x, build);
      results[build.name].push(r);
      console.log(`round ${round + 1} ${build.name}: ${r.total.toFixed(1)} µs per call (shell ${r.shell.toFixed(1)}, web process ${r.web.toFixed(1)})`);
    }
  }
} finally {
  x.stop();
  await site.stop();
}

const first = builds[0].name;
const med = (name, part) => median(results[name].map((r) => r[part]));
console.log(`\n${CALLS} calls of get_system_info per measure, ${ROUNDS} rounds; medians, and the ratio to ${first}:`);
console.log('build\ttotal µs\tshell µs\tweb µs\ttotal ratio\tweb ratio\tper-round total ratios');
for (const { name } of builds) {
  const rounds = results[name].map((r, i) => (r.total / results[first][i].total).toFixed(3)).join(' ');
  console.log(`${name}\t${med(name, 'total').toFixed(1)}\t${med(name, 'shell').toFixed(1)}\t${med(name, 'web').toFixed(1)}`
    + `\t${(med(name, 'total') / med(first, 'total')).toFixed(3)}\t${(med(name, 'web') / med(first, 'web')).toFixed(3)}\t${rounds}`);
}
