// Processor time per page call, shell and web process together, of several builds of the shell in
// one run: each build's shell serves the same tenant page, whose script calls get_system_info one
// call after another, and the processor time its shell and web processes spent over those calls
// (from /proc, all their threads) is divided by their number. All the
// shells run side by side (an idle one costs nothing) and take turns, round by round in alternating
// order (A B C, C B A, ...), so that what else the machine does weighs on each alike; the figures are
// the medians over the rounds, and for each build the median of its per-round ratios to the first.
// Needs root (the tenant site answers on port 443); run inside /work/isolated or a network namespace
// of its own:
//   node bench/bridge_cost.mjs <name>=<build dir> <name>=<build dir> ...
// e.g. reference=/work/wt-bridge-ref/build current=$PWD/build. ROUNDS (default 80) and CALLS (default
// 1000) in the environment change the rounds and the calls per measure. Processor time per call grows
// with what else the machine runs (caches, preemption): on a busy machine take many short measures
// (ROUNDS=300 CALLS=200), so that the two measures of a round see the same load, and several runs.
import { readdirSync, readFileSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { Driver, descendants, procName, startHttpsFixture, startX, waitFor } from '../tests/e2e/lib/harness.mjs';

const TENANT = 'https://t1.pos.tendalo.localhost/';
const ROUNDS = Number(process.env.ROUNDS ?? 80);
const CALLS = Number(process.env.CALLS ?? 1000);
// Calls before each measure, so that both builds are measured warm.
const WARM_UP = 2000;

const builds = process.argv.slice(2).map((arg) => {
  const at = arg.indexOf('=');
  if (at <= 0) throw new Error(`expected <name>=<build dir>, got ${arg}`);
  return { name: arg.slice(0, at), binary: path.join(arg.slice(at + 1), 'kurlo-pos-terminal') };
});
if (builds.length < 2) throw new Error('give at least two builds: <name>=<build dir> <name>=<build dir>');

// Processor time of a process so far, in µs: the sum over its threads of the kernel's count in
// nanoseconds (/proc/<pid>/task/<tid>/schedstat), so that a short measure is still exact. A thread
// that ends during a measure takes its time with it; the shells and their web processes keep theirs
// while they serve calls.
function cpuMicros(pid) {
  let ns = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // Ended meanwhile.
    }
  }
  return ns / 1000;
}

const LOOP = `const [n] = arguments;
  const done = arguments[arguments.length - 1];
  const api = window.__KURLO_DESKTOP__.core;
  (async () => {
    for (let i = 0; i < n; i++) await api.invoke('get_system_info');
  })().then(() => done(null), (e) => done(String(e)));`;

// Starts `build`'s shell on the tenant page, warm; answers a measure function and a stop function.
async function start(x, build) {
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
    const measure = async () => {
      const before = { shell: cpuMicros(shell), web: web.map(cpuMicros) };
      await run(CALLS);
      const shellUs = (cpuMicros(shell) - before.shell) / CALLS;
      const webUs = web.reduce((sum, pid, i) => sum + cpuMicros(pid) - before.web[i], 0) / CALLS;
      return { shell: shellUs, web: webUs, total: shellUs + webUs };
    };
    return { measure, stop: () => driver.quit() };
  } catch (e) {
    await driver.quit();
    throw e;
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
const shells = [];
try {
  for (const build of builds) shells.push({ build, ...(await start(x, build)) });
  for (let round = 0; round < ROUNDS; round += 1) {
    const order = round % 2 ? [...shells].reverse() : shells;
    for (const { build, measure } of order) {
      const r = await measure();
      results[build.name].push(r);
      console.log(`round ${round + 1} ${build.name}: ${r.total.toFixed(1)} µs per call (shell ${r.shell.toFixed(1)}, web process ${r.web.toFixed(1)})`);
    }
  }
} finally {
  for (const { stop } of shells) await stop();
  x.stop();
  await site.stop();
}

const first = builds[0].name;
const med = (name, part) => median(results[name].map((r) => r[part]));
const ratio = (name, part) => median(results[name].map((r, i) => r[part] / results[first][i][part]));
console.log(`\n${CALLS} calls of get_system_info per measure, ${ROUNDS} rounds; medians, and the median of each round's`
  + ` ratio to ${first}:`);
console.log('build\ttotal µs\tshell µs\tweb µs\ttotal ratio\tshell ratio\tweb ratio');
for (const { name } of builds) {
  console.log(`${name}\t${med(name, 'total').toFixed(1)}\t${med(name, 'shell').toFixed(1)}\t${med(name, 'web').toFixed(1)}`
    + `\t${ratio(name, 'total').toFixed(3)}\t${ratio(name, 'shell').toFixed(3)}\t${ratio(name, 'web').toFixed(3)}`);
}
