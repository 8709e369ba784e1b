// The single-file page in headless Chromium against the native programs: each
// case is run by the page and by the native program on the same files, and
// the page must show the same console text and exit status and offer the same
// file, byte for byte, or none. The page must never make a request after it
// has loaded, must fit a phone's width and be usable from the keyboard.
//
//   node [--test-reporter=tap] tests/browser/page_test.mjs PAGE BUILD_DIR
//
// PAGE is the built kelvorn-VERSION.html, BUILD_DIR a native build with the
// tests (kelvorn, drasket, tests/support/ips-apply). SCREENSHOT=FILE also
// keeps the screenshot taken after a backup there.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync,
  writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { consoleText, dropFile, openPage, pageOrFail, press, runTask, TASKS } from './driver.mjs';

const [pageArg, buildArg] = process.argv.slice(2);
const PAGE = pageOrFail(pageArg && resolve(pageArg));
const BUILD = resolve(buildArg || 'build');
const EXAMPLES = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'examples');
const PROGRAM = { backup: 'kelvorn', restore: 'drasket' };
const WARNING_END = 'Run DRASKET to strip\r\nthe excess code...\r\n';

// ---- patches ----

const latin1 = (text) => Buffer.from(text, 'latin1');
const be = (value, width) => {
  const out = Buffer.alloc(width);
  for (let k = 0; k < width; k++) out[width - 1 - k] = (value >>> (8 * k)) & 0xff;
  return out;
};
const rec = (offset, data) => Buffer.concat([be(offset, 3), be(data.length, 2), latin1(data)]);
const rle = (offset, count, value) =>
  Buffer.concat([be(offset, 3), be(0, 2), be(count, 2), latin1(value)]);
const ips = (...records) => Buffer.concat([latin1('PATCH'), ...records, latin1('EOF')]);
const spi = (length, ...records) => Buffer.concat([ips(...records), be(length, 3)]);

// Seeded bytes, the same every run.
function randomBytes(count, seed) {
  const out = Buffer.alloc(count);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < count; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}

// The largest program file an SPI patch can restore, and records of the
// largest size back to back over all of it, the last one reaching past its
// end: the most work kelvorn can be given.
function worstCase() {
  const length = 0xffffff;
  const records = [latin1('PATCH')];
  const data = randomBytes(65535, 7);
  for (let offset = 0; offset < length; offset += 65535) {
    records.push(be(offset, 3), be(65535, 2), data);
  }
  records.push(latin1('EOF'));
  return [randomBytes(length, 3), Buffer.concat(records)];
}

const game = latin1('ABCDEFGH');
const fix = ips(rec(1, 'xy'));
const [worstProgram, worstPatch] = worstCase();

// Each case: the task, its two files (name and bytes; a file chosen for both
// inputs is listed twice) and, where the outcome is settled, what the native
// program makes of them: done, warning, refused, io-error, cut, lengthened
// or same-size. The page must do the same in every case.
const CASES = [
  { name: 'backup done', task: 'backup', shows: 'done', screenshot: true,
    files: [['Super Game (USA).sfc', randomBytes(4096, 1)],
      ['Super Game (USA).ips', ips(rec(16, 'hack'), rle(100, 20, '*'))]] },
  { name: 'backup with the warning: the patch writes past the end', task: 'backup',
    shows: 'warning', files: [['game.bin', game], ['fix.ips', ips(rec(6, '0123'))]] },
  { name: 'refused: the patch does not start with PATCH', task: 'backup', shows: 'refused',
    files: [['game.bin', game], ['fix.ips', latin1('patchEOF')]] },
  { name: 'refused: records out of order', task: 'backup', shows: 'refused',
    files: [['game.bin', game], ['fix.ips', ips(rec(5, 'xy'), rec(3, 'z'))]] },
  { name: 'backup done on a small file', task: 'backup', shows: 'done',
    files: [['game.bin', game], ['fix.ips', fix]] },
  { name: 'refused: the program file already holds the patch', task: 'backup',
    shows: 'refused', files: [['game.bin', latin1('AxyDEFGH')], ['fix.ips', fix]] },
  { name: 'refused: the program file is too large for an SPI patch', task: 'backup',
    shows: 'refused', files: [['big.bin', Buffer.alloc(0x1000000)], ['fix.ips', fix]] },
  { name: 'refused: the output would be the program file', task: 'backup', shows: 'refused',
    files: [['fix.spi', game], ['fix.ips', fix]] },
  { name: 'refused: a patch name without .ips names another file', task: 'backup',
    shows: 'refused', files: [['game.bin', game], ['fix', fix]] },
  { name: 'a patch that ends inside a record', task: 'backup',
    files: [['game.bin', game], ['fix.ips', Buffer.concat([latin1('PATCH'), be(2, 3), be(4, 2),
      latin1('ab')])]] },
  { name: 'one file chosen as program file and patch', task: 'backup', shows: 'done',
    files: [['p.ips', ips(rec(0, 'xy'))], ['p.ips', ips(rec(0, 'xy'))]] },
  { name: 'the worst case of 16 MiB', task: 'backup', shows: 'warning', timed: true,
    files: [['worst.bin', worstProgram], ['worst.ips', worstPatch]] },

  { name: 'drasket cuts the file to its stored length', task: 'restore', shows: 'cut',
    files: [['game.bin', latin1('ABCDEFGH\x1ayzw')],
      ['fix.spi', spi(8, rec(1, 'BC'), rec(6, 'GH\x1a'))]] },
  { name: 'drasket lengthens a file that lost its end', task: 'restore', shows: 'lengthened',
    files: [['game.bin', latin1('ABCDEF')], ['fix.spi', spi(8, rec(1, 'BC'))]] },
  { name: 'drasket on a file of the same size', task: 'restore', shows: 'same-size',
    files: [['game.bin', game], ['fix.spi', spi(8, rec(1, 'BC'))]] },
  { name: 'refused by drasket: an IPS patch is no SPI patch', task: 'restore', shows: 'refused',
    files: [['game.bin', game], ['fix.spi', fix]] },
  { name: 'refused by drasket: one file chosen twice', task: 'restore', shows: 'refused',
    files: [['fix.spi', spi(8, rec(1, 'BC'))], ['fix.spi', spi(8, rec(1, 'BC'))]] },
  { name: 'drasket on an SPI patch for other bytes', task: 'restore',
    files: [['game.bin', latin1('ABCDEFGHxyzw')], ['fix.spi', spi(8, rec(1, 'QQ'))]] },
  { name: 'drasket on a patch too short to hold its end', task: 'restore',
    files: [['game.bin', game], ['fix.spi', latin1('EOF')]] },
];

