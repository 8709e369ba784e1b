// Runs kelvorn, ips-apply and drasket in the page: each run gets a fresh
// instance of the program with the chosen files in a directory of its own in
// memory, calls its main with their names as a user would type them, and
// shows its output and exit status. Nothing is sent anywhere; a result is
// offered as a download only when the program says it is done.
'use strict';

// Written in by web/build.sh from the programs' own sources: kelvorn's
// warning, which tells its two kinds of success apart, and the exit statuses
// of a stop on an I/O error, the lowest and the highest of the I/O codes.
const KELVORN_WARNING = '@KELVORN_WARNING@';
const IO_STOP_LOWEST = Number('@IO_STOP_LOWEST@');
const IO_STOP_HIGHEST = Number('@IO_STOP_HIGHEST@');

const decoder = new TextDecoder('utf-8');

function byId(id) {
  return document.getElementById(id);
}

// The console as the program printed it: every CR LF ends a line; a lone CR
// or LF, which the programs never print, is shown as a sign of its own so
// that it cannot pass for a line end.
function consoleLines(bytes) {
  return decoder
    .decode(bytes)
    .split('\r\n')
    .map((line) => line.replace(/\r/g, '\u240d').replace(/\n/g, '\u240a'));
}

// One element per line, so that the page can mark where each line starts
// when the box is too narrow for it. The text stays the program's, one line
// per line: the element's text is the lines joined by line feeds.
function showConsole(box, bytes) {
  box.replaceChildren();
  const lines = consoleLines(bytes);
  const last = lines.length - 1;
  lines.forEach((line, i) => {
    // After the closing CR LF there is no line.
    if (i === last && line === '') return;
    const element = document.createElement('span');
    element.className = 'line';
    element.textContent = i < last ? line + '\n' : line;
    box.append(element);
  });
}

function sizeText(count) {
  return count.toLocaleString('en-US') + (count === 1 ? ' byte' : ' bytes');
}

// Runs `factory`'s program in a fresh instance on `files` (name and bytes)
// in an empty directory. Returns the exit status (null when the program did
// not end by itself), its console bytes and the directory's files after the
// run.
async function runProgram(factory, files, args) {
  const out = [];
  const program = await factory({
    stdout: (byte) => out.push(byte),
    stderr: (byte) => out.push(byte),
    print: (text) => console.log(text),
    printErr: (text) => console.warn(text),
  });
  const fs = program.FS;
  fs.mkdir('/run', 0o755);
  fs.chdir('/run');
  for (const file of files) fs.writeFile(file.name, file.bytes);
  // The usual umask of a shell; emscripten's own, 0777, would leave a file
  // that the program creates with the rights it allows unreadable.
  program._umask(0o022);
  let status = null;
  try {
    status = program.callMain(args);
  } catch (error) {
    console.error(error);
  }
  const after = new Map();
  for (const name of fs.readdir('/run')) {
    if (name === '.' || name === '..') continue;
    if (fs.isFile(fs.stat(name).mode)) after.set(name, fs.readFile(name));
  }
  return { status, console: Uint8Array.from(out), after };
}

async function chosen(input) {
  const file = input.files[0];
  if (!file) return null;
  return { name: file.name, bytes: new Uint8Array(await file.arrayBuffer()) };
}

// kelvorn reads a patch whose name holds ".ips" in any letter case (a to z
// only) under that name, and for any other name looks for NAME.ips, which
// the page cannot make beside it. So such a patch is given to kelvorn as
// NAME.ips, and the SPI patch is named NAME.spi.
function holdsIps(name) {
  return name.replace(/[a-z]/g, (c) => c.toUpperCase()).includes('.IPS');
}

function asKelvornReadsIt(patch) {
  return holdsIps(patch.name) ? patch : { name: patch.name + '.ips', bytes: patch.bytes };
}

// Two choosers may hold files of one name only when they hold the same bytes:
// that is the same file chosen twice, and the program gets it once, as it
// would from the command line. Different files of one name cannot sit in one
// directory under their own names.
function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function inputsFor(first, second) {
  if (first.name !== second.name) return [first, second];
  return sameBytes(first.bytes, second.bytes) ? [first] : null;
}

