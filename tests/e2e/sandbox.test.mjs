// The hostile sweep's sandbox, set up as lib/sweep.mjs sets it up, for a clone in each folder that
// the sandbox makes private: the checkout stays reachable inside, what the program writes into the
// checkout or a shared folder shows where the footprint looks (and the checkout stays as it was),
// and a sandbox that hides the shell's files refuses to start, saying which.
//
// Needs root (private folders need a mount namespace).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, sandboxed } from './lib/harness.mjs';
import { fileTree } from './lib/footprint.mjs';
import { checkoutFolders, privateFolders, sandboxFor, shellFiles, skip } from './lib/sweep.mjs';

const WRITTEN = 'written-by-the-shell';

// A clone in `parent` with a build folder holding the shell's files. The shell is a script that
// writes a file beside itself, one in its working folder and one in each shared folder, then says
// that it ran.
function clone(parent) {
  const checkout = mkdtempSync(path.join(parent, 'kurlo-clone-'));
  const build = path.join(checkout, 'build-test');
  mkdirSync(path.join(build, 'webext'), { recursive: true });
  const [shell, , ...files] = shellFiles(build);
  for (const f of files) writeFileSync(f, '');
  writeFileSync(shell, `#!/bin/sh
set -e
echo x > "$(dirname "$0")/${WRITTEN}"
echo x > ./${WRITTEN}
for d in /tmp /var/tmp /dev/shm /root; do echo x > "$d/${WRITTEN}"; done
echo ran
`, { mode: 0o755 });
  return { checkout, build, shell };
}

// Runs `program` in the sandbox; answers {status, stdout, stderr}. The sandbox's standard input is
// its lifeline, open until the program ends.
function runSandboxed(sandbox, program, cwd) {
  const proc = spawn('unshare', sandboxed(sandbox, program), { cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => (stdout += d));
  proc.stderr.on('data', (d) => (stderr += d));
  return new Promise((resolve) => proc.on('close', (status) => resolve({ status, stdout, stderr })));
}

// A sweep's scratch folder with its private folders and a session home, as Sweep.start makes them.
function session(t) {
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'kurlo-sandbox-test-'));
  const home = mkdtempSync(path.join(os.tmpdir(), 'kurlo-e2e-'));
  t.after(() => {
    rmSync(scratch, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  });
  return { scratch, home, private: privateFolders(scratch) };
}

test('a clone in a folder the sandbox makes private stays reachable, and what is written shows', { skip }, async (t) => {
  for (const parent of ['/tmp', '/var/tmp', '/dev/shm', '/root']) {
    await t.test(parent, async (t) => {
      const s = session(t);
      const c = clone(parent);
      t.after(() => rmSync(c.checkout, { recursive: true, force: true }));
      const { sandbox, roots, skip: mountPoints } = sandboxFor({
        private: s.private,
        keep: [s.home],
        folders: checkoutFolders(c.checkout, c.build),
        store: path.join(s.scratch, 'checkout'),
        need: shellFiles(c.build),
      });

      const run = await runSandboxed(sandbox, [c.shell], c.checkout);
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stdout, 'ran\n');
      // The checkout is as it was; the files written there are where the footprint looks.
      assert.ok(!existsSync(path.join(c.build, WRITTEN)) && !existsSync(path.join(c.checkout, WRITTEN)));
      const seen = [...roots, ...Object.values(s.private)]
        .flatMap((root) => [...fileTree(root, mountPoints)].filter(([, what]) => what.startsWith('file')))
        .map(([p]) => path.relative(s.scratch, p))
        .sort();
      assert.deepEqual(seen, [
        `checkout/0/upper/build-test/${WRITTEN}`,
        `checkout/0/upper/${WRITTEN}`,
        `root-home/${WRITTEN}`,
        `shm/${WRITTEN}`,
        `tmp/${WRITTEN}`,
        `var-tmp/${WRITTEN}`,
      ]);
    });
  }
});

test('a sandbox that hides the shell refuses to start the driver and names what it cannot reach', { skip }, async (t) => {
  const s = session(t);
  const c = clone('/tmp');
  t.after(() => rmSync(c.checkout, { recursive: true, force: true }));
  const { sandbox } = sandboxFor({
    private: s.private, keep: [s.home], folders: [], store: path.join(s.scratch, 'checkout'), need: shellFiles(c.build),
  });
  await assert.rejects(Driver.start(process.env, { sandbox }),
    new RegExp(`sandbox: ${c.shell} cannot be reached inside the sandbox`));
});
