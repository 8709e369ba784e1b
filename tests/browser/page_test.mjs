// The single-file page in headless Chromium against the native programs: each
// case is run by the page and by the native programs on the same files, and
// the page must show the same console text and exit status and offer the same
// files, byte for byte, or none. The page must never make a request after it
// has loaded, must fit a phone's width and be usable from the keyboard.
//
//   node [--test-reporter=tap] tests/browser/page_test.mjs PAGE BUILD_DIR
//
// PAGE is the built kelvorn-VERSION.html, BUILD_DIR a native build with the
// tests (kelvorn, ips-apply, drasket, and the tests' own applier
// tests/support/ips-apply). The screenshots taken after a backup, at 360 px
// and at 1280 px wide, are kept in a directory whose path the test prints;
// SCREENSHOT=FILE.png keeps the one at 1280 px as FILE.png and the one at
// 360 px as FILE-360.png instead.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync,
  writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { crc32 } from 'node:zlib';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { consoleText, dropFile, openPage, pageOrFail, press, runTask, TASKS } from './driver.mjs';

const [pageArg, buildArg] = process.argv.slice(2);
const PAGE = pageOrFail(pageArg && resolve(pageArg));
const BUILD = resolve(buildArg || 'build');
const EXAMPLES = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'examples');
const PROGRAM = { backup: 'kelvorn', undo: 'ips-apply', restore: 'drasket' };
// The command line of each task's program from its two files' names.
// ips-apply writes a new file beside the program file, named as the page
// names it (see outputName in web/page.js), with no input of that name here.
function outputName(name, tag) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) + ' (' + tag + ')' + name.slice(dot) : name + ' (' + tag + ')';
}
const ARGS = {
  backup: (p, i) => [p, i],
  undo: (p, s) => [s, p, outputName(p, 'original')],
  restore: (p, s) => [p, s],
};
const TEST_APPLIER = join(BUILD, 'tests', 'support', 'ips-apply');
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

