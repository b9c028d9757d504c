// Copy as curl, read back the way a POSIX shell reads it: sh runs the
// command with a `curl` function that prints its arguments, so each case
// checks the words curl would get.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {test} from 'node:test';

import {curlCommand, localTarget, shellQuote} from '../../src/inspect/page/curl.js';

// The words `command` hands to curl.
function curlWords(command) {
  const printed = execFileSync(
      'sh', ['-c', 'curl() { printf \'%s\\0\' "$@"; }\n' + command],
      {encoding: 'utf8', timeout: 10000, env: {PATH: process.env.PATH, HOME: '/nowhere'}});
  return printed.split('\0').slice(0, -1);
}

test('one shell word whatever the text', () => {
  const texts = [
    '', 'plain', 'it\'s', '\'\'', '$HOME', '${HOME}', '`id`', '$(id)',
    'back\\slash\\', '"double"', 'new\nline', 'tab\there', '!event', '*.json',
    '; rm -rf ~ #', '\u00e9\u2603\ud83d\ude00',
  ];
  const words = curlWords('curl ' + texts.map(shellQuote).join(' '));
  assert.deepEqual(words, texts);
});

const kPort = 3000;

test('the words curl gets', async (t) => {
  const cases = [
    {name: 'ranges and lists in the path stay as written',
     detail: {request: {method: 'POST', path: '/g[1-3]{a,b}?q=[x]', headers: {},
                        body: ''}},
     want: ['--globoff', '-X', 'POST', 'http://localhost:3000/g[1-3]{a,b}?q=[x]']},
    {name: 'fields and body with shell characters',
     detail: {request: {
       method: 'POST', path: '/h',
       headers: {'Content-Type': 'application/json', 'X-Note': 'it\'s `id` $HOME \\'},
       body: '{"zen":"it\'s $HOME `id` \\"q\\" \\\\"}\n'}},
     want: ['--globoff', '-X', 'POST',
            '-H', 'Content-Type: application/json',
            '-H', 'X-Note: it\'s `id` $HOME \\',
            '--data-raw', '{"zen":"it\'s $HOME `id` \\"q\\" \\\\"}\n',
            'http://localhost:3000/h']},
    {name: 'the fields the client added are left out, in any case',
     detail: {request: {
       method: 'POST', path: '/h',
       headers: {'host': 'localhost:3000', 'X-Keep': '1', 'user-agent': 'getquorvanel/1',
                 'Content-Type': 'text/plain', 'ACCEPT-ENCODING': 'gzip',
                 'content-length': '2'},
       added_fields: ['Host', 'Content-Length', 'User-Agent', 'Accept-Encoding'],
       body: 'hi'}},
     want: ['--globoff', '-X', 'POST', '-H', 'X-Keep: 1',
            '-H', 'Content-Type: text/plain', '--data-raw', 'hi',
            'http://localhost:3000/h']},
    {name: 'fields the sender gave are kept',
     detail: {request: {
       method: 'PUT', path: '/h',
       headers: {'Host': 'localhost:3000', 'User-Agent': 'Sender/2',
                 'Accept-Encoding': 'br'},
       added_fields: ['Host'], body: ''}},
     want: ['--globoff', '-X', 'PUT', '-H', 'User-Agent: Sender/2',
            '-H', 'Accept-Encoding: br', 'http://localhost:3000/h']},
    {name: 'without the list, what curl derives is left out',
     detail: {request: {
       method: 'POST', path: '/h',
       headers: {'Host': 'localhost:3000', 'Content-Length': '2',
                 'User-Agent': 'getquorvanel/1', 'Content-Type': 'text/plain'},
       body: 'hi'}},
     want: ['--globoff', '-X', 'POST', '-H', 'User-Agent: getquorvanel/1',
            '-H', 'Content-Type: text/plain', '--data-raw', 'hi',
            'http://localhost:3000/h']},
    {name: 'a body without a type gets no form type from curl',
     detail: {request: {method: 'POST', path: '/', headers: {}, body: 'a=b'}},
     want: ['--globoff', '-X', 'POST', '-H', 'Content-Type:', '--data-raw', 'a=b',
            'http://localhost:3000/']},
    {name: 'HEAD waits for no body',
     detail: {request: {method: 'HEAD', path: '/x', headers: {}, body: ''}},
     want: ['--globoff', '--head', 'http://localhost:3000/x']},
    {name: 'method and path from the summary when the request lacks them',
     detail: {method: 'DELETE', path: '/s', request: {}},
     want: ['--globoff', '-X', 'DELETE', 'http://localhost:3000/s']},
  ];
  for (const {name, detail, want} of cases) {
    await t.test(name, () => {
      assert.deepEqual(
          curlWords(curlCommand(detail, localTarget({local_port: kPort}))),
          want);
    });
  }
});

test('port 80 when the local port is not known', () => {
  const words = curlWords(curlCommand({request: {method: 'GET', path: '/'}}, null));
  assert.equal(words.at(-1), 'http://localhost:80/');
});

test('the local server as the client reaches it', async (t) => {
  const get = {request: {method: 'GET', path: '/p', headers: {}, body: ''}};
  const cases = [
    {name: 'https on another host, certificate not checked',
     info: {local_port: 8443, local_url: 'https://app:8443',
            curl_options: ['--insecure']},
     want: ['--globoff', '--insecure', '-X', 'GET', 'https://app:8443/p']},
    {name: 'a CA file to trust; its path is one word whatever it holds',
     info: {local_port: 8443, local_url: 'https://localhost:8443',
            curl_options: ['--cacert', "/tmp/dev ca's.pem"]},
     want: ['--globoff', '--cacert', "/tmp/dev ca's.pem", '-X', 'GET',
            'https://localhost:8443/p']},
    {name: 'a URL that is no http(s) origin falls back to localhost',
     info: {local_port: 3000, local_url: 'javascript:alert(1)//',
            curl_options: [7, '--insecure']},
     want: ['--globoff', '--insecure', '-X', 'GET', 'http://localhost:3000/p']},
  ];
  for (const {name, info, want} of cases) {
    await t.test(name, () => {
      assert.deepEqual(curlWords(curlCommand(get, localTarget(info))), want);
    });
  }
});