// ---- running ----

let work;
let session;
let caseCount = 0;

// Writes the case's files into a directory of their own and returns their
// paths, one per input.
function placeFiles(dir, files) {
  mkdirSync(dir, { recursive: true });
  return files.map(([name, bytes]) => {
    writeFileSync(join(dir, name), bytes);
    return join(dir, name);
  });
}

// Runs the native program on copies of the files as the page runs it: their
// own names, in a directory that holds nothing else.
function runNative(task, dir, files) {
  mkdirSync(dir, { recursive: true });
  for (const [name, bytes] of files) writeFileSync(join(dir, name), bytes);
  const run = spawnSync(join(BUILD, PROGRAM[task]), files.map(([name]) => name),
    { cwd: dir, timeout: 60000 });
  assert.equal(run.error, undefined, String(run.error));
  const inputs = new Set(files.map(([name]) => name));
  const made = readdirSync(dir).filter((name) => !inputs.has(name));
  let kind;
  let offered = null;
  if (run.status === 1) kind = 'refused';
  else if (run.status >= 2 && run.status <= 162) kind = 'io-error';
  else if (run.status !== 0) kind = 'status ' + run.status;
  else if (task === 'backup') {
    kind = run.stdout.toString('latin1').includes(WARNING_END) ? 'warning' : 'done';
    assert.equal(made.length, 1, 'kelvorn made ' + made.join(', '));
    offered = { name: made[0], bytes: readFileSync(join(dir, made[0])) };
  } else {
    const [name, before] = files[0];
    const now = readFileSync(join(dir, name));
    kind = now.length === before.length ? 'same-size'
      : now.length < before.length ? 'cut' : 'lengthened';
    if (kind !== 'same-size') offered = { name, bytes: now };
  }
  return { status: run.status, stdout: run.stdout, kind, offered };
}

// The page's result against the native one.
function assertSame(task, page, native) {
  const working = page.states.filter((state) => state.kind === 'status working');
  assert.ok(working.length > 0, 'the page did not show that it was working');
  assert.ok(working.every((state) => state.buttonDisabled), 'the button was free while working');
  assert.ok(page.status.startsWith('exit status ' + native.status + ':'),
    'status shown: ' + page.status);
  assert.equal(page.console, consoleText(native.stdout), 'console text');
  if (native.kind === 'warning') assert.match(page.status, /run drasket after the undo/);
  if (native.kind === 'refused') assert.match(page.status, /refused/);
  if (native.kind === 'io-error') assert.match(page.status, new RegExp('I/O error ' + native.status));
  if (native.offered === null) {
    assert.equal(page.download, null, 'a download is offered');
    assert.equal(page.link.hidden, true);
    return;
  }
  assert.notEqual(page.download, null, 'no download offered');
  assert.equal(page.link.name, native.offered.name, 'download name');
  assert.equal(page.download.name, native.offered.name, 'saved name');
  assert.ok(page.download.bytes.equals(native.offered.bytes), task + ' download bytes differ');
}

async function pageAndNative(testCase, options = {}) {
  const dir = join(work, 'cases', String(++caseCount));
  const native = runNative(testCase.task, join(dir, 'native'), testCase.files);
  if (testCase.shows) assert.equal(native.kind, testCase.shows, 'native outcome');
  let page;
  if (options.drop) {
    const ids = TASKS[testCase.task].inputs;
    for (let i = 0; i < ids.length; i++) {
      await dropFile(session, ids[i], testCase.files[i][0], testCase.files[i][1]);
    }
    page = await press(session, testCase.task);
  } else {
    page = await runTask(session, testCase.task, placeFiles(join(dir, 'in'), testCase.files),
      options);
  }
  assertSame(testCase.task, page, native);
  return page;
}

