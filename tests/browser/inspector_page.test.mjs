// Drives the inspector page in headless Chromium against the real programs:
// the development relay, the sample local server and the client with its
// inspector, each on a free loopback port. Webhooks go to the relay's public
// URL; the page must show them live, as text, and replay them, and show any
// body, however deep or large, at once. The page is opened at the address
// the client prints, with its access token.
//
//   QUORVANEL_BINARY=... QUORVANEL_RELAY_BINARY=...
//   QUORVANEL_SAMPLE_SERVER_BINARY=... node inspector_page.test.mjs
//
// Optional: QUORVANEL_CHROMIUM (the browser), INSPECTOR_SCREENSHOT (where
// the picture of the page goes; default beside the client binary).
import {spawn} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// Installed by npm ci here (scripts/setup.sh does it).
const puppeteer = await import('puppeteer-core').then(
    (module) => module.default, () => {
      console.error('inspector page: FAILED: puppeteer-core is not ' +
                    'installed: run npm ci in tests/browser');
      process.exit(1);
    });

const kWaitMs = 15000;  // one step: a process starting, a row appearing
const kTestMs = 150000;  // the whole run
const kChromiumFlags = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update',
  '--disable-sync',
];

// The webhooks the test sends, by role. `push` carries the characters a
// shell or a JSON re-indent could get wrong; `hostile` carries markup in
// every place the page shows.
const kWebhooks = {
  push: {
    path: '/hooks/github?delivery=7',
    headers: {
      'Content-Type': 'application/json',
      'X-GitHub-Event': 'push',
      'X-Hub-Signature-256': 'sha256=' + '0'.repeat(64),
    },
    body: '{"zen":"it\'s $HOME `id` \\"quoted\\" \\\\ done",' +
        '"hook_id":12345678901234567890,"commits":[{"id":"a1"}],"empty":{}}',
  },
  build: {
    path: '/hooks/ci',
    headers: {'Content-Type': 'text/plain', 'X-Event-Type': 'build.finished'},
    body: 'build 42 finished\n',
  },
  hostile: {
    path: '/hooks/markup',
    headers: {
      'Content-Type': 'text/html',
      'X-Event-Type': '<img src=x onerror="window.__pwned=3">',
      'X-Note': '<script>window.__pwned=4</script><b>bold</b>',
    },
    body: '<img src=x onerror="window.__pwned=1">' +
        '<script>window.__pwned=2</script>',
  },
  broken: {
    path: '/hooks/broken',
    headers: {'Content-Type': 'application/json', 'X-Event-Type': 'order'},
    body: '{"order": 1,\n  "items": ]}',
  },
};

// Bodies that froze the former page: nesting that made its indentation
// grow with the square of the depth, and a body too long to lay out.
const kDeepBody = '['.repeat(20000) + ']'.repeat(20000);
// Just under the relay's limit of 10 MiB for a webhook's body.
const kLargeBody = '[' + '1234567,'.repeat(1249999) + '0]';
const kShownMs = 5000;  // selection to shown; about 100 s before
const kBodies = {
  deep: {path: '/hooks/deep', headers: {'Content-Type': 'application/json'},
         body: kDeepBody},
  large: {path: '/hooks/large', headers: {'Content-Type': 'application/json'},
          body: kLargeBody},
  small: {path: '/hooks/small', headers: {'Content-Type': 'application/json'},
          body: '{"small":true}'},
  // curl would read the brackets and braces as 3 x 2 URLs.
  globs: {path: '/g[1-3]{a,b}', headers: {'Content-Type': 'application/json'},
          body: '{"glob":"[1-3]{a,b}"}'},
};

class TestFailure extends Error {}