// How many bytes follow an IPS patch's end marker, or null where the marker
// is not found. After "PATCH" come records, each a 3-byte offset and a 2-byte
// size followed by that many bytes, or by a 2-byte run length and the byte to
// repeat where the size is 0; the marker "EOF" stands where a record would
// start. kelvorn's SPI patch has its 3-byte original length after it; an IPS
// patch has nothing.
function bytesAfterMarker(bytes) {
  const at = (i, text) => [...text].every((c, k) => bytes[i + k] === c.charCodeAt(0));
  if (bytes.length < 5 || !at(0, 'PATCH')) return null;
  let i = 5;
  while (i + 3 <= bytes.length) {
    if (at(i, 'EOF')) return bytes.length - (i + 3);
    if (i + 5 > bytes.length) return null;
    const size = (bytes[i + 3] << 8) | bytes[i + 4];
    i += 5 + (size === 0 ? 3 : size);
  }
  return null;
}

// An IPS patch in the undo's SPI box would be applied over the patched file
// and the result offered as the original: it is refused before anything
// runs. Anything else that is no SPI patch is ips-apply's to judge.
function undoRefusal(program, spi) {
  if (bytesAfterMarker(spi.bytes) !== 0) return null;
  return 'Refused: ' + spi.name + ' is an IPS patch, not an SPI patch: it has no original ' +
    'length after its end marker. Choose the SPI patch that kelvorn made.';
}

// What a program shows: its status line, the checksums it printed, its
// console and the file it offers.
function output(prefix) {
  return {
    status: byId(prefix + '-status'),
    checksums: byId(prefix + '-checksums'),
    console: byId(prefix + '-console'),
    download: byId(prefix + '-download'),
  };
}

// One task of the page: its button and its outputs; task 1 has a second one
// for ips-apply, shown once that runs.
function task(prefix, button, patchedPrefix) {
  const view = output(prefix);
  view.button = byId(button);
  view.section = view.button.closest('section');
  if (patchedPrefix) {
    view.patched = output(patchedPrefix);
    view.patched.box = byId(patchedPrefix);
  }
  return view;
}

// The status in plain words first; the exit status, where a program ran, in
// small beside them for those who look it up.
function showStatus(view, kind, text, status) {
  view.status.className = 'status ' + kind;
  view.status.textContent = text;
  if (status === undefined) return;
  const code = document.createElement('small');
  code.className = 'exit';
  code.textContent = 'exit status ' + (status === null ? 'none' : String(status));
  view.status.append(' ', code);
}

// ips-apply prints the CRC32 of the file it was given and of the file it
// wrote, each on a line of its own; an older ips-apply prints them only when
// it writes an undo. Returns both as printed, or null when either is not in
// the console.
function checksumsIn(lines) {
  const found = {};
  for (const line of lines) {
    const match = /^ {2}(Target|Result) CRC32 : ([0-9A-F]{8})$/.exec(line);
    if (match) found[match[1]] = match[2];
  }
  return found.Target && found.Result ? found : null;
}

function showChecksums(view, bytes) {
  const box = view.checksums;
  if (!box) return;
  const sums = checksumsIn(consoleLines(bytes));
  box.textContent = sums
    ? 'CRC32 of the file given: ' + sums.Target + ', of the file made: ' + sums.Result
    : '';
  box.hidden = !sums;
}

function clearOutput(view) {
  view.status.className = 'status';
  view.status.textContent = '';
  if (view.checksums) {
    view.checksums.textContent = '';
    view.checksums.hidden = true;
  }
  view.console.replaceChildren();
  const link = view.download;
  if (link.href) URL.revokeObjectURL(link.href);
  link.removeAttribute('href');
  link.download = '';
  link.textContent = '';
  link.hidden = true;
}

function clearResult(view) {
  clearOutput(view);
  if (view.patched) {
    clearOutput(view.patched);
    view.patched.box.hidden = true;
  }
}

function offerDownload(view, name, bytes, what) {
  const link = view.download;
  link.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  link.download = name;
  link.textContent = 'Save ' + what + ' ' + name + ' (' + sizeText(bytes.length) + ')';
  link.hidden = false;
}

function show(view, result, outcome) {
  showConsole(view.console, result.console);
  showStatus(view, outcome.kind[0], outcome.kind[1], result.status);
  showChecksums(view, result.console);
  if (outcome.name) offerDownload(view, outcome.name, outcome.bytes, outcome.what);
}

