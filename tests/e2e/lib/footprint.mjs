// The shell's footprint on the machine, measured from outside as an administrator would: its peak
// resident memory, its threads and open files, the processes it started (wherever they were
// re-parented), its X clients and their windows, and the files that appeared in the folders a
// program can write to.
import { lstatSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { descendants, sleep } from './harness.mjs';
import { X11 } from './x11.mjs';

const KIB = 1024;

// A number field of /proc/<pid>/status; 0 once the process is gone.
function statusField(pid, field) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  } catch {
    return [];
  }
}

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const parent = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
    return `${parent} ${readFileSync(`/proc/${parent}/comm`, 'utf8').trim()}`;
  } catch {
    return '?';
  }
}

function isZombie(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z';
  } catch {
    return true;
  }
}

// `path` → "<type> <size>" for every entry below `root`, leaving out the folders in `skip`.
export function fileTree(root, skip = []) {
  const out = new Map();
  const walk = (dir) => {
    let names;
    try {
      names = readdirSync(dir);
    } catch {
      return;
    }
    for (const name of names) {
      const full = path.join(dir, name);
      if (skip.some((s) => full === s || full.startsWith(`${s}/`))) continue;
      let st;
      try {
        st = lstatSync(full);
      } catch {
        continue;
      }
      const type = st.isDirectory() ? 'dir' : st.isFile() ? 'file' : st.isSymbolicLink() ? 'link' : 'other';
      out.set(full, `${type} ${type === 'file' ? st.size : ''}`.trim());
      if (type === 'dir') walk(full);
    }
  };
  walk(root);
  return out;
}

// What is new or of another size or type in `after` than in `before`.
export function treeChanges(before, after) {
  const changes = [];
  for (const [p, what] of after) {
    const was = before.get(p);
    if (was === undefined) changes.push(`new ${what}: ${p}`);
    else if (was !== what && !what.startsWith('dir')) changes.push(`changed ${was} → ${what}: ${p}`);
  }
  return changes;
}

// Watches one shell. `launcherPid` is the process under which the driver, the shell and everything
// they start stay (lib/sandbox.py makes it a subreaper, so handlers started through an intermediate
// child are found there too); `display` is the X server; `roots` the folders whose files are
// compared, with `own` the shell's own folders inside them, where it keeps its engine data.
export class Footprint {
  static async start({ launcherPid, driverPid, shellPid, display, roots, own, recorderName }) {
    const x = await X11.connect(display);
    return new Footprint({ launcherPid, driverPid, shellPid, x, roots, own, recorderName });
  }

  constructor({ launcherPid, driverPid, shellPid, x, roots, own, recorderName }) {
    Object.assign(this, { launcherPid, driverPid, shellPid, x, roots, own, recorderName });
    this.sampling = null;
  }

  // The processes the shell started, still running (not the driver or the shell itself), each as
  // {pid, program}: the name of its executable, or the recorder's name for the link recorder in
  // any of its steps (the script, then the waiting it becomes).
  started() {
    const out = [];
    for (const pid of descendants(this.launcherPid)) {
      if (pid === this.driverPid || pid === this.shellPid || isZombie(pid)) continue;
      let program;
      try {
        program = path.basename(readlinkSync(`/proc/${pid}/exe`));
      } catch {
        continue; // ended meanwhile
      }
      const argv = cmdline(pid);
      // A process that is ending has given its memory back and shows no command line: it is gone.
      if (argv.length === 0) continue;
      if (argv.some((a) => path.basename(a) === this.recorderName)) program = this.recorderName;
      out.push({ pid, program, argv });
    }
    return out;
  }

  // The X server's clients that belong to the shell or a process it started, with their windows.
  async xClients() {
    const mine = new Set([this.shellPid, ...this.started().map((p) => p.pid)]);
    const all = await this.x.clients();
    const ours = all.filter((c) => mine.has(c.pid));
    let windows = 0;
    for (const c of ours) windows += await this.x.windowsOf(c.base);
    return { clients: ours.length, windows, serverClients: all.length };
  }

  async sample() {
    const started = this.started();
    const x = await this.xClients();
    let fds = 0;
    try {
      fds = readdirSync(`/proc/${this.shellPid}/fd`).length;
    } catch {}
    let startedRss = 0;
    for (const p of started) startedRss += statusField(p.pid, 'VmRSS') * KIB;
    return {
      processes: started.length,
      names: started,
      threads: statusField(this.shellPid, 'Threads'),
      fds,
      rss: statusField(this.shellPid, 'VmRSS') * KIB,
      startedRss,
      ...x,
    };
  }

  // The shell's peak resident memory since the last reset (the kernel's high-water mark).
  peakRss() {
    return statusField(this.shellPid, 'VmHWM') * KIB;
  }

  resetPeakRss() {
    try {
      writeFileSync(`/proc/${this.shellPid}/clear_refs`, '5');
    } catch {}
  }

  snapshot() {
    const trees = new Map();
    for (const root of this.roots) for (const [p, what] of fileTree(root, this.own)) trees.set(p, what);
    return trees;
  }

  // Starts a row: the memory peak is reset, the files are listed, and the processes, threads, open
  // files and X clients are sampled until endRow(), keeping the highest of each.
  async beginRow() {
    this.resetPeakRss();
    this.before = this.snapshot();
    const peaks = { processes: 0, threads: 0, fds: 0, clients: 0, windows: 0, serverClients: 0, startedRss: 0,
      programs: {}, examples: {} };
    this.peaks = peaks;
    this.errors = [];
    let stop = false;
    const loop = (async () => {
      while (!stop) {
        const t0 = Date.now();
        try {
          const s = await this.sample();
          for (const k of ['processes', 'threads', 'fds', 'clients', 'windows', 'serverClients', 'startedRss'])
            peaks[k] = Math.max(peaks[k], s[k]);
          const counts = {};
          for (const p of s.names) {
            counts[p.program] = (counts[p.program] ?? 0) + 1;
            peaks.examples[p.program] ??= `${p.argv.join(' ').slice(0, 200)} (parent ${parentOf(p.pid)})`;
          }
          for (const [name, n] of Object.entries(counts)) peaks.programs[name] = Math.max(peaks.programs[name] ?? 0, n);
        } catch (e) {
          if (!/ENOENT|ESRCH/.test(e.message)) this.errors.push(e.message);
        }
        // At most a third of one core for the watching, however many processes there are.
        await sleep(Math.max(100, 2 * (Date.now() - t0)));
      }
    })();
    this.sampling = async () => {
      stop = true;
      await loop;
    };
  }

  // Ends a row: answers the peaks seen, the shell's peak resident memory and the file changes.
  async endRow() {
    await this.sampling?.();
    this.sampling = null;
    const now = await this.sample();
    for (const k of ['processes', 'threads', 'fds', 'clients', 'windows', 'serverClients'])
      this.peaks[k] = Math.max(this.peaks[k], now[k]);
    return {
      ...this.peaks,
      peakRss: this.peakRss(),
      now,
      files: treeChanges(this.before, this.snapshot()),
      sampleErrors: this.errors,
    };
  }

  close() {
    this.x.close();
  }
}
