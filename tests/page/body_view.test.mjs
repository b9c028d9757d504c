// What the page shows of a body, and the notes that say why.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {bodyView, kBodyLimits} from '../../src/inspect/page/body_view.js';

const kJson = {'Content-Type': 'application/json'};
const kSmall = {shown: 40, indented: 100, depth: 3};

test('bodies and their notes', async (t) => {
  const cases = [
    {name: 'no body', message: {headers: kJson, body: ''},
     want: {text: '', notes: ['No body.'], cut: false}},
    {name: 'no body field at all', message: {},
     want: {text: '', notes: ['No body.'], cut: false}},
    {name: 'text as received', message: {headers: {}, body: '<b>x</b>\n'},
     want: {text: '<b>x</b>\n', notes: [], cut: false}},
    {name: 'JSON indented',
     message: {headers: {'content-type': 'application/json; charset=utf-8'},
               body: '{"a":[1]}'},
     want: {text: '{\n  "a": [\n    1\n  ]\n}', notes: [], cut: false}},
    {name: 'a +json type indented',
     message: {headers: {'Content-Type': 'Application/Vnd.Api+JSON'}, body: '[1]'},
     want: {text: '[\n  1\n]', notes: [], cut: false}},
    {name: 'JSON not said to be JSON', message: {headers: {}, body: '[1]'},
     want: {text: '[1]', notes: [], cut: false}},
    {name: 'not valid JSON', message: {headers: kJson, body: '{"a":}'},
     want: {text: '{"a":}', cut: false, notes: [
       'Not valid JSON, at line 1, column 6: unexpected "}". Shown as received.']}},
    {name: 'deeper than the limit',
     message: {headers: kJson, body: '[[[[1]]]]'},
     want: {text: '[[[[1]]]]', cut: false, notes: [
       'Not indented: nested deeper than 3 levels. Shown as received.']}},
    {name: 'longer than the indent limit',
     message: {headers: kJson, body: '[' + '1,'.repeat(50) + '1]'},
     want: {text: '[' + '1,'.repeat(19) + '1', cut: true, notes: [
       'Not indented: longer than 100 characters. Shown as received.',
       'A long body (103 characters): only its first part is shown here; ' +
           '"Download whole body" saves all of it, as received.']}},
    {name: 'indented past the length shown',
     message: {headers: kJson, body: '[1,2,3,4,5,6,7,8,9]'},
     want: {text: '[\n  1,\n  2,\n  3,\n  4,\n  5,\n  6,\n  7,\n  8,\n  9\n]'.slice(0, 40),
            cut: true, notes: [
       'A long body (19 characters): only its first part is shown here; ' +
           '"Download whole body" saves all of it, as received.']}},
    {name: 'a long text cut before a split character',
     message: {headers: {}, body: 'x'.repeat(39) + '\ud83d\ude00'},
     want: {text: 'x'.repeat(39), cut: true, notes: [
       'A long body (41 characters): only its first part is shown here; ' +
           '"Download whole body" saves all of it, as received.']}},
    {name: 'cut by the client when stored',
     message: {headers: {}, body: 'abc', body_cut: true},
     want: {text: 'abc', cut: false,
            notes: ['Body cut: only its first part was kept.']}},
  ];
  for (const {name, message, want} of cases) {
    await t.test(name, () => assert.deepEqual(bodyView(message, kSmall), want));
  }
});

// The bodies that froze the former page, at the page's own limits.
test('any body is quick to show', async (t) => {
  const cases = [
    {name: '20,000 nested arrays', body: '['.repeat(20000) + ']'.repeat(20000),
     note: 'nested deeper than 100 levels'},
    {name: 'a 10 MB flat array',
     body: '[' + '1234567,'.repeat(1250000) + '0]', note: 'longer than'},
    {name: 'a 1 MB flat array',
     body: '[' + '1234567,'.repeat(120000) + '0]', note: 'A long body'},
    {name: '1 MB nested 100 deep, over and over',
     body: '[' + ('['.repeat(99) + ']'.repeat(99) + ',').repeat(5000) + '0]',
     note: 'A long body'},
  ];
  for (const {name, body, note} of cases) {
    await t.test(name, (t) => {
      const start = performance.now();
      const view = bodyView({headers: kJson, body});
      const ms = performance.now() - start;
      t.diagnostic(`${name} (${body.length} characters): ${ms.toFixed(1)} ms`);
      assert.ok(view.text.length <= kBodyLimits.shown);
      assert.match(view.notes.join(' '), new RegExp(note));
      assert.ok(ms < 5000, `${ms} ms`);
    });
  }
});