// What an exit status other than 0 means, the same for every program.
function failureText(status, program, nothing) {
  if (status === 1) {
    return ['refused', 'Refused: ' + program + ' ' + nothing +
      '; its message in the console below says why.'];
  }
  if (status !== null && status >= IO_STOP_LOWEST && status <= IO_STOP_HIGHEST) {
    return ['failed', 'I/O error ' + status + ': the run stopped; ' + program + ' ' + nothing +
      '.'];
  }
  return ['failed', 'Stopped unexpectedly: ' + program + ' ' + nothing + '.'];
}

function backupOutcome(result, inputs) {
  if (result.status !== 0) {
    return { kind: failureText(result.status, 'kelvorn', 'made no SPI patch') };
  }
  const made = [...result.after.keys()].filter((name) => !inputs.some((f) => f.name === name));
  if (made.length !== 1) {
    return { kind: ['failed', 'Failed: kelvorn ended as done but left no SPI patch to save.'] };
  }
  const name = made[0];
  const warned = decoder.decode(result.console).includes(KELVORN_WARNING);
  const text = warned
    ? 'Done, with a warning: this IPS patch makes the file longer. Save the ' +
      'SPI patch. The undo in step 2 gives the file its original length back; after an undo ' +
      'with another IPS patcher that leaves the file longer, restore the length in step 3.'
    : 'Done. Save the SPI patch and keep it: applying it, in step 2 or with ' +
      'your IPS patcher, undoes the IPS patch.';
  return {
    kind: [warned ? 'warning' : 'done', text],
    name,
    bytes: result.after.get(name),
    what: 'the SPI patch',
  };
}

// The name of ips-apply's output beside the program file: its own name with
// the tag before its extension ("game (patched).sfc"), and a number added
// while an input has that name. ips-apply writes a new file there rather than
// patch the program file in place: the page offers the result to save and
// keeps no undo of its own.
function outputName(name, tag, inputs) {
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const extension = dot > 0 ? name.slice(dot) : '';
  const taken = new Set(inputs.map((file) => file.name));
  let candidate = stem + ' (' + tag + ')' + extension;
  for (let n = 2; taken.has(candidate); n++) candidate = stem + ' (' + tag + ' ' + n + ')' + extension;
  return candidate;
}

// ips-apply writes its result under `output`, which the page offers.
function applyOutcome(result, output, nothing, done, what) {
  if (result.status !== 0) return { kind: failureText(result.status, 'ips-apply', nothing) };
  const bytes = result.after.get(output);
  if (!bytes) return { kind: ['failed', 'Failed: ips-apply ended as done but left no file to save.'] };
  return {
    kind: ['done', 'Done. ' + done + ', ' + sizeText(bytes.length) + '.'],
    name: output,
    bytes,
    what,
  };
}

function restoreOutcome(result, program) {
  if (result.status !== 0) {
    return { kind: failureText(result.status, 'drasket', 'changed no length') };
  }
  const bytes = result.after.get(program.name);
  if (bytes.length === program.bytes.length) {
    return {
      kind: ['done', 'Done. The file already has its original length; ' +
        'there is nothing to save.'],
    };
  }
  return {
    kind: ['done', 'Done. Save the program file at its original length, ' +
      sizeText(bytes.length) + '.'],
    name: program.name,
    bytes,
    what: 'the program file',
  };
}

// Lets the browser show the working state before the program takes the
// page's thread for its run.
function nextPaint() {
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
}

// Task 1: kelvorn, and only once it is done, ips-apply on the same files.
async function backUpAndPatch(view, program, patch, inputs) {
  const result = await runProgram(make_kelvorn, inputs, [program.name, patch.name]);
  const outcome = backupOutcome(result, inputs);
  show(view, result, outcome);
  if (!outcome.name) return;
  const patched = view.patched;
  patched.box.hidden = false;
  showStatus(patched, 'working', 'Working: ips-apply is patching the program file…');
  await nextPaint();
  const output = outputName(program.name, 'patched', inputs);
  const applied = await runProgram(make_ips_apply, inputs, [patch.name, program.name, output]);
  show(patched, applied, applyOutcome(applied, output, 'patched no file',
    'Save the patched program file and use it in place of the original', 'the patched file'));
}