function check(condition, message) {
  if (!condition) throw new TestFailure(message);
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((resolve, reject) => {
    timer = setTimeout(
        () => reject(new TestFailure(`${what}: no result in ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// ---- child processes ---------------------------------------------------

const children = [];

class Child {
  constructor(name, file, args, env) {
    this.name = name;
    this.output = '';
    this.waiters = [];
    this.process = spawn(file, args, {env, stdio: ['ignore', 'pipe', 'pipe']});
    this.exited = new Promise((resolve) => {
      this.process.on('exit', (code, signal) => resolve({code, signal}));
      this.process.on('error', (error) => {
        this.output += `\n[could not start: ${error.message}]`;
        resolve({code: null, signal: null});
      });
    });
    for (const stream of [this.process.stdout, this.process.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (text) => this.append(text));
    }
    children.push(this);
  }

  append(text) {
    this.output += text;
    this.waiters = this.waiters.filter((waiter) => !waiter());
  }

  // Waits until `ready` holds for the output so far; returns its result.
  waitUntil(ready, what) {
    return withTimeout(new Promise((resolve) => {
      const test = () => {
        const result = ready(this.output);
        if (result) resolve(result);
        return Boolean(result);
      };
      if (!test()) this.waiters.push(test);
    }), kWaitMs, `${this.name}: ${what}`);
  }

  // The first match of `pattern` in the output, waiting for it.
  waitFor(pattern, what) {
    return this.waitUntil((output) => pattern.exec(output), what);
  }

  count(pattern) {
    return (this.output.match(new RegExp(pattern.source, 'g')) || []).length;
  }

  async stop() {
    if (this.process.exitCode !== null || this.process.signalCode !== null) {
      return;
    }
    this.process.kill('SIGTERM');
    try {
      await withTimeout(this.exited, 5000, `${this.name} stopping`);
    } catch {
      this.process.kill('SIGKILL');
    }
  }
}

function childEnv(extra) {
  const env = {...process.env, NO_COLOR: '1'};
  // Nothing from the caller's session may change what the client does;
  // only `extra`.
  for (const name of ['QUORVANEL_API_KEY', 'QUORVANEL_INSPECT',
                      'QUORVANEL_INSPECT_TOKEN', 'QUORVANEL_WEBHOOK_SECRET',
                      'QUORVANEL_WEBHOOK_SECRET_GITHUB',
                      'QUORVANEL_WEBHOOK_SECRET_STRIPE',
                      'QUORVANEL_WEBHOOK_SECRET_STANDARD_WEBHOOKS',
                      'QUORVANEL_WEBHOOK_SECRET_SHOPIFY',
                      'QUORVANEL_WEBHOOK_SECRET_SLACK',
                      'HTTP_PROXY', 'HTTPS_PROXY',
                      'http_proxy', 'https_proxy', 'ALL_PROXY', 'all_proxy']) {
    delete env[name];
  }
  return {...env, ...extra};
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

function requiredEnv(name) {
  const value = process.env[name];
  check(value && fs.existsSync(value), `${name} must name a built program`);
  return value;
}

async function startPrograms() {
  const relay = new Child('relay', requiredEnv('QUORVANEL_RELAY_BINARY'),
                          ['--addr', '127.0.0.1:0'], childEnv());
  const sample =
      new Child('sample server', requiredEnv('QUORVANEL_SAMPLE_SERVER_BINARY'),
                ['--port', '0'], childEnv());
  const relayPort =
      (await relay.waitFor(/relay listening on 127\.0\.0\.1:(\d+)\n/,
                           'listening'))[1];
  const localPort =
      (await sample.waitFor(/sample server listening on 127\.0\.0\.1:(\d+)\D/,
                            'listening'))[1];
  const inspectPort = await freePort();
  const client = new Child(
      'client', requiredEnv('QUORVANEL_BINARY'),
      ['listen', localPort, `--inspect=${inspectPort}`],
      childEnv({QUORVANEL_SERVER: `ws://127.0.0.1:${relayPort}/tunnel`}));
  const forwarding =
      (await client.waitFor(/Forwarding +(http:\/\/\S+)\r?\n/, 'tunnel URL'))[1];
  // The banner names the page, with its token, once the inspector listens.
  const pageUrl =
      (await client.waitFor(/Inspect +(http:\/\/\S+)\r?\n/, 'inspector URL'))[1];
  const address = new URL(pageUrl);
  const token = address.searchParams.get('token');
  check(address.origin === `http://127.0.0.1:${inspectPort}` &&
            address.pathname === '/' && /^[0-9a-f]{16,}$/.test(token || ''),
        `the inspector's address reads ${pageUrl}`);
  return {
    relay, sample, client, forwarding, pageUrl, token, relayPort,
    inspector: address.origin,
    localPort: Number(localPort),
  };
}

// The header field that opens the inspector's API.
function bearer(programs) {
  return {Authorization: `Bearer ${programs.token}`};
}

// ---- HTTP over loopback ------------------------------------------------

// `url` names the server; `rawPath`, when given, goes as it is, where a
// URL would have its path percent-encoded ("{" and "}" among others).
function request(url, {method = 'GET', headers = {}, body = '', rawPath} = {}) {
  const target = new URL(url);
  const options = {
    host: target.hostname, port: target.port, method, headers,
    path: rawPath || target.pathname + target.search,
  };
  return withTimeout(new Promise((resolve, reject) => {
    const outgoing = http.request(options, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => text += chunk);
      response.on('end', () => resolve({status: response.statusCode, text}));
    });
    outgoing.on('error', reject);
    outgoing.end(body);
  }), kWaitMs, `${method} ${url}`);
}

async function sendWebhook(forwarding, webhook) {
  const answer = await request(forwarding, {
    rawPath: new URL(forwarding).pathname + webhook.path,
    method: 'POST',
    headers: webhook.headers,
    body: webhook.body,
  });
  check(answer.status === 200,
        `webhook to ${webhook.path}: status ${answer.status}: ${answer.text}`);
}

// A loopback server that records one request.
function startRecorder() {
  let resolveRequest;
  const received = new Promise((resolve) => resolveRequest = resolve);
  const server = http.createServer((incoming, response) => {
    let body = '';
    incoming.setEncoding('utf8');
    incoming.on('data', (chunk) => body += chunk);
    incoming.on('end', () => {
      resolveRequest({
        method: incoming.method, url: incoming.url,
        headers: incoming.headers, body,
      });
      response.end('recorded');
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port, received,
      close: () => server.close(),
    }));
  });
}

function runShell(command, env) {
  return withTimeout(new Promise((resolve) => {
    const shell =
        spawn('sh', ['-c', command], {env, stdio: ['ignore', 'ignore', 'inherit']});
    shell.on('exit', (code) => resolve(code));
    shell.on('error', () => resolve(-1));
  }), kWaitMs, 'the curl command');
}

// ---- the page -----------------------------------------------------------

// What the list shows, row by row, newest first.
function listRows(page) {
  return page.$$eval('#event-list li', (rows) => rows.map((row) => ({
    id: Number(row.dataset.id),
    selected: row.getAttribute('aria-selected') === 'true',
    type: row.querySelector('.type').textContent,
    method: row.querySelector('.method').textContent,
    path: row.querySelector('.path').textContent,
    status: row.querySelector('.status').textContent,
    signature: row.querySelector('.signature').textContent,
    replay: row.querySelector('.replay').textContent,
  })));
}

// Waits until a row for `path` (and a replay mark starting with `replay`)
// shows its answer, and returns that row.
async function waitForRow(page, path, replay = '') {
  const matches = (row) => row.path === path && row.status !== 'pending' &&
      row.replay.startsWith(replay);
  try {
    await page.waitForFunction((wanted, replay) => {
      return [...document.querySelectorAll('#event-list li')].some((row) =>
        row.querySelector('.path').textContent === wanted &&
        row.querySelector('.status').textContent !== 'pending' &&
        row.querySelector('.replay').textContent.startsWith(replay));
    }, {timeout: kWaitMs}, path, replay);
  } catch {
    throw new TestFailure(`no answered row for ${path} ${replay}; the list ` +
                          `holds ${JSON.stringify(await listRows(page))}`);
  }
  return (await listRows(page)).find(matches);
}

// Waits until `ready` holds in the page; a timeout names `what`.
async function waitInPage(page, what, ready) {
  try {
    await page.waitForFunction(ready, {timeout: kWaitMs});
  } catch {
    throw new TestFailure(`no ${what} within ${kWaitMs} ms`);
  }
}

function text(page, selector) {
  return page.$eval(selector, (element) => element.textContent);
}

async function waitForText(page, selector, wanted) {
  try {
    await page.waitForFunction(
        (selector, wanted) => {
          const element = document.querySelector(selector);
          return element !== null && element.textContent.includes(wanted);
        },
        {timeout: kWaitMs}, selector, wanted);
  } catch {
    const shown = await text(page, selector).catch(() => '(missing)');
    throw new TestFailure(
        `${selector} should hold ${JSON.stringify(wanted)}; ` +
        `it holds ${JSON.stringify(shown)}`);
  }
}

// Selects an event with the mouse and waits for its details.
async function selectRow(page, id) {
  await page.click(`#event-${id}`);
  try {
    await page.waitForFunction(
        (heading) =>
          document.querySelector('#detail-heading').textContent === heading,
        {timeout: kWaitMs}, `Event ${id}`);
  } catch {
    throw new TestFailure(`event ${id} did not open: the details show ` +
                          `"${await text(page, '#detail-heading')}"`);
  }
}

async function openPage(pageUrl, userDataDir, problems) {
  const browser = await puppeteer.launch({
    executablePath: process.env.QUORVANEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir,
    args: kChromiumFlags,
    timeout: kWaitMs,
    protocolTimeout: kWaitMs * 2,
    downloadBehavior: {policy: 'allow', downloadPath: downloadFolder(userDataDir)},
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(kWaitMs);
  page.on('pageerror', (error) => problems.push(`page error: ${error}`));
  page.on('console', (message) => {
    if (/Content.Security.Policy/i.test(message.text())) {
      problems.push(`blocked by the page's policy: ${message.text()}`);
    }
  });
  await page.setViewport({width: 1280, height: 760});
  await page.goto(pageUrl, {waitUntil: 'load', timeout: kWaitMs});
  await waitForText(page, '#connection', 'Live');
  return {browser, page};
}

function downloadFolder(userDataDir) {
  return path.join(userDataDir, 'downloads');
}

// ---- the checks ----------------------------------------------------------

async function checkLiveRowAndKeyboard(page, programs) {
  await sendWebhook(programs.forwarding, kWebhooks.build);
  await sendWebhook(programs.forwarding, kWebhooks.push);
  const push = await waitForRow(page, kWebhooks.push.path);
  // Without a secret nothing is checked: the signature cell stays empty.
  check(push.type === 'push' && push.method === 'POST' &&
            push.status === '200' && push.signature === '',
        `the push row reads ${JSON.stringify(push)}`);
  const rows = await listRows(page);
  check(rows[0].id === push.id, 'the newest event is not on top');

  // From the filter box, Tab reaches the list; Enter selects the newest
  // event and the arrow keys move the selection.
  await page.focus('#filter');
  await page.keyboard.press('Tab');
  const focused = await page.evaluate(() => document.activeElement.id);
  check(focused === 'event-list', `Tab from the filter went to "${focused}"`);
  await page.keyboard.press('Enter');
  await waitForText(page, '#request-path', kWebhooks.push.path);
  await page.keyboard.press('ArrowDown');
  await waitForText(page, '#request-path', kWebhooks.build.path);
  await waitForText(page, '#request-body', kWebhooks.build.body);
  await page.keyboard.press('ArrowUp');
  await waitForText(page, '#request-path', kWebhooks.push.path);
  await waitForText(page, '#request-body', '"zen": "it\'s $HOME');
  // Re-indented, with the large number kept digit for digit.
  await waitForText(page, '#request-body', '\n  "hook_id": 12345678901234567890,');
  await waitForText(page, '#answer-status', '200');
  await waitForText(page, '#answer-body', '"ok": true');
  return push;
}

async function checkReplay(page, programs, push) {
  const before = programs.sample.count(/POST \/hooks\/github /);
  await page.focus('#replay');
  await page.keyboard.press('Enter');
  const replay = await waitForRow(page, kWebhooks.push.path, `↻ ${push.id}`);
  check(replay.id > push.id, 'the replay got no new id');
  await waitForText(page, '#detail-heading', `Event ${replay.id}`);
  await waitForText(page, '#action-status', `Replayed as event ${replay.id}`);
  const selected = (await listRows(page)).find((row) => row.selected);
  check(selected && selected.id === replay.id,
        'the replay is not the selected event');
  await programs.sample.waitUntil(
      () => programs.sample.count(/POST \/hooks\/github /) > before,
      'the replayed request');
}

async function checkMarkupStaysText(page, programs) {
  const hostile = kWebhooks.hostile;
  await sendWebhook(programs.forwarding, hostile);
  const row = await waitForRow(page, hostile.path);
  check(row.type === hostile.headers['X-Event-Type'],
        `the event type reads ${JSON.stringify(row.type)}`);
  await selectRow(page, row.id);
  check(await text(page, '#request-body') === hostile.body,
        'the markup body is not shown exactly as text');
  await waitForText(page, '#request-headers', hostile.headers['X-Note']);
  const dom = await page.evaluate(() => ({
    images: document.querySelectorAll('img').length,
    bolds: document.querySelectorAll('b').length,
    scripts: [...document.scripts].map((script) => script.src),
    pwned: typeof window.__pwned,
  }));
  check(dom.images === 0 && dom.bolds === 0,
        `markup from the network became elements: ${JSON.stringify(dom)}`);
  check(dom.scripts.length === 1 && dom.scripts[0].endsWith('/inspector.js'),
        `unexpected scripts: ${dom.scripts}`);
  check(dom.pwned === 'undefined', 'script from the network ran');
}

async function checkBrokenJson(page, programs) {
  const broken = kWebhooks.broken;
  await sendWebhook(programs.forwarding, broken);
  const row = await waitForRow(page, broken.path);
  await selectRow(page, row.id);
  await waitForText(page, '#request-body-note', 'line 2, column 12');
  check(await text(page, '#request-body') === broken.body,
        'the broken JSON body is not shown as received');
}

async function checkFilter(page) {
  // Each query and the paths it must leave, in list order.
  // The push event and its replay match by path and by event type.
  const pushes = [kWebhooks.push.path, kWebhooks.push.path];
  const cases = [
    {query: 'github', paths: pushes},
    {query: 'PUSH', paths: pushes},
    {query: 'hooks/ci', paths: [kWebhooks.build.path]},
    {query: 'order', paths: [kWebhooks.broken.path]},
    {query: 'post', paths: null},  // every event
    {query: '200', paths: null},  // every answered event
    {query: 'no-such-thing', paths: []},
  ];
  const all = (await listRows(page)).map((row) => row.path);
  for (const {query, paths} of cases) {
    await page.click('#filter', {clickCount: 3});
    await page.keyboard.type(query);
    const shown = (await listRows(page)).map((row) => row.path);
    const wanted = paths || all;
    check(JSON.stringify(shown) === JSON.stringify(wanted),
          `filter "${query}" shows ${JSON.stringify(shown)}, ` +
          `wanted ${JSON.stringify(wanted)}`);
  }
  await page.click('#filter', {clickCount: 3});
  await page.keyboard.press('Backspace');
  check((await listRows(page)).length === all.length,
        'an empty filter does not show every event again');
}

// The form names the schemes a replay will sign again, from the header
// fields as they stand in it (names in any case).
async function checkSchemeHint(page, push) {
  const cases = [
    {fields: 'X-Hub-Signature-256: sha256=1', hint: 'as github with'},
    {fields: 'x-hub-signature: sha1=1', hint: 'as github with'},
    {fields: 'Stripe-Signature: t=1,v1=2', hint: 'as stripe with'},
    {fields: 'webhook-signature: v1,Zm9v', hint: 'as standard-webhooks with'},
    {fields: 'X-Shopify-Hmac-Sha256: Zm9v', hint: 'as shopify with'},
    {fields: 'X-Slack-Signature: v0=1', hint: 'as slack with'},
    {fields: 'X-Hub-Signature: a\nStripe-Signature: b',
     hint: 'as github and stripe with'},
    {fields: 'Content-Type: text/plain', hint: 'No signature field'},
    {fields: 'no colon here', hint: 'Line 1 of the header fields'},
  ];
  await selectRow(page, push.id);
  await page.click('#edit');
  for (const {fields, hint} of cases) {
    await page.$eval('#edit-headers', (box, value) => {
      box.value = value;
      box.dispatchEvent(new Event('input'));
    }, fields);
    const shown = await text(page, '#edit-scheme');
    check(shown.includes(hint),
          `for ${JSON.stringify(fields)} the form says "${shown}"`);
  }
  await page.click('#edit-cancel');
  check(await page.$eval('#edit-form', (form) => form.hidden),
        'Cancel left the form open');
}

async function checkEditAndReplay(page, programs, push) {
  await selectRow(page, push.id);
  await page.click('#edit');
  await waitForText(page, '#edit-scheme', 'github');
  const edited = '{"edited":true}';
  const secret = 'it-is-a-secret';
  await page.$eval('#edit-body', (box) => box.value = '');
  await page.type('#edit-body', edited);
  await page.focus('#edit-headers');
  await page.keyboard.down('Control');
  await page.keyboard.press('End');
  await page.keyboard.up('Control');
  await page.keyboard.type('\nX-Replayed-By: the page test');
  await page.type('#edit-secret', secret);
  const before = programs.sample.count(/POST \/hooks\/github 15 bytes/);
  await page.click('#edit-send');
  await waitForText(page, '#action-status', 'Replayed as event');
  const left = await page.$eval('#edit-secret', (field) => field.value);
  check(left === '', 'the secret field still holds the secret');
  await waitForText(page, '#request-body', '"edited": true');
  await waitForText(page, '#request-headers', 'the page test');
  await waitForText(page, '#action-status', 'signed again for github');
  // The new signature is the edited body's, with the secret given.
  const signature = 'sha256=' +
      crypto.createHmac('sha256', secret).update(edited).digest('hex');
  await waitForText(page, '#request-headers', signature);
  await programs.sample.waitUntil(
      () => programs.sample.count(/POST \/hooks\/github 15 bytes/) > before,
      'the edited replay');
}

const kClipboard = ['clipboard-read', 'clipboard-write',
                    'clipboard-sanitized-write'];

// Copy as curl, with the clipboard allowed or not; returns the command as
// copied, or as the page offers it in its selected text box.
async function copyCurl(page, inspector, clipboardAllowed) {
  await page.browserContext().overridePermissions(
      inspector, clipboardAllowed ? kClipboard : []);
  await page.click('#copy-curl');
  if (clipboardAllowed) {
    await waitForText(page, '#action-status', 'Copied');
    return page.evaluate(() => navigator.clipboard.readText());
  }
  await waitInPage(page, 'the command box for a refused clipboard',
                   () => !document.querySelector('#curl-fallback').hidden);
  const box = await page.evaluate(() => {
    const element = document.activeElement;
    return {
      id: element.id, value: element.value,
      selected: element.selectionStart === 0 &&
          element.selectionEnd === element.value.length,
    };
  });
  check(box.id === 'curl-text' && box.selected,
        `the command is not selected in its box: ${JSON.stringify(box)}`);
  return box.value;
}

// Runs a copied command with sh; curl is wrapped so that the connection
// for localhost:<local port> goes to a recorder, while the copied words
// reach curl as the shell parses them, URL and Host field unchanged.
async function checkCurlResends(command, localPort) {
  const recorder = await startRecorder();
  try {
    const target = `localhost:${localPort}`;
    const wrapper = 'curl() { command curl --silent --show-error ' +
        `--connect-to '${target}:127.0.0.1:${recorder.port}' "$@"; }\n`;
    const code = await runShell(wrapper + command, childEnv());
    check(code === 0, `the curl command failed (${code}): ${command}`);
    const got = await withTimeout(recorder.received, kWaitMs, 'curl request');
    check(got.method === 'POST' && got.url === kWebhooks.push.path &&
              got.headers.host === target,
          `curl sent ${got.method} ${got.url} to ${got.headers.host}`);
    check(got.body === kWebhooks.push.body,
          `curl sent the body ${JSON.stringify(got.body)}`);
    check(got.headers['x-github-event'] === 'push' &&
              got.headers['content-type'] === 'application/json',
          `curl sent the fields ${JSON.stringify(got.headers)}`);
    // What the client added on its way is not sent again: no gzip asked,
    // curl's own User-Agent.
    check(!('accept-encoding' in got.headers) &&
              /^curl\//.test(got.headers['user-agent'] || ''),
          `curl sent the fields the client added: ${JSON.stringify(got.headers)}`);
  } finally {
    recorder.close();
  }
}

async function checkCopyAsCurl(page, programs, push) {
  await selectRow(page, push.id);
  for (const clipboardAllowed of [true, false]) {
    const command = await copyCurl(page, programs.inspector, clipboardAllowed);
    await checkCurlResends(command, programs.localPort);
  }
}

// ---- the access token --------------------------------------------------

// The API answers only to the run's token, in the Authorization field or,
// for the stream, in the query; the page's own files need none. Node asks
// here, not the page.
async function checkApiNeedsToken(programs) {
  const {inspector, token} = programs;
  const other = token.replace(/./g, (c) => c === '0' ? '1' : '0');
  const cases = [
    {what: 'no token', target: '/api/info', status: 401},
    {what: 'another token', target: '/api/events',
     headers: {Authorization: `Bearer ${other}`}, status: 401},
    {what: 'the token, not as a bearer', target: '/api/info',
     headers: {Authorization: `Basic ${token}`}, status: 401},
    {what: 'another token in the query', target: `/api/stream?token=${other}`,
     status: 401},
    {what: 'a prefix of the token', target: `/api/info?token=${token.slice(0, -1)}`,
     status: 401},
    {what: 'the token', target: '/api/info', headers: bearer(programs), status: 200},
    {what: 'the token in the query', target: `/api/events?token=${token}`,
     status: 200},
    {what: 'the page, no token', target: '/', status: 200},
    {what: 'the script, no token', target: '/inspector.js', status: 200},
    {what: 'a module, no token', target: '/json_indent.js', status: 200},
  ];
  for (const {what, target, headers = {}, status} of cases) {
    const answer = await request(inspector + target, {headers});
    check(answer.status === status,
          `${what}: ${target} answers ${answer.status}, not ${status}`);
    if (status === 401) {
      let error;
      try {
        error = JSON.parse(answer.text).error;
      } catch {
        error = undefined;
      }
      check(typeof error === 'string' && error !== '',
            `${what}: the 401 says ${JSON.stringify(answer.text)}`);
    }
  }
}

// Opened without the token, or with another one, the page says to open the
// address the client printed; a reload of the right address keeps working.
async function checkPageNeedsToken(browser, page, programs) {
  const cases = [
    {address: `${programs.inspector}/`, says: 'This address has no access token'},
    {address: `${programs.inspector}/?token=${'0'.repeat(programs.token.length)}`,
     says: 'did not accept the access token'},
  ];
  for (const {address, says} of cases) {
    const other = await browser.newPage();
    try {
      await other.goto(address, {waitUntil: 'load', timeout: kWaitMs});
      await waitForText(other, '#access-problem', says);
      await waitForText(other, '#access-problem', 'Open the Inspect address');
      const shown = await other.evaluate(() => ({
        problem: !document.querySelector('#access-problem').hidden,
        layout: !document.querySelector('#layout').hidden,
      }));
      check(shown.problem && !shown.layout,
            `${address}: the page shows ${JSON.stringify(shown)}`);
    } finally {
      await other.close();
    }
  }
  await page.reload({waitUntil: 'load', timeout: kWaitMs});
  await waitForText(page, '#connection', 'Live');
  const search = await page.evaluate(() => location.search);
  check(search === `?token=${programs.token}`,
        `after a reload the address holds ${search}`);
}

// ---- bodies of any size ------------------------------------------------

// Clicks the row of event `id` and waits until its request body shows as
// `wanted` (the text shown, and words of its note); returns the time taken.
async function timeToShow(page, id, wanted) {
  const start = performance.now();
  await page.click(`#event-${id}`);
  try {
    await page.waitForFunction((heading, text, note) => {
      const body = document.querySelector('#request-body');
      return document.querySelector('#detail-heading').textContent === heading &&
          !document.querySelector('#detail').hidden &&
          body.textContent.length === text.length && body.textContent === text &&
          document.querySelector('#request-body-note').textContent.includes(note);
    }, {timeout: kWaitMs, polling: 'mutation'}, `Event ${id}`, wanted.text,
    wanted.note);
  } catch {
    throw new TestFailure(`event ${id} did not show its body: the note reads ` +
                          `"${await text(page, '#request-body-note')}"`);
  }
  return performance.now() - start;
}

async function waitForFile(file, size) {
  const deadline = Date.now() + kWaitMs;
  while (Date.now() < deadline) {
    if (fs.existsSync(file) && fs.statSync(file).size === size) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new TestFailure(`no ${file} of ${size} bytes within ${kWaitMs} ms`);
}

// The deep and the large body show within a few seconds, as received, with
// a note; the large one shows its first part and downloads whole.
async function checkBigBodies(page, programs, userDataDir) {
  const rows = {};
  for (const [name, webhook] of Object.entries(kBodies)) {
    if (name === 'globs') continue;
    await sendWebhook(programs.forwarding, webhook);
    rows[name] = await waitForRow(page, webhook.path);
  }
  const deepMs = await timeToShow(page, rows.deep.id, {
    text: kDeepBody, note: 'Not indented: nested deeper than 100 levels.',
  });
  const largeMs = await timeToShow(page, rows.large.id, {
    text: kLargeBody.slice(0, 256 * 1024),
    note: 'A long body (9,999,995 characters): only its first part is shown',
  });
  console.log(`inspector page: selection to shown: 20,000 nested arrays ` +
              `${deepMs.toFixed(0)} ms, a 10 MB flat array ` +
              `${largeMs.toFixed(0)} ms`);
  check(deepMs < kShownMs && largeMs < kShownMs,
        `bodies took ${deepMs} and ${largeMs} ms to show`);

  await page.click('#request-body-download');
  const file = path.join(downloadFolder(userDataDir),
                         `event-${rows.large.id}-request-body.json`);
  await waitForFile(file, kLargeBody.length);
  check(fs.readFileSync(file, 'utf8') === kLargeBody,
        'the downloaded body is not the body received');
  return rows;
}

// Whatever was selected before, only the event shown is on screen, and the
// buttons act on it.
async function checkNothingLeftOver(page, programs, rows) {
  const small = kBodies.small;
  const smallShown = {text: '{\n  "small": true\n}', note: ''};
  await timeToShow(page, rows.deep.id, {text: kDeepBody, note: 'nested deeper'});
  await timeToShow(page, rows.small.id, smallShown);
  // A large body asked for and left at once: its late answer must not show.
  await page.click(`#event-${rows.large.id}`);
  await timeToShow(page, rows.small.id, smallShown);
  await page.waitForNetworkIdle({idleTime: 300, timeout: kWaitMs, concurrency: 1});
  const shown = await page.evaluate(() => ({
    heading: document.querySelector('#detail-heading').textContent,
    path: document.querySelector('#request-path').textContent,
    body: document.querySelector('#request-body').textContent,
    note: document.querySelector('#request-body-note').hidden ? '' :
        document.querySelector('#request-body-note').textContent,
    download: !document.querySelector('#request-body-download').hidden,
    answer: document.querySelector('#answer-body').textContent,
  }));
  check(shown.heading === `Event ${rows.small.id}` && shown.path === small.path &&
            shown.body === smallShown.text && shown.note === '' &&
            !shown.download &&
            shown.answer.includes(`"bytes": ${small.body.length}`),
        `after the deep and the large event, the small one shows ` +
        `${JSON.stringify(shown).slice(0, 400)}`);

  const command = await copyCurl(page, programs.inspector, true);
  check(command.includes(`'http://localhost:${programs.localPort}${small.path}'`) &&
            command.includes(`'${small.body}'`),
        `Copy as curl gave ${command.slice(0, 300)}`);
  await page.click('#replay');
  await waitForRow(page, small.path, `\u21bb ${rows.small.id}`);
}

// The sample server has printed every request made before this call.
let sentinels = 0;
async function sampleServerCaughtUp(programs) {
  const name = `/caught-up-${++sentinels}`;
  await request(`http://127.0.0.1:${programs.localPort}${name}`);
  await programs.sample.waitFor(new RegExp(`GET ${name} `), name);
}

// A copied command run by sh sends one request, whatever brackets and
// braces the sender put in the path.
async function checkCurlGlobs(page, programs) {
  const globs = kBodies.globs;
  await sendWebhook(programs.forwarding, globs);
  const row = await waitForRow(page, globs.path);
  await selectRow(page, row.id);
  const command = await copyCurl(page, programs.inspector, true);
  const anyG = /POST \/g\S* /;
  await sampleServerCaughtUp(programs);
  const before = programs.sample.count(anyG);
  const quiet = 'curl() { command curl --silent --show-error "$@"; }\n';
  const code = await runShell(quiet + command, childEnv());
  check(code === 0, `the curl command failed (${code}): ${command}`);
  await sampleServerCaughtUp(programs);
  const sent = programs.sample.count(anyG) - before;
  check(sent === 1, `the curl command sent ${sent} requests: ${command}`);
  check(programs.sample.output.includes(`POST ${globs.path} ${globs.body.length} bytes`),
        `the sample server got no POST ${globs.path}`);
}

async function checkClear(page) {
  await page.click('#clear');
  await waitInPage(page, 'an empty list after Clear',
                   () => document.querySelectorAll('#event-list li').length === 0);
  await waitForText(page, '#event-count', 'No events yet');
}

// A second client with a GitHub secret, before a local server that refuses
// everything with 401: the list shows each event's verdict, and the detail
// of a validly signed event that was refused says where to look.
async function checkSignatureVerdicts(browser, programs) {
  const secret = 'page-test-github-secret';
  const refuser = http.createServer((incoming, response) => {
    incoming.resume();
    incoming.on('end', () => {
      response.writeHead(401, {'Content-Type': 'application/json'});
      response.end('{"error":"bad signature"}');
    });
  });
  await new Promise((resolve) => refuser.listen(0, '127.0.0.1', resolve));
  try {
    const relayPort = programs.relayPort;
    const inspectPort = await freePort();
    const client = new Child(
        'client with a secret', requiredEnv('QUORVANEL_BINARY'),
        ['listen', String(refuser.address().port), `--inspect=${inspectPort}`],
        childEnv({QUORVANEL_SERVER: `ws://127.0.0.1:${relayPort}/tunnel`,
                  QUORVANEL_WEBHOOK_SECRET_GITHUB: secret}));
    const forwarding = (await client.waitFor(
        /Forwarding +(http:\/\/\S+)\r?\n/, 'tunnel URL'))[1];
    const pageUrl = (await client.waitFor(
        /Inspect +(http:\/\/\S+)\r?\n/, 'inspector URL'))[1];
    const body = '{"action":"opened"}';
    const sign = (text) => 'sha256=' +
        crypto.createHmac('sha256', secret).update(text).digest('hex');
    const webhooks = [
      {path: '/hooks/signed', signature: sign(body), badge: '\u2713 github',
       line: 'POST  \u2713 github\n'},
      {path: '/hooks/tampered', signature: sign(body + ' '),
       badge: '\u2717 github',
       line: 'POST  \u2717 github: does not match the body\n'},
    ];
    for (const webhook of webhooks) {
      const answer = await request(forwarding, {
        rawPath: new URL(forwarding).pathname + webhook.path,
        method: 'POST', body,
        headers: {'Content-Type': 'application/json',
                  'X-GitHub-Event': 'issues',
                  'X-Hub-Signature-256': webhook.signature},
      });
      // Checking changes nothing of what is answered.
      check(answer.status === 401,
            `${webhook.path}: the sender got ${answer.status}, not 401`);
      await client.waitUntil((output) => output.includes(webhook.line),
                             `the event line ${JSON.stringify(webhook.line)}`);
    }
    check(!client.output.includes(secret), 'the terminal shows the secret');

    const page = await browser.newPage();
    page.setDefaultTimeout(kWaitMs);
    await page.goto(pageUrl, {waitUntil: 'load', timeout: kWaitMs});
    await waitForText(page, '#connection', 'Live');
    for (const webhook of webhooks) {
      const row = await waitForRow(page, webhook.path);
      check(row.signature === webhook.badge && row.status === '401',
            `the row of ${webhook.path} reads ${JSON.stringify(row)}`);
    }
    const rows = await listRows(page);
    const signed = rows.find((row) => row.path === '/hooks/signed');
    const tampered = rows.find((row) => row.path === '/hooks/tampered');
    await selectRow(page, signed.id);
    await waitForText(page, '#detail-signature', 'Signature: valid (github).');
    await waitForText(page, '#signature-hint', 'refused (401)');
    await page.setViewport({width: 1280, height: 760});
    const picture = screenshotPath().replace(/\.png$/, '') + '-signatures.png';
    await page.screenshot({path: picture});
    console.log(`inspector page: signatures screenshot in ${picture}`);
    await selectRow(page, tampered.id);
    await waitForText(page, '#detail-signature',
                      'invalid (github): does not match the body');
    check(await page.$eval('#signature-hint', (hint) => hint.hidden),
          'the refused-valid hint shows for an invalid signature');

    // The API carries the same verdicts.
    const token = new URL(pageUrl).searchParams.get('token');
    const listed = await request(`${new URL(pageUrl).origin}/api/events`,
                                 {headers: {Authorization: `Bearer ${token}`}});
    const verdicts = Object.fromEntries(JSON.parse(listed.text).events.map(
        (event) => [event.path, event.signature]));
    check(JSON.stringify(verdicts['/hooks/signed']) ===
              '{"scheme":"github","verdict":"valid","reason":null}' &&
              JSON.stringify(verdicts['/hooks/tampered']) ===
              '{"scheme":"github","verdict":"invalid",' +
              '"reason":"does not match the body"}',
          `the API's verdicts read ${JSON.stringify(verdicts)}`);
    await page.close();
    await client.stop();
  } finally {
    refuser.close();
  }
}

function screenshotPath() {
  return process.env.INSPECTOR_SCREENSHOT ||
      path.join(path.dirname(process.env.QUORVANEL_BINARY), 'inspector.png');
}

async function run(state) {
  const programs = await startPrograms();
  state.programs = programs;
  const info =
      await request(`${programs.inspector}/api/info`, {headers: bearer(programs)});
  check(info.status === 200 &&
            JSON.parse(info.text).local_port === programs.localPort,
        `/api/info answers ${info.status} ${info.text}`);
  await checkApiNeedsToken(programs);
  const {browser, page} =
      await openPage(programs.pageUrl, state.userDataDir, state.problems);
  state.browser = browser;
  state.page = page;
  await checkPageNeedsToken(browser, page, programs);

  const push = await checkLiveRowAndKeyboard(page, programs);
  await checkReplay(page, programs, push);
  await selectRow(page, push.id);
  await page.evaluate(() => document.activeElement.blur());
  await page.screenshot({path: screenshotPath()});
  console.log(`inspector page: screenshot in ${screenshotPath()}`);
  await checkMarkupStaysText(page, programs);
  await checkBrokenJson(page, programs);
  await checkFilter(page);
  await checkSchemeHint(page, push);
  await checkEditAndReplay(page, programs, push);
  await checkCopyAsCurl(page, programs, push);
  const rows = await checkBigBodies(page, programs, state.userDataDir);
  await checkNothingLeftOver(page, programs, rows);
  await checkCurlGlobs(page, programs);
  await checkClear(page);
  await checkSignatureVerdicts(browser, programs);
  check(state.problems.length === 0, state.problems.join('\n'));
}

// The browser runs in a process group of its own (renderers, GPU process):
// all of it goes.
function killBrowser(browser) {
  const browserProcess = browser && browser.process();
  if (!browserProcess || browserProcess.exitCode !== null ||
      browserProcess.signalCode !== null) {
    return;
  }
  try {
    process.kill(-browserProcess.pid, 'SIGKILL');
  } catch {
    browserProcess.kill('SIGKILL');
  }
}

async function cleanUp(state) {
  if (state.browser) {
    try {
      await withTimeout(state.browser.close(), 5000, 'closing the browser');
    } catch {
      killBrowser(state.browser);
    }
  }
  await Promise.all(children.map((child) => child.stop()));
}

// What the run started, for the clean-up at its end, however it ends.
const runState = {
  problems: [],
  userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'inspector-page-')),
};

async function main() {
  const state = runState;
  // A last resort: whatever hangs, the run ends (and the exit handler
  // below takes its children and the browser).
  const watchdog = setTimeout(() => {
    console.error(`inspector page: FAILED: no end after ${kTestMs} ms`);
    process.exit(1);
  }, kTestMs);
  let failed = false;
  try {
    await run(state);
  } catch (error) {
    failed = true;
    console.error(`inspector page: FAILED: ${error.message}`);
    if (!(error instanceof TestFailure)) console.error(error.stack);
    for (const problem of state.problems) console.error(problem);
    for (const child of children) {
      console.error(`--- ${child.name} output ---\n${child.output.slice(-4000)}`);
    }
  } finally {
    await cleanUp(state);
    clearTimeout(watchdog);
  }
  if (!failed) console.log('inspector page: all checks passed');
  process.exitCode = failed ? 1 : 0;
}

// Stopped from outside: the children go too (the exit handler below).
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    console.error(`inspector page: FAILED: stopped by ${signal}`);
    process.exit(1);
  });
}

process.on('exit', () => {
  for (const child of children) {
    if (child.process.exitCode === null && child.process.signalCode === null) {
      child.process.kill('SIGKILL');
    }
  }
  killBrowser(runState.browser);
  try {
    fs.rmSync(runState.userDataDir, {recursive: true, force: true});
  } catch {
    // A browser still dying may still write there; what is left is in the
    // system's temporary folder.
  }
});

await main();
