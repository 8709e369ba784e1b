// The page's time against the native programs' on one case, side by side:
// each round runs the native kelvorn and then ips-apply once, as the page's
// first task does, and the page once, so that a change in the machine's load
// falls on both alike.
//
//   node bench/web_ratio.mjs PAGE KELVORN CASE_DIR ROUNDS
//
// CASE_DIR holds bench_gen's program.bin, patch.ips and expected.spi; the
// native ips-apply sits beside KELVORN. The native time is the two
// processes, start to exit, as a user waits for them; the page's runs from
// the press of the button to the result on the page: reading both files, a
// fresh instance of each program, their runs and both results made ready for
// download.
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';

import { openPage, runTask } from '../tests/browser/driver.mjs';

const [page, kelvorn, caseDir, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg || 5);
const expected = readFileSync(join(caseDir, 'expected.spi'));
const work = mkdtempSync(join(tmpdir(), 'kelvorn-web-bench-'));

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// The native run on copies of the inputs in a directory of their own, so
// that its output is new every round, as the page's is.
function nativeRun(round) {
  const dir = join(work, 'native-' + round);
  mkdirSync(dir);
  copyFileSync(join(caseDir, 'program.bin'), join(dir, 'program.bin'));
  copyFileSync(join(caseDir, 'patch.ips'), join(dir, 'patch.ips'));
  const started = performance.now();
  const run = spawnSync(resolve(kelvorn), ['program.bin', 'patch.ips'], { cwd: dir });
  const patch = spawnSync(join(dirname(resolve(kelvorn)), 'ips-apply'),
    ['patch.ips', 'program.bin'], { cwd: dir });
  const ms = performance.now() - started;
  if (run.status !== 0 || !readFileSync(join(dir, 'patch.spi')).equals(expected)) {
    throw new Error('the native kelvorn did not make the expected SPI patch');
  }
  if (patch.status !== 0) throw new Error('the native ips-apply did not patch the file');
  const patched = readFileSync(join(dir, 'program.bin'));
  rmSync(dir, { recursive: true });
  return { ms, patched };
}

const session = await openPage(resolve(page), work);
try {
  const inputs = [join(caseDir, 'program.bin'), join(caseDir, 'patch.ips')];
  const native = [];
  const web = [];
  // A warm-up round of each, not counted.
  for (let round = -1; round < rounds; round++) {
    const n = nativeRun(round + 1);
    const result = await runTask(session, 'backup', inputs);
    if (!result.download || !result.download.bytes.equals(expected)) {
      throw new Error('the page did not make the expected SPI patch');
    }
    if (!result.then.download || !result.then.download.bytes.equals(n.patched)) {
      throw new Error("the page's patched file is not the native one");
    }
    if (round >= 0) {
      native.push(n.ms);
      web.push(result.ms);
    }
  }
  const n = median(native);
  const w = median(web);
  console.log(`| page ms | native ms | page / native |`);
  console.log(`|---:|---:|---:|`);
  console.log(`| ${w.toFixed(1)} | ${n.toFixed(1)} | ${(w / n).toFixed(2)} |`);
  console.log(`page: ${web.map((x) => x.toFixed(0)).join(' ')} ms; ` +
    `native: ${native.map((x) => x.toFixed(0)).join(' ')} ms`);
} finally {
  await session.browser.close();
  rmSync(work, { recursive: true, force: true });
}