async function undo(view, program, spi, inputs) {
  const output = outputName(program.name, 'original', inputs);
  const result = await runProgram(make_ips_apply, inputs, [spi.name, program.name, output]);
  show(view, result, applyOutcome(result, output, 'changed no file',
    'Save the program file as it was before patching', 'the original'));
}

async function restoreLength(view, program, spi, inputs) {
  const result = await runProgram(make_drasket, inputs, [program.name, spi.name]);
  show(view, result, restoreOutcome(result, program));
}

async function runTask(view, how) {
  view.button.disabled = true;
  view.section.setAttribute('aria-busy', 'true');
  clearResult(view);
  try {
    const first = await chosen(byId(how.first));
    const second = await chosen(byId(how.second));
    if (!first || !second) {
      showStatus(view, 'refused', how.missing);
      return;
    }
    const given = how.rename ? how.rename(second) : second;
    const inputs = inputsFor(first, given);
    if (!inputs) {
      const why = given === second ? 'Both files are named ' + first.name + ' but differ. '
        : 'The IPS patch ' + second.name + ' is given to kelvorn as ' + given.name +
          ', the name of the program file. ';
      showStatus(view, 'refused', why + 'Rename one of them and choose it again.');
      return;
    }
    const refusal = how.refuse ? how.refuse(first, second) : null;
    if (refusal) {
      showStatus(view, 'refused', refusal);
      return;
    }
    showStatus(view, 'working', how.working);
    await nextPaint();
    await how.run(view, first, given, inputs);
  } catch (error) {
    console.error(error);
    showStatus(view, 'failed', 'The page could not run the program: ' + error);
  } finally {
    view.button.disabled = false;
    view.section.removeAttribute('aria-busy');
    // The status and its Save button, right below the button, into sight
    // where the window is short and the button sat at its bottom edge.
    view.status.parentElement.scrollIntoView({ block: 'nearest' });
  }
}

// ---- file choosers and dropping ----

function showChosen(input) {
  const note = byId(input.id + '-chosen');
  const file = input.files[0];
  if (!file) {
    note.textContent = 'or drop the file here';
    return;
  }
  note.textContent = 'Chosen: ' + file.name + ', ' + sizeText(file.size);
  if (input.id === 'patch-file' && !holdsIps(file.name)) {
    note.textContent += '. Its name lacks .ips: kelvorn is given it as ' + file.name +
      '.ips and names the SPI patch ' + file.name + '.spi.';
  }
}

function makeDropZone(input) {
  const zone = input.closest('.chooser');
  zone.addEventListener('dragover', (event) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    zone.classList.add('over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (event) => {
    event.preventDefault();
    zone.classList.remove('over');
    const files = event.dataTransfer.files;
    if (files.length === 0) return;
    // One file per chooser: the first of several dropped.
    const one = new DataTransfer();
    one.items.add(files[0]);
    input.files = one.files;
    showChosen(input);
  });
  input.addEventListener('change', () => showChosen(input));
}

function start() {
  // A file dropped beside a chooser would otherwise replace the page.
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (event) => event.preventDefault());
  }
  for (const input of document.querySelectorAll('.chooser input[type=file]')) {
    makeDropZone(input);
  }
  const backup = task('backup', 'make-backup', 'patched');
  backup.button.addEventListener('click', () => runTask(backup, {
    first: 'program-file',
    second: 'patch-file',
    rename: asKelvornReadsIt,
    missing: 'Choose the program file and the IPS patch first.',
    working: 'Working: kelvorn is reading both files…',
    run: backUpAndPatch,
  }));
  const undoView = task('undo', 'undo');
  undoView.button.addEventListener('click', () => runTask(undoView, {
    first: 'undo-program',
    second: 'undo-spi',
    missing: 'Choose the patched program file and the SPI patch first.',
    refuse: undoRefusal,
    working: 'Working: ips-apply is applying the SPI patch…',
    run: undo,
  }));
  const restore = task('restore', 'fix-length');
  restore.button.addEventListener('click', () => runTask(restore, {
    first: 'restored-file',
    second: 'spi-file',
    missing: 'Choose the restored program file and the SPI patch first.',
    working: 'Working: drasket is checking the SPI patch against the file…',
    run: restoreLength,
  }));
}

start();
