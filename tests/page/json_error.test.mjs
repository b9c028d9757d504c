// Where a text stops being JSON, as the page's note says it.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {jsonErrorOffset, jsonProblem} from '../../src/inspect/page/json_error.js';

test('JSON is JSON at any depth and length', () => {
  const texts = [
    '0', '-1.5e+3', '"\\u00e9\\n"', ' true ', '{}', '[ ]',
    '{"a":[1,{"b":null}],"c":"d"}',
    '1' + '0'.repeat(10000),  // longer than any engine number
    '['.repeat(20000) + ']'.repeat(20000),
    '{"a":'.repeat(5000) + '1' + '}'.repeat(5000),
  ];
  for (const text of texts) {
    assert.equal(jsonErrorOffset(text), -1, text.slice(0, 40));
    assert.equal(jsonProblem(text), null, text.slice(0, 40));
  }
});

test('the place where parsing stops', async (t) => {
  const cases = [
    {text: '{"order": 1,\n  "items": ]}',
     want: 'at line 2, column 12: unexpected "]"'},
    {text: '', want: 'at line 1, column 1: the text ends too early'},
    {text: '[1,2', want: 'at line 1, column 5: the text ends too early'},
    {text: '[1,]', want: 'at line 1, column 4: unexpected "]"'},
    {text: '{"a" 1}', want: 'at line 1, column 6: unexpected "1"'},
    {text: '{"a":1,}', want: 'at line 1, column 8: unexpected "}"'},
    {text: '{1:2}', want: 'at line 1, column 2: unexpected "1"'},
    {text: '[1 2]', want: 'at line 1, column 4: unexpected "2"'},
    {text: '[1]]', want: 'at line 1, column 4: unexpected "]"'},
    {text: '{"a":[}', want: 'at line 1, column 7: unexpected "}"'},
    {text: '01', want: 'at line 1, column 2: unexpected "1"'},
    {text: '-', want: 'at line 1, column 1: unexpected "-"'},
    {text: 'nul', want: 'at line 1, column 1: unexpected "n"'},
    {text: '"a\\xb"', want: 'at line 1, column 4: unexpected "x"'},
    {text: '"\\u12G4"', want: 'at line 1, column 3: unexpected "u"'},
    {text: '"tab\there"', want: 'at line 1, column 5: unexpected "\\t"'},
    {text: '"open', want: 'at line 1, column 6: the text ends too early'},
    {text: '\r\n\r\n  x', want: 'at line 3, column 3: unexpected "x"'},
    {text: '['.repeat(20000) + ']'.repeat(20000) + ',',
     want: 'at line 1, column 40001: unexpected ","'},
  ];
  for (const {text, want} of cases) {
    await t.test(JSON.stringify(text.slice(0, 30)), () => {
      assert.equal(jsonProblem(text), want);
    });
  }
});
