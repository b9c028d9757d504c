// The page's JSON re-indenter: output byte for byte, the limits, and time
// linear in what it reads and writes.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {indentJson} from '../../src/inspect/page/json_indent.js';

test('indents as written', async (t) => {
  const cases = [
    {name: 'scalars alone', text: ' 12 ', want: '12'},
    {name: 'an object', text: '{"a":1,"b":[true,null]}',
     want: '{\n  "a": 1,\n  "b": [\n    true,\n    null\n  ]\n}'},
    {name: 'empty containers, spaces inside or not', text: '[[],{ },[\n]]',
     want: '[\n  [],\n  {},\n  []\n]'},
    {name: 'numbers digit for digit',
     text: '[12345678901234567890,1.50,-0.0e+00,1E400]',
     want: '[\n  12345678901234567890,\n  1.50,\n  -0.0e+00,\n  1E400\n]'},
    {name: 'brackets, commas and colons inside strings',
     text: '{"[{,:}]":"a, b: {c}"}', want: '{\n  "[{,:}]": "a, b: {c}"\n}'},
    {name: 'escaped quotes and backslashes',
     text: '["a\\"b","c\\\\","\\\\\\"",1]',
     want: '[\n  "a\\"b",\n  "c\\\\",\n  "\\\\\\"",\n  1\n]'},
    {name: 'escapes kept as written', text: '{"\\u00e9":"\\n\\t\\/"}',
     want: '{\n  "\\u00e9": "\\n\\t\\/"\n}'},
    {name: 'other characters as they are', text: '["\u00e9\ud83d\ude00"]',
     want: '[\n  "\u00e9\ud83d\ude00"\n]'},
    {name: 'space between tokens dropped', text: '\r\n{ "a" :\t[ 1 , 2 ] }\n',
     want: '{\n  "a": [\n    1,\n    2\n  ]\n}'},
  ];
  for (const {name, text, want} of cases) {
    await t.test(name, () => {
      assert.deepEqual(indentJson(text), {text: want, complete: true});
    });
  }
});

// Where numbers need no rounding, the engine's own indentation is the
// reference, on values of every shape.
test('indents as JSON.stringify does', () => {
  const values = [
    {}, [], 'text', 0, null,
    {a: {b: {c: [1, [2, [3, {}]]]}}, d: 'e'},
    [{id: 1, tags: ['x', 'y'], meta: {empty: [], nested: {deep: true}}}],
    {'quote"s': 'back\\slash', 'new\nline': '\u0001'},
  ];
  for (const value of values) {
    const compact = JSON.stringify(value);
    assert.equal(indentJson(compact).text, JSON.stringify(value, null, 2),
                 compact);
  }
});

test('limits', async (t) => {
  const nested = (depth) => '['.repeat(depth) + '1' + ']'.repeat(depth);
  const cases = [
    {name: 'as deep as allowed', text: nested(3), limits: {maxDepth: 3},
     want: {text: '[\n  [\n    [\n      1\n    ]\n  ]\n]', complete: true}},
    {name: 'one level deeper', text: nested(4), limits: {maxDepth: 3},
     want: {tooDeep: true}},
    {name: 'empty containers add no level', text: '[[[]]]',
     limits: {maxDepth: 2}, want: {text: '[\n  [\n    []\n  ]\n]', complete: true}},
    {name: 'stops once the length is written', text: '[1,2,3,4]',
     limits: {maxLength: 8}, want: {text: '[\n  1,\n  ', complete: false}},
    {name: 'exactly the length', text: '[1]', limits: {maxLength: 7},
     want: {text: '[\n  1\n]', complete: true}},
  ];
  for (const {name, text, limits, want} of cases) {
    await t.test(name, () => assert.deepEqual(indentJson(text, limits), want));
  }
});

// Whatever the text, the indenter ends: it may be handed text that did not
// parse.
test('ends on text that is not JSON', () => {
  for (const text of ['"open', ']]]', '{"a":', '["\\', '{{{{', 'x y z']) {
    const result = indentJson(text);
    assert.equal(typeof result.text, 'string', text);
  }
});

function timed(run) {
  const start = process.hrtime.bigint();
  const result = run();
  return {result, ms: Number(process.hrtime.bigint() - start) / 1e6};
}

// 1 MB and 10 MB of numbers: the time per byte stays the same.
function flatArray(bytes) {
  const count = Math.floor(bytes / 8);
  return '[' + Array.from({length: count}, (_, i) => 1000000 + i).join(',') +
      ']';
}

test('linear time', async (t) => {
  await t.test('a flat array, 1 MB and 10 MB', (t) => {
    const small = flatArray(1e6);
    const large = flatArray(1e7);
    indentJson(small);  // warms the engine up
    const one = timed(() => indentJson(small));
    const ten = timed(() => indentJson(large));
    t.diagnostic(`flat array: ${small.length} characters in ` +
                 `${one.ms.toFixed(1)} ms, ${large.length} in ` +
                 `${ten.ms.toFixed(1)} ms`);
    assert.equal(ten.result.complete, true);
    assert.equal(ten.result.text.length,
                 large.length + (large.length - 1) / 8 * 3 + 1);
    // The former indenter took about 8 s for 1 MB.
    assert.ok(ten.ms < 5000, `${ten.ms} ms for 10 MB`);
  });

  await t.test('20,000 nested arrays', (t) => {
    const deep = '['.repeat(20000) + ']'.repeat(20000);
    const refused = timed(() => indentJson(deep, {maxDepth: 100}));
    assert.deepEqual(refused.result, {tooDeep: true});
    // Without a depth limit, the output's length bounds the work.
    const cut = timed(() => indentJson(deep, {maxLength: 256 * 1024}));
    assert.equal(cut.result.complete, false);
    assert.ok(cut.result.text.length < 256 * 1024 + 20000 * 2 + 2);
    // As deep as a text can be indented whole in memory: 2,000 levels
    // make 8 million characters of indentation.
    const whole = timed(() => indentJson('['.repeat(2000) + ']'.repeat(2000)));
    assert.equal(whole.result.complete, true);
    t.diagnostic(`20,000 nested arrays: refused in ${refused.ms.toFixed(2)} ms, ` +
                 `first 256 KiB in ${cut.ms.toFixed(2)} ms; 2,000 levels ` +
                 `(${whole.result.text.length} characters) in ` +
                 `${whole.ms.toFixed(1)} ms`);
    // The former indenter took 100 s for 14,000 levels.
    assert.ok(refused.ms + cut.ms + whole.ms < 5000);
  });
});
