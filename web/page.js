// Runs kelvorn and drasket in the page: each run gets a fresh instance of the
// program with the chosen files in a directory of its own in memory, calls
// its main with their names as a user would type them, and shows its output
// and exit status. Nothing is sent anywhere; a result is offered as a
// download only when the program says it is done.
'use strict';

// The programs' texts that tell their two kinds of success apart.
const KELVORN_WARNING_END = 'Run DRASKET to strip\r\nthe excess code...\r\n';

const decoder = new TextDecoder('utf-8');

function byId(id) {
  return document.getElementById(id);
}

// The console as the program printed it: every CR LF ends a line; a lone CR
// or LF, which the programs never print, is shown as a sign of its own so
// that it cannot pass for a line end.
function consoleText(bytes) {
  return decoder
    .decode(bytes)
    .split('\r\n')
    .map((line) => line.replace(/\r/g, '\u240d').replace(/\n/g, '\u240a'))
    .join('\n');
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

// One task of the page: its controls and what it shows.
function task(prefix, button) {
  return {
    button: byId(button),
    status: byId(prefix + '-status'),
    console: byId(prefix + '-console'),
    download: byId(prefix + '-download'),
    section: byId(button).closest('section'),
  };
}

function showStatus(view, kind, text) {
  view.status.className = 'status ' + kind;
  view.status.textContent = text;
}

function clearResult(view) {
  view.console.textContent = '';
  const link = view.download;
  if (link.href) URL.revokeObjectURL(link.href);
  link.removeAttribute('href');
  link.download = '';
  link.textContent = '';
  link.hidden = true;
}

function offerDownload(view, name, bytes, what) {
  const link = view.download;
  link.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  link.download = name;
  link.textContent = 'Save ' + what + ' ' + name + ' (' + sizeText(bytes.length) + ')';
  link.hidden = false;
}

// What an exit status other than 0 means, the same for both programs.
function failureText(status, program, nothing) {
  if (status === 1) {
    return ['refused', 'exit status 1: refused. ' + program + ' ' + nothing +
      '; its message above says why.'];
  }
  if (status !== null && status >= 2 && status <= 162) {
    return ['failed', 'exit status ' + status + ': I/O error ' + status + '. The run stopped; ' +
      program + ' ' + nothing + '.'];
  }
  const shown = status === null ? 'none' : String(status);
  return ['failed', 'exit status ' + shown + ': ' + program + ' stopped unexpectedly; it ' +
    nothing + '.'];
}

function backupOutcome(result, inputs) {
  if (result.status !== 0) {
    return { kind: failureText(result.status, 'kelvorn', 'made no SPI patch') };
  }
  const made = [...result.after.keys()].filter((name) => !inputs.some((f) => f.name === name));
  if (made.length !== 1) {
    return { kind: ['failed', 'exit status 0, but kelvorn left no SPI patch to save.'] };
  }
  const name = made[0];
  const warned = decoder.decode(result.console).includes(KELVORN_WARNING_END);
  const text = warned
    ? 'exit status 0: done, with a warning: run drasket after the undo. This IPS patch makes ' +
      'the file longer. Save the SPI patch; after applying it to undo the IPS patch, restore ' +
      'the length in step 2.'
    : 'exit status 0: done. Save the SPI patch and keep it: applying it with your IPS patcher ' +
      'undoes the IPS patch.';
  return { kind: [warned ? 'warning' : 'done', text], name, bytes: result.after.get(name) };
}

function restoreOutcome(result, program) {
  if (result.status !== 0) {
    return { kind: failureText(result.status, 'drasket', 'changed no length') };
  }
  const bytes = result.after.get(program.name);
  if (bytes.length === program.bytes.length) {
    return {
      kind: ['done', 'exit status 0: done. The file already has its original length; ' +
        'there is nothing to save.'],
    };
  }
  return {
    kind: ['done', 'exit status 0: done. Save the program file at its original length, ' +
      sizeText(bytes.length) + '.'],
    name: program.name,
    bytes,
  };
}

// Lets the browser show the working state before the program takes the
// page's thread for its run.
function nextPaint() {
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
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
    const inputs = inputsFor(first, second);
    if (!inputs) {
      showStatus(view, 'refused', 'Both files are named ' + first.name + ' but differ. ' +
        'Rename one of them and choose it again.');
      return;
    }
    showStatus(view, 'working', how.working);
    await nextPaint();
    const result = await runProgram(how.factory, inputs, [first.name, second.name]);
    view.console.textContent = consoleText(result.console);
    const outcome = how.outcome(result, inputs, first);
    showStatus(view, outcome.kind[0], outcome.kind[1]);
    if (outcome.name) offerDownload(view, outcome.name, outcome.bytes, how.what);
  } catch (error) {
    console.error(error);
    showStatus(view, 'failed', 'The page could not run the program: ' + error);
  } finally {
    view.button.disabled = false;
    view.section.removeAttribute('aria-busy');
  }
}

// ---- file choosers and dropping ----

function showChosen(input) {
  const note = byId(input.id + '-chosen');
  const file = input.files[0];
  note.textContent = file ? 'Chosen: ' + file.name + ', ' + sizeText(file.size)
    : 'or drop the file here';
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
  for (const id of ['program-file', 'patch-file', 'restored-file', 'spi-file']) {
    makeDropZone(byId(id));
  }
  const backup = task('backup', 'make-backup');
  backup.button.addEventListener('click', () => runTask(backup, {
    factory: make_kelvorn,
    first: 'program-file',
    second: 'patch-file',
    missing: 'Choose the program file and the IPS patch first.',
    working: 'Working: kelvorn is reading both files…',
    what: 'the SPI patch',
    outcome: (result, inputs) => backupOutcome(result, inputs),
  }));
  const restore = task('restore', 'fix-length');
  restore.button.addEventListener('click', () => runTask(restore, {
    factory: make_drasket,
    first: 'restored-file',
    second: 'spi-file',
    missing: 'Choose the restored program file and the SPI patch first.',
    working: 'Working: drasket is checking the SPI patch against the file…',
    what: 'the program file',
    outcome: (result, inputs, program) => restoreOutcome(result, program),
  }));
}

start();
