// Drives the single-file page in headless Chromium as a user would: chooses
// files, presses a task's button, reads what the page shows and saves what
// it offers. Shared by the browser test and the benchmark.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import puppeteer from 'puppeteer-core';

// The page's three tasks: their controls, by the ids the page keeps stable.
// Task 1 shows a second program's result, ips-apply's, under kelvorn's.
export const TASKS = {
  backup: {
    inputs: ['program-file', 'patch-file'],
    button: 'make-backup',
    console: 'backup-console',
    status: 'backup-status',
    checksums: 'backup-checksums',
    download: 'backup-download',
    then: {
      box: 'patched',
      console: 'patched-console',
      status: 'patched-status',
      checksums: 'patched-checksums',
      download: 'patched-download',
    },
  },
  undo: {
    inputs: ['undo-program', 'undo-spi'],
    button: 'undo',
    console: 'undo-console',
    status: 'undo-status',
    checksums: 'undo-checksums',
    download: 'undo-download',
  },
  restore: {
    inputs: ['restored-file', 'spi-file'],
    button: 'fix-length',
    console: 'restore-console',
    status: 'restore-status',
    checksums: 'restore-checksums',
    download: 'restore-download',
  },
};

// CHROMIUM names the browser; otherwise the first chromium on PATH.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // not this one
    }
  }
  throw new Error('no chromium on PATH; set CHROMIUM');
}

// The console text as the page must show it from the program's bytes: a line
// per CR LF, a lone CR or LF as a sign of its own.
export function consoleText(bytes) {
  return new TextDecoder('utf-8')
    .decode(bytes)
    .split('\r\n')
    .map((line) => line.replace(/\r/g, '\u240d').replace(/\n/g, '\u240a'))
    .join('\n');
}

// Opens the page from disk in a fresh browser whose profile and downloads
// live in `work`. Every request the browser makes for the page is recorded,
// and every script error.
export async function openPage(pagePath, work) {
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-dev-shm-usage',
  ];
  // Chromium refuses to start as root with its sandbox on.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: findChromium(),
    headless: true,
    userDataDir: join(work, 'profile'),
    args,
  });
  const page = await browser.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (request) => requests.push(request.url()));
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  const url = pathToFileURL(pagePath).href;
  await page.goto(url, { waitUntil: 'load' });
  const cdp = await browser.target().createCDPSession();
  const downloads = new Map();
  cdp.on('Browser.downloadWillBegin', (event) => {
    downloads.set(event.guid, { name: event.suggestedFilename });
  });
  cdp.on('Browser.downloadProgress', (event) => {
    const entry = downloads.get(event.guid);
    if (entry && event.state !== 'inProgress') {
      entry.state = event.state;
      entry.done?.();
    }
  });
  return { browser, page, url, requests, errors, cdp, downloads, work, saved: 0 };
}

async function text(page, id) {
  return page.$eval('#' + id, (element) => element.textContent);
}