// The worst case patched and its SPI patch, as kelvorn and the tests' own
// applier make them natively, for the undo; and the file that a patcher that
// reads nothing after the marker leaves, one byte longer, for drasket.
let worstMade = null;
function worstUndone() {
  if (worstMade) return worstMade;
  const dir = mkdtempSync(join(tmpdir(), 'kelvorn-page-worst-'));
  try {
    writeFileSync(join(dir, 'worst.bin'), worstProgram);
    writeFileSync(join(dir, 'worst.ips'), worstPatch);
    const run = (program, ...args) => {
      const done = spawnSync(program, args, { cwd: dir, timeout: 60000 });
      assert.equal(done.status, 0, program + ' ' + args.join(' '));
    };
    run(join(BUILD, 'kelvorn'), 'worst.bin', 'worst.ips');
    run(TEST_APPLIER, 'worst.ips', 'worst.bin');
    const patched = readFileSync(join(dir, 'worst.bin'));
    run(TEST_APPLIER, '--stop-at-marker', 'worst.spi', 'worst.bin');
    worstMade = { patched, spi: readFileSync(join(dir, 'worst.spi')),
      longer: readFileSync(join(dir, 'worst.bin')) };
    return worstMade;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Each case: the task, its two files (name and bytes; a file chosen for both
// inputs is listed twice; a function where they are made late) and, where
// the outcome is settled, what the native programs make of them: done,
// warning, refused, io-error, cut, lengthened or same-size for the task's
// program, and for task 1 `patched`, ips-apply's outcome after kelvorn's
// status 0. `native` names the files as the page gives them to the programs
// where that is not as chosen. The page must do the same in every case.
const CASES = [
  { name: 'backup done', task: 'backup', shows: 'done', patched: 'done', screenshot: true,
    files: [['Super Game (USA).sfc', randomBytes(4096, 1)],
      ['Super Game (USA).ips', ips(rec(16, 'hack'), rle(100, 20, '*'))]] },
  { name: 'backup with the warning: the patch writes past the end', task: 'backup',
    shows: 'warning', patched: 'done',
    files: [['game.bin', game], ['fix.ips', ips(rec(6, '0123'))]] },
  { name: 'refused: the patch does not start with PATCH', task: 'backup', shows: 'refused',
    files: [['game.bin', game], ['fix.ips', latin1('patchEOF')]] },
  { name: 'refused: records out of order', task: 'backup', shows: 'refused',
    files: [['game.bin', game], ['fix.ips', ips(rec(5, 'xy'), rec(3, 'z'))]] },
  { name: 'backup done on a small file', task: 'backup', shows: 'done', patched: 'done',
    files: [['game.bin', game], ['fix.ips', fix]] },
  { name: 'refused: the program file already holds the patch', task: 'backup',
    shows: 'refused', files: [['game.bin', latin1('AxyDEFGH')], ['fix.ips', fix]] },
  { name: 'refused: the program file is too large for an SPI patch', task: 'backup',
    shows: 'refused', files: [['big.bin', Buffer.alloc(0x1000000)], ['fix.ips', fix]] },
  { name: 'refused: the output would be the program file', task: 'backup', shows: 'refused',
    files: [['fix.spi', game], ['fix.ips', fix]] },
  { name: 'a patch name without .ips is given to kelvorn as NAME.ips', task: 'backup',
    shows: 'done', patched: 'done', spiName: 'fix.spi',
    files: [['game.bin', game], ['fix', fix]],
    native: [['game.bin', game], ['fix.ips', fix]] },
  { name: 'a name in capitals without .ips gets .ips in small letters', task: 'backup',
    shows: 'done', patched: 'done', spiName: 'FIX.spi',
    files: [['game.bin', game], ['FIX', fix]],
    native: [['game.bin', game], ['FIX.ips', fix]] },
  { name: 'a name that holds .IPS anywhere is given as it is', task: 'backup',
    shows: 'done', patched: 'done', spiName: 'Hack.SPI',
    files: [['game.bin', game], ['Hack.IPS.bak', fix]] },
  // Only a to z are letters to kelvorn: a dotless i in capitals is no I.
  { name: 'a name whose .ips holds another letter i is not one that holds .ips', task: 'backup',
    shows: 'done', patched: 'done', spiName: 'fix.\u0131ps.spi',
    files: [['game.bin', game], ['fix.\u0131ps', fix]],
    native: [['game.bin', game], ['fix.\u0131ps.ips', fix]] },
  { name: 'a program file under the name the patch is given is two files of one name',
    task: 'backup', clash: true, files: [['fix.ips', game], ['fix', fix]] },
  { name: 'a patch that ends inside a record', task: 'backup',
    files: [['game.bin', game], ['fix.ips', Buffer.concat([latin1('PATCH'), be(2, 3), be(4, 2),
      latin1('ab')])]] },
  // kelvorn is done; ips-apply refuses to patch the patch with itself.
  { name: 'one file chosen as program file and patch', task: 'backup', shows: 'done',
    patched: 'refused', files: [['p.ips', ips(rec(0, 'xy'))], ['p.ips', ips(rec(0, 'xy'))]] },
  { name: 'the worst case of 16 MiB', task: 'backup', shows: 'warning', patched: 'done',
    timed: true, files: [['worst.bin', worstProgram], ['worst.ips', worstPatch]] },

  { name: 'undo gives the original back at its length', task: 'undo', shows: 'done',
    files: [['game.bin', latin1('ABCDEF0123')], ['fix.spi', spi(8, rec(6, 'GH\x1a'))]] },
  { name: 'undo of a patch that changed bytes only', task: 'undo', shows: 'done',
    files: [['game.bin', latin1('AxyDEFGH')], ['fix.spi', spi(8, rec(1, 'BC'))]] },
  // The page looks for the length after the marker record by record: "EOF"
  // inside a record's bytes is no marker.
  { name: 'undo with an SPI patch whose record writes EOF', task: 'undo', shows: 'done',
    files: [['game.bin', latin1('AxyzEFGH')], ['fix.spi', spi(8, rec(1, 'EOF'))]] },
  { name: 'refused by ips-apply: no patch', task: 'undo', shows: 'refused',
    files: [['game.bin', game], ['fix.spi', latin1('PATCH')]] },
  { name: 'refused by ips-apply: one file chosen twice', task: 'undo', shows: 'refused',
    files: [['fix.spi', spi(8, rec(1, 'BC'))], ['fix.spi', spi(8, rec(1, 'BC'))]] },
  { name: 'the undo of the worst case of 16 MiB', task: 'undo', shows: 'done', timed: true,
    files: () => [['worst.bin', worstUndone().patched], ['worst.spi', worstUndone().spi]] },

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
  { name: 'drasket on the worst case of 16 MiB', task: 'restore', shows: 'cut', timed: true,
    files: () => [['worst.bin', worstUndone().longer], ['worst.spi', worstUndone().spi]] },
];

const filesOf = (testCase) =>
  typeof testCase.files === 'function' ? testCase.files() : testCase.files;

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

// The bundled example, chosen from DIR/in and backed up on the page: kelvorn
// warns, and the SPI patch is offered as hack.spi.
async function backUpTheExample(session, dir) {
  const original = readFileSync(join(EXAMPLES, 'game.bin'));
  const hack = readFileSync(join(EXAMPLES, 'hack.ips'));
  const [program, patch] = placeFiles(join(dir, 'in'), [['game.bin', original],
    ['hack.ips', hack]]);
  const backup = await runTask(session, 'backup', [program, patch]);
  assert.match(backup.status, /^Done, with a warning: /);
  assert.equal(backup.download.name, 'hack.spi');
  return { original, hack, backup };
}

function kindOf(status) {
  if (status === 1) return 'refused';
  if (status >= 2 && status <= 162) return 'io-error';
  return status === 0 ? null : 'status ' + status;
}

// Runs `program` on copies of the files as the page runs it: their own
// names, in a directory that holds nothing else.
function runIn(dir, program, files, args) {
  mkdirSync(dir, { recursive: true });
  for (const [name, bytes] of files) writeFileSync(join(dir, name), bytes);
  const run = spawnSync(join(BUILD, program), args, { cwd: dir, timeout: 60000 });
  assert.equal(run.error, undefined, String(run.error));
  return run;
}

// ips-apply's result is under the output's name.
function applied(run, dir, name) {
  const kind = kindOf(run.status) ?? 'done';
  const offered = kind === 'done' ? { name, bytes: readFileSync(join(dir, name)) } : null;
  return { status: run.status, stdout: run.stdout, kind, offered };
}

function runNative(task, dir, files) {
  const names = files.map(([name]) => name);
  const run = runIn(dir, PROGRAM[task], files, ARGS[task](...names));
  const inputs = new Set(names);
  const made = readdirSync(dir).filter((name) => !inputs.has(name));
  let kind = kindOf(run.status);
  let offered = null;
  let patched = null;
  if (task === 'undo') return applied(run, dir, outputName(names[0], 'original'));
  if (kind !== null) {
    // a stop: nothing offered
  } else if (task === 'backup') {
    kind = run.stdout.toString('latin1').includes(WARNING_END) ? 'warning' : 'done';
    assert.equal(made.length, 1, 'kelvorn made ' + made.join(', '));
    offered = { name: made[0], bytes: readFileSync(join(dir, made[0])) };
    // Only after kelvorn's status 0, and on the files as they were.
    const then = dir + '-patched';
    const output = outputName(names[0], 'patched');
    patched = applied(runIn(then, 'ips-apply', files, [names[1], names[0], output]), then, output);
  } else {
    const [name, before] = files[0];
    const now = readFileSync(join(dir, name));
    kind = now.length === before.length ? 'same-size'
      : now.length < before.length ? 'cut' : 'lengthened';
    if (kind !== 'same-size') offered = { name, bytes: now };
  }
  return { status: run.status, stdout: run.stdout, kind, offered, patched };
}

// The plain words a status starts with, by the native outcome.
function leadOf(native) {
  if (native.kind === 'warning') return /^Done, with a warning: /;
  if (native.kind === 'refused') return /^Refused: /;
  if (native.kind === 'io-error') return new RegExp('^I/O error ' + native.status + ': ');
  if (native.status === 0) return /^Done\. /;
  return /^Stopped unexpectedly: /;
}

// The checksums a native run printed, as the page should show them, or null.
function checksumsPrinted(stdout) {
  const text = stdout.toString('latin1');
  const sum = (which) => new RegExp('^  ' + which + ' CRC32 : ([0-9A-F]{8})\r$', 'm')
    .exec(text)?.[1];
  const [target, result] = [sum('Target'), sum('Result')];
  return target && result ? [target, result] : null;
}

// One program's result on the page against the native one.
function assertShown(what, shown, native) {
  assert.match(shown.status, leadOf(native), what + ' status shown: ' + shown.status);
  assert.equal(shown.exit, 'exit status ' + native.status, what + ' exit status beside it');
  assert.ok(!shown.status.slice(0, -shown.exit.length).includes('exit status'),
    what + ': the exit status is not only in small: ' + shown.status);
  assert.equal(shown.console, consoleText(native.stdout), what + ' console text');
  if (native.kind === 'refused') {
    // The message is in the console, which stands below the status line.
    assert.match(shown.status, /console below says why/);
    assert.ok(shown.consoleBelow, what + ': the console is not below the status');
  }
  const sums = checksumsPrinted(native.stdout);
  if (sums === null) {
    assert.equal(shown.checksums, null, what + ': checksums shown that were not printed');
  } else {
    assert.ok(sums.every((sum) => shown.checksums?.includes(sum)),
      what + ': checksums ' + sums.join(', ') + ' not shown: ' + shown.checksums);
  }
  if (native.offered === null) {
    assert.equal(shown.download, null, what + ': a download is offered');
    assert.equal(shown.link.hidden, true);
    return;
  }
  assert.notEqual(shown.download, null, what + ': no download offered');
  assert.equal(shown.link.name, native.offered.name, what + ' download name');
  assert.equal(shown.download.name, native.offered.name, what + ' saved name');
  assert.ok(shown.download.bytes.equals(native.offered.bytes), what + ' download bytes differ');
}

function assertSame(task, page, native) {
  const working = page.states.filter((state) => state.kind === 'status working');
  assert.ok(working.length > 0, 'the page did not show that it was working');
  assert.ok(working.every((state) => state.buttonDisabled), 'the button was free while working');
  assertShown(task, page, native);
  if (task !== 'backup') return;
  // ips-apply runs only when kelvorn is done, and a refusal offers neither.
  if (native.patched === null) {
    assert.equal(page.then.hidden, true, "ips-apply's result is shown");
    assert.equal(page.then.download, null, 'a patched file is offered');
    return;
  }
  assert.equal(page.then.hidden, false, "ips-apply's result is not shown");
  assertShown('ips-apply', page.then, native.patched);
}

async function pageAndNative(testCase, options = {}) {
  const dir = join(work, 'cases', String(++caseCount));
  const files = filesOf(testCase);
  const native = runNative(testCase.task, join(dir, 'native'), testCase.native ?? files);
  if (testCase.shows) assert.equal(native.kind, testCase.shows, 'native outcome');
  if (testCase.patched) assert.equal(native.patched?.kind, testCase.patched, 'native ips-apply');
  let page;
  if (options.drop) {
    const ids = TASKS[testCase.task].inputs;
    for (let i = 0; i < ids.length; i++) {
      await dropFile(session, ids[i], files[i][0], files[i][1]);
    }
    page = await press(session, testCase.task);
  } else {
    page = await runTask(session, testCase.task, placeFiles(join(dir, 'in'), files), options);
  }
  assertSame(testCase.task, page, native);
  if (testCase.spiName) assert.equal(page.download.name, testCase.spiName, 'SPI patch name');
  return page;
}

// The page as it stands, whole, at a phone's width and at a PC's, kept for
// a look at the layout.
async function keepScreenshots(what) {
  const wanted = process.env.SCREENSHOT;
  const dir = wanted ? dirname(resolve(wanted)) : mkdtempSync(join(tmpdir(), 'kelvorn-shots-'));
  const stem = wanted ? resolve(wanted).replace(/\.png$/i, '') : join(dir, what);
  const page = session.page;
  try {
    for (const [width, height] of [[360, 740], [1280, 900]]) {
      await page.setViewport({ width, height });
      const path = stem + (wanted && width === 1280 ? '' : '-' + width) + '.png';
      await page.screenshot({ path, fullPage: true });
      console.log('# screenshot at ' + width + ' px: ' + path);
    }
  } finally {
    await page.setViewport({ width: 900, height: 1000 });
  }
}

// What the chooser says of a chosen patch, after choosing it.
async function chosenNote(path) {
  const input = await session.page.$('#patch-file');
  await input.uploadFile(path);
  return session.page.$eval('#patch-file-chosen', (e) => e.textContent);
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

  for (const testCase of CASES.filter((c) => !c.clash)) {
    it(testCase.name, async () => {
      const page = await pageAndNative(testCase);
      if (testCase.screenshot) await keepScreenshots('page-after-backup');
      if (testCase.timed) {
        console.log(`# ${testCase.name}: ${page.ms.toFixed(0)} ms from the click to the result`);
      }
    });
  }

  it('files dropped on the choosers, and the task run from the keyboard', async () => {
    const named = (start) => CASES.find((testCase) => testCase.name.startsWith(start));
    await pageAndNative(named('backup with the warning'), { drop: true });
    await pageAndNative(named('drasket cuts'), { keyboard: true });
    await pageAndNative(named('undo gives'), { drop: true });
    await pageAndNative(named('undo of a patch'), { keyboard: true });
  });

  it('says beside the chooser how a patch without .ips is given to kelvorn', async () => {
    const dir = join(work, 'notes');
    const [plain, holds] = placeFiles(dir, [['fix', fix], ['fix.IPS', fix]]);
    const size = `${fix.length} bytes`;
    assert.match(await chosenNote(plain), new RegExp(`^Chosen: fix, ${size}\\. .*given it as ` +
      'fix\\.ips and names the SPI patch fix\\.spi\\.$'));
    assert.equal(await chosenNote(holds), `Chosen: fix.IPS, ${size}`);
    const hint = await session.page.$eval('#patch-file', (e) =>
      e.getAttribute('aria-describedby').split(' ')
        .map((id) => document.getElementById(id).textContent).join(' '));
    assert.match(hint, /without|lacks/);
  });

  // A program file and a patch both called fix.ips once the patch has its
  // .ips: the page cannot give kelvorn both, and says so.
  it('refuses a program file under the name that the patch is given', async () => {
    const testCase = CASES.find((c) => c.clash);
    const dir = join(work, 'clash');
    const paths = testCase.files.map(([name, bytes], i) =>
      placeFiles(join(dir, String(i)), [[name, bytes]])[0]);
    const page = await runTask(session, 'backup', paths);
    assert.match(page.status,
      /^The IPS patch fix is given to kelvorn as fix\.ips, the name of the program file\./);
    assert.equal(page.download, null);
    assert.equal(page.then.hidden, true);
  });

  // Bundled example, as a new user would: back up and patch on the page,
  // undo on the page; the page's patched file is the one the tests' own
  // applier makes, and the undo gives the original back byte for byte.
  it('back up and patch the bundled example, then undo it on the page', async () => {
    const dir = join(work, 'page-round-trip');
    const { original, hack, backup } = await backUpTheExample(session, dir);
    assert.match(backup.then.status, /^Done\. /);
    assert.equal(backup.then.download.name, 'game (patched).bin');
    const expected = join(dir, 'expected');
    const [target] = placeFiles(expected, [['game.bin', original], ['hack.ips', hack]]);
    const run = spawnSync(TEST_APPLIER, [join(expected, 'hack.ips'), target]);
    assert.equal(run.status, 0, String(run.stderr));
    const patched = backup.then.download.bytes;
    assert.ok(patched.equals(readFileSync(target)), 'the patched file is not the patch applied');
    assert.notEqual(patched.length, original.length);
    const [saved, spiPath] = placeFiles(join(dir, 'saved'), [['game.bin', patched],
      ['hack.spi', backup.download.bytes]]);
    const undone = await runTask(session, 'undo', [saved, spiPath]);
    assert.match(undone.status, /^Done\. /);
    assert.equal(undone.download.name, 'game (original).bin');
    assert.ok(undone.download.bytes.equals(original), 'the original is not back');
    // drasket then finds nothing to do.
    const [back] = placeFiles(join(dir, 'back'), [['game.bin', undone.download.bytes]]);
    const length = await runTask(session, 'restore', [back, spiPath]);
    assert.match(length.status, /^Done\. The file already has its original/);
    assert.equal(length.download, null);
  });

  // Bundled example, as a new user would: back up, patch, undo with a
  // patcher that ignores the length after the marker, restore the length.
  it('patch and undo the bundled example, then restore its length', async () => {
    const dir = join(work, 'round-trip');
    const { original, backup } = await backUpTheExample(session, dir);
    const user = join(dir, 'user');
    const [game2, spiPath] = placeFiles(user, [['game.bin', original],
      ['hack.spi', backup.download.bytes]]);
    const apply = (...args) => {
      const run = spawnSync(TEST_APPLIER, args);
      assert.equal(run.status, 0, String(run.stderr));
    };
    apply(join(dir, 'in', 'hack.ips'), game2);
    assert.notDeepEqual(readFileSync(game2), original);
    apply('--stop-at-marker', spiPath, game2);
    assert.equal(readFileSync(game2).length, 4112);
    const restored = await runTask(session, 'restore', [game2, spiPath]);
    assert.match(restored.status, /^Done\. /);
    assert.equal(restored.download.name, 'game.bin');
    assert.ok(restored.download.bytes.equals(original), 'the original is not back');
  });

  // Applied as the undo, an IPS patch would patch the patched file again and
  // the page would offer that as the original: the page refuses it before
  // any program runs, where the marker is found with nothing after it.
  const IPS_IN_THE_SPI_BOX = [
    { name: 'an IPS patch', files: [['game.bin', latin1('AxyDEFGH')], ['fix.ips', fix]] },
    { name: 'an IPS patch named .spi with a run and EOF in its bytes',
      files: [['game.bin', game], ['fix.spi', ips(rle(0, 4, 'E'), rec(2, 'EOF'))]] },
    { name: 'one IPS patch chosen for both', files: [['fix.ips', fix], ['fix.ips', fix]] },
  ];
  for (const testCase of IPS_IN_THE_SPI_BOX) {
    it('refuses in the undo, before running anything: ' + testCase.name, async () => {
      const dir = join(work, 'ips-undo', String(++caseCount));
      const paths = testCase.files.map(([name, bytes], i) =>
        placeFiles(join(dir, String(i)), [[name, bytes]])[0]);
      const page = await runTask(session, 'undo', paths);
      const name = testCase.files[1][0].replace(/\./g, '\\.');
      assert.match(page.status, new RegExp('^Refused: ' + name + ' is an IPS patch, not an SPI ' +
        'patch: it has no original length after its end marker\\. Choose the SPI patch that ' +
        'kelvorn made\\.$'));
      assert.equal(page.exit, null, 'an exit status is shown where no program ran');
      assert.ok(page.states.every((state) => state.kind !== 'status working'),
        'the page ran ips-apply');
      assert.equal(page.console, '');
      assert.equal(page.download, null);
    });
  }

  // The words say how the run ended; the exit status stands after them, in
  // smaller type, for those who look it up.
  it('leads the status with plain words and keeps the exit status small beside them', async () => {
    const testCase = CASES.find((c) => c.name === 'refused: records out of order');
    await pageAndNative(testCase);
    const look = await session.page.$eval('#backup-status', (status) => {
      const small = status.querySelector('small.exit');
      return { last: status.lastChild === small, first: status.firstChild.textContent,
        sizes: [getComputedStyle(status).fontSize, getComputedStyle(small).fontSize] };
    });
    assert.ok(look.last, 'the exit status is not the last thing in the status');
    assert.match(look.first, /^Refused: kelvorn made no SPI patch; /);
    assert.ok(parseFloat(look.sizes[1]) < parseFloat(look.sizes[0]),
      'the exit status is not smaller: ' + look.sizes.join(' against '));
  });

  it('shows the checksums that ips-apply prints beside its status, and none it does not', async () => {
    // ips-apply prints them where it writes an undo: run natively so.
    const dir = join(work, 'sums');
    const patched = latin1('AxyDEFGH');
    placeFiles(dir, [['game.bin', game], ['fix.ips', fix]]);
    const run = spawnSync(join(BUILD, 'ips-apply'), ['fix.ips', 'game.bin'], { cwd: dir });
    assert.equal(run.status, 0, String(run.stdout));
    const hex = (bytes) => crc32(bytes).toString(16).toUpperCase().padStart(8, '0');
    assert.deepEqual(checksumsPrinted(run.stdout), [hex(game), hex(patched)]);
    const shownFor = (text) => session.page.evaluate((bytes) => {
      const view = { checksums: document.createElement('p') };
      showChecksums(view, new Uint8Array(bytes));
      return view.checksums.hidden ? null : view.checksums.textContent;
    }, [...Buffer.from(text, 'latin1')]);
    const printed = run.stdout.toString('latin1');
    const shown = await shownFor(printed);
    assert.match(shown ?? '', new RegExp('given: ' + hex(game) + '.*made: ' + hex(patched)));
    const onlyTarget = printed.split('\r\n').filter((line) => !line.includes('Result CRC32'));
    assert.equal(await shownFor(onlyTarget.join('\r\n')), null, 'one checksum alone shown');
    assert.equal(await shownFor('Patch applied...\r\n'), null, 'checksums shown from nothing');
  });

  // At 360 px, with the button at the bottom edge of the window as a user
  // may press it, the status and the Save button come into sight together.
  it('shows the Save button beside the status in the first window at 360 px', async () => {
    const page = session.page;
    await page.setViewport({ width: 360, height: 740 });
    try {
      const [program, patch] = placeFiles(join(work, 'in-sight'), [['game.bin', game],
        ['fix.ips', fix]]);
      await (await page.$('#program-file')).uploadFile(program);
      await (await page.$('#patch-file')).uploadFile(patch);
      await page.evaluate(() => {
        document.getElementById('make-backup').scrollIntoView({ block: 'end' });
        document.getElementById('make-backup').click();
      });
      await page.waitForFunction(() => !document.getElementById('make-backup').disabled &&
        !document.getElementById('patched-download').hidden, { timeout: 60000 });
      const seen = await page.evaluate(() => {
        const box = (id) => {
          const r = document.getElementById(id).getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
        };
        return { save: box('backup-download'), status: box('backup-status'),
          console: box('backup-console'), view: [innerWidth, innerHeight] };
      });
      const [width, height] = seen.view;
      for (const what of ['save', 'status']) {
        const r = seen[what];
        assert.ok(r.top >= 0 && r.bottom <= height && r.left >= 0 && r.right <= width,
          what + ' out of the window: ' + JSON.stringify(r) + ' in ' + width + 'x' + height);
      }
      assert.ok(seen.save.bottom <= seen.console.top, 'the Save button is not above the console');
    } finally {
      await page.setViewport({ width: 900, height: 1000 });
    }
  });

  it('says so when a file is missing or two differ under one name', async () => {
    const page = session.page;
    await page.reload({ waitUntil: 'load' });
    const empty = await press(session, 'backup');
    assert.match(empty.status, /^Choose the program file and the IPS patch first/);
    assert.equal(empty.download, null);
    const none = await press(session, 'undo');
    assert.match(none.status, /^Choose the patched program file and the SPI patch first/);
    const [one] = placeFiles(join(work, 'same-a'), [['game.bin', game]]);
    const [two] = placeFiles(join(work, 'same-b'), [['game.bin', fix]]);
    const clash = await runTask(session, 'restore', [one, two]);
    assert.match(clash.status, /^Both files are named game\.bin but differ/);
    assert.equal(clash.console, '');
    assert.equal(clash.download, null);
    const undoClash = await runTask(session, 'undo', [one, two]);
    assert.match(undoClash.status, /^Both files are named game\.bin but differ/);
    assert.equal(undoClash.download, null);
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
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(order, ['program-file', 'patch-file', 'make-backup', 'backup-console',
      'undo-program', 'undo-spi', 'undo', 'undo-console',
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

  // At 360 px the program's 75 columns do not fit: the console wraps inside
  // its box, keeps every character, and a wrapped row never looks like a
  // line of its own: each of the program's lines begins with a mark, and its
  // further rows begin to the right of where it begins.
  it('wraps the console at 360 px without hiding a character or a line end', async () => {
    const page = session.page;
    await page.setViewport({ width: 360, height: 740 });
    try {
      const testCase = CASES.find((c) => c.name === 'backup with the warning: the patch ' +
        'writes past the end');
      const result = await pageAndNative(testCase);
      const layout = await page.evaluate(() => {
        const box = document.getElementById('backup-console');
        const lines = [...box.children];
        const rows = lines.map((line) => {
          const range = document.createRange();
          range.selectNodeContents(line);
          // One rectangle per row; a row of the line feed alone is no row.
          const tops = new Map();
          for (const r of range.getClientRects()) {
            if (r.width === 0) continue;
            const top = Math.round(r.top);
            tops.set(top, Math.min(tops.get(top) ?? Infinity, r.left));
          }
          return [...tops.values()];
        });
        const mark = getComputedStyle(lines[0], '::before');
        return {
          scroll: [box.scrollWidth, box.clientWidth],
          lineCount: lines.length,
          allLines: lines.every((line) => line.className === 'line'),
          rows,
          mark: [mark.content, mark.width, mark.backgroundColor],
          height: box.getBoundingClientRect().height,
        };
      });
      assert.ok(layout.scroll[0] <= layout.scroll[1],
        `the console scrolls sideways: ${layout.scroll[0]} px in ${layout.scroll[1]} px`);
      assert.equal(result.console.split('\n').length - 1, layout.lineCount,
        'one element per line of the program');
      assert.ok(layout.allLines);
      const wrapped = layout.rows.filter((starts) => starts.length > 1);
      assert.ok(wrapped.length > 0, 'no line wraps at 360 px');
      for (const starts of wrapped) {
        assert.ok(starts.slice(1).every((left) => left > starts[0] + 1),
          'a wrapped row starts where a line starts: ' + starts.join(', '));
      }
      assert.notEqual(layout.mark[0], 'none', 'no mark where a line starts');
      assert.notEqual(layout.mark[1], '0px');
    } finally {
      await page.setViewport({ width: 900, height: 1000 });
    }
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