describe('the page against the native programs', () => {
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kelvorn-page-'));
    session = await openPage(PAGE, work);
    await session.page.setViewport({ width: 900, height: 1000 });
  });
  after(async () => {
    await session?.browser.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  for (const testCase of CASES) {
    it(testCase.name, async () => {
      const page = await pageAndNative(testCase);
      if (testCase.screenshot) {
        const shot = join(work, 'page-after-backup.png');
        await session.page.screenshot({ path: shot, fullPage: true });
        if (process.env.SCREENSHOT) copyFileSync(shot, process.env.SCREENSHOT);
      }
      if (testCase.timed) {
        console.log(`# ${testCase.name}: ${page.ms.toFixed(0)} ms from the click to the result`);
      }
    });
  }

  it('files dropped on the choosers, and the task run from the keyboard', async () => {
    const named = (start) => CASES.find((testCase) => testCase.name.startsWith(start));
    await pageAndNative(named('backup with the warning'), { drop: true });
    await pageAndNative(named('drasket cuts'), { keyboard: true });
  });

  // Bundled example, as a new user would: back up, patch, undo with a
  // patcher that ignores the length after the marker, restore the length.
  it('patch and undo the bundled example, then restore its length', async () => {
    const dir = join(work, 'round-trip');
    const original = readFileSync(join(EXAMPLES, 'game.bin'));
    const hack = readFileSync(join(EXAMPLES, 'hack.ips'));
    const [program, patch] = placeFiles(join(dir, 'in'), [['game.bin', original],
      ['hack.ips', hack]]);
    const backup = await runTask(session, 'backup', [program, patch]);
    assert.match(backup.status, /^exit status 0: done, with a warning/);
    assert.equal(backup.download.name, 'hack.spi');
    const user = join(dir, 'user');
    const [game2, spiPath] = placeFiles(user, [['game.bin', original],
      ['hack.spi', backup.download.bytes]]);
    const apply = (...args) => {
      const run = spawnSync(join(BUILD, 'tests', 'support', 'ips-apply'), args);
      assert.equal(run.status, 0, String(run.stderr));
    };
    apply(join(dir, 'in', 'hack.ips'), game2);
    assert.notDeepEqual(readFileSync(game2), original);
    apply('--stop-at-marker', spiPath, game2);
    assert.equal(readFileSync(game2).length, 4112);
    const restored = await runTask(session, 'restore', [game2, spiPath]);
    assert.match(restored.status, /^exit status 0: done/);
    assert.equal(restored.download.name, 'game.bin');
    assert.ok(restored.download.bytes.equals(original), 'the original is not back');
  });

  it('says so when a file is missing or two differ under one name', async () => {
    const page = session.page;
    await page.reload({ waitUntil: 'load' });
    const empty = await press(session, 'backup');
    assert.match(empty.status, /^Choose the program file and the IPS patch first/);
    assert.equal(empty.download, null);
    const [one] = placeFiles(join(work, 'same-a'), [['game.bin', game]]);
    const [two] = placeFiles(join(work, 'same-b'), [['game.bin', fix]]);
    const clash = await runTask(session, 'restore', [one, two]);
    assert.match(clash.status, /^Both files are named game\.bin but differ/);
    assert.equal(clash.console, '');
    assert.equal(clash.download, null);
  });

  it('labels every control, shows focus and runs from the keyboard alone', async () => {
    const page = session.page;
    const unlabelled = await page.$$eval('input, button, pre, a', (elements) =>
      elements.filter((e) => {
        if (e.tagName === 'INPUT') return e.labels.length === 0;
        if (e.tagName === 'PRE') return !e.getAttribute('aria-label');
        return !e.textContent.trim() && !e.hidden;
      }).map((e) => e.id));
    assert.deepEqual(unlabelled, []);
    await page.reload({ waitUntil: 'load' });
    const order = [];
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(order, ['program-file', 'patch-file', 'make-backup', 'backup-console',
      'restored-file', 'spi-file', 'fix-length', 'restore-console']);
    const outline = await page.$eval('#restore-console', (e) => getComputedStyle(e).outlineStyle);
    assert.equal(outline, 'solid');
  });

  it("fits a phone's width", async () => {
    const page = session.page;
    await page.setViewport({ width: 360, height: 740 });
    const widths = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
    await page.setViewport({ width: 900, height: 1000 });
    assert.ok(widths[0] <= widths[1], `page is ${widths[0]} px wide in ${widths[1]} px`);
  });

  // Runs last, over everything the page did above.
  // The programs come out of data: URLs inside the page, and the downloads
  // out of blob: URLs that it makes; neither leaves the machine.
  it('makes no request after loading and reports no script error', () => {
    const short = (text) => text.slice(0, 120);
    const other = session.requests.filter((url) => url !== session.url &&
      !url.startsWith('blob:') && !url.startsWith('data:'));
    assert.deepEqual(other.map(short), []);
    assert.deepEqual(session.errors.map(short), []);
  });
});