// Clicks the download link and waits for the browser to save the file into
// a directory of its own; returns its name and bytes.
async function save(session, id) {
  const dir = join(session.work, 'downloads', String(++session.saved));
  mkdirSync(dir, { recursive: true });
  await session.cdp.send('Browser.setDownloadBehavior', {
    behavior: 'allow',
    downloadPath: dir,
    eventsEnabled: true,
  });
  const before = new Set(session.downloads.keys());
  await session.page.click('#' + id);
  const deadline = Date.now() + 30000;
  for (;;) {
    const fresh = [...session.downloads.entries()].find(([guid]) => !before.has(guid));
    if (fresh && fresh[1].state) {
      if (fresh[1].state !== 'completed') throw new Error('download ' + fresh[1].state);
      const files = readdirSync(dir);
      if (files.length !== 1) throw new Error('download left ' + files.join(', '));
      return { name: fresh[1].name, saved: files[0], bytes: readFileSync(join(dir, files[0])) };
    }
    if (Date.now() > deadline) throw new Error('no download within 30 s');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Chooses `paths` (one per input of the task) and runs the task with a click,
// or with Enter on the focused button when `keyboard` is set. Returns what
// the page shows and offers, and the time from the press to the result.
export async function runTask(session, taskName, paths, { keyboard = false } = {}) {
  const task = TASKS[taskName];
  const page = session.page;
  for (let i = 0; i < task.inputs.length; i++) {
    const input = await page.$('#' + task.inputs[i]);
    await input.uploadFile(paths[i]);
  }
  return press(session, taskName, { keyboard });
}

// Runs the task on whatever its inputs hold now.
export async function press(session, taskName, { keyboard = false } = {}) {
  const task = TASKS[taskName];
  const page = session.page;
  // Every state the status passes through, and whether the button could be
  // pressed again meanwhile.
  await page.evaluate((status, button) => {
    const seen = [];
    window.statesSeen = seen;
    new MutationObserver(() => {
      const element = document.getElementById(status);
      seen.push({ kind: element.className, text: element.textContent,
        buttonDisabled: document.getElementById(button).disabled });
    }).observe(document.getElementById(status), { attributes: true, childList: true });
  }, task.status, task.button);
  const started = performance.now();
  if (keyboard) {
    await page.focus('#' + task.button);
    await page.keyboard.press('Enter');
  } else {
    await page.click('#' + task.button);
  }
  await page.waitForFunction(
    (button, status) =>
      !document.getElementById(button).disabled &&
      !document.getElementById(status).classList.contains('working'),
    { polling: 'mutation', timeout: 60000 },
    task.button,
    task.status,
  );
  const ms = performance.now() - started;
  const result = {
    states: await page.evaluate(() => window.statesSeen),
    ...(await shown(session, task)),
    ms,
  };
  if (task.then) {
    const hidden = await page.$eval('#' + task.then.box, (e) => e.hidden);
    result.then = { hidden, ...(await shown(session, task.then)) };
  }
  return result;
}

// One program's result on the page: its status line, the checksums beside
// it, console text and the file it offers, saved; and whether the console
// stands below the status.
async function shown(session, ids) {
  const page = session.page;
  const link = await page.$eval('#' + ids.download, (a) => ({
    hidden: a.hidden,
    href: a.getAttribute('href'),
    name: a.getAttribute('download'),
  }));
  const offered = !link.hidden && link.href !== null;
  return {
    status: await text(page, ids.status),
    statusClass: await page.$eval('#' + ids.status, (e) => e.className),
    // The exit status, in small beside the words, where a program ran.
    exit: await page.$eval('#' + ids.status, (e) => e.querySelector('small.exit')?.textContent ??
      null),
    console: await text(page, ids.console),
    // The checksums shown beside the status, or null when none are.
    checksums: await page.$eval('#' + ids.checksums, (e) => (e.hidden ? null : e.textContent)),
    consoleBelow: await page.evaluate((status, box) => {
      const a = document.getElementById(status).getBoundingClientRect();
      const b = document.getElementById(box).getBoundingClientRect();
      return b.top >= a.bottom;
    }, ids.status, ids.console),
    link,
    download: offered ? await save(session, ids.download) : null,
  };
}

// Puts a file into a chooser by dropping it there, as from a file manager.
export async function dropFile(session, inputId, name, bytes) {
  await session.page.evaluate(
    (id, fileName, data) => {
      const input = document.getElementById(id);
      const zone = input.closest('.chooser');
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(data)], fileName));
      for (const type of ['dragenter', 'dragover', 'drop']) {
        zone.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true,
          dataTransfer: transfer }));
      }
    },
    inputId,
    name,
    [...bytes],
  );
}

export function pageOrFail(path) {
  if (!path || !existsSync(path)) throw new Error('page not found: ' + path);
  return path;
}
