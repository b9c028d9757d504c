// Header fields between the detail's object and the edit form's lines.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {headerLines, headerValue, parseHeaderLines} from
    '../../src/inspect/page/header_fields.js';

test('lines to fields', async (t) => {
  const cases = [
    {name: 'empty', text: '', want: {}},
    {name: 'one field, spaces trimmed', text: '  X-A :  1  ', want: {'X-A': '1'}},
    {name: 'CRLF lines and blank lines', text: 'A: 1\r\n\r\n \nB: 2\r\n',
     want: {A: '1', B: '2'}},
    {name: 'a value holding colons', text: 'Link: <http://x:1/>; rel="a:b"',
     want: {Link: '<http://x:1/>; rel="a:b"'}},
    {name: 'an empty value', text: 'Content-Type:', want: {'Content-Type': ''}},
    {name: 'a name twice joins its values', text: 'A: 1\nB: 2\nA: 3',
     want: {A: '1, 3', B: '2'}},
    {name: 'names like Object members are fields',
     text: '__proto__: x\nconstructor: y\ntoString: z',
     // JSON.parse, as a literal's __proto__ would set the prototype.
     want: JSON.parse('{"__proto__": "x", "constructor": "y", "toString": "z"}')},
  ];
  for (const {name, text, want} of cases) {
    await t.test(name, () => {
      const parsed = parseHeaderLines(text);
      assert.equal(parsed.error, undefined);
      assert.deepEqual(Object.entries(parsed.headers), Object.entries(want));
      assert.equal(Object.getPrototypeOf(parsed.headers), null);
    });
  }
});

test('lines that are not fields', () => {
  const cases = [
    {text: 'no colon here', line: 1},
    {text: 'A: 1\n: no name', line: 2},
    {text: 'A: 1\n\n   :x', line: 3},
  ];
  for (const {text, line} of cases) {
    assert.deepEqual(parseHeaderLines(text),
                     {error: `Line ${line} of the header fields needs "Name: value".`});
  }
});

test('fields to lines and back', () => {
  const headers = {'Content-Type': 'application/json', 'X-List': ['a', 'b'],
                   'X-Empty': ''};
  const lines = headerLines(headers);
  assert.equal(lines,
               'Content-Type: application/json\nX-List: a, b\nX-Empty: ');
  assert.deepEqual({...parseHeaderLines(lines).headers},
                   {'Content-Type': 'application/json', 'X-List': 'a, b',
                    'X-Empty': ''});
  assert.equal(headerLines(null), '');
});

test('a field by name in any case', () => {
  const headers = {'content-TYPE': 'text/plain', 'X-Twice': ['1', '2']};
  const cases = [
    ['Content-Type', 'text/plain'], ['x-twice', '1, 2'], ['X-None', null],
  ];
  for (const [name, want] of cases) assert.equal(headerValue(headers, name), want);
  assert.equal(headerValue(undefined, 'Content-Type'), null);
});
