// The signature verdict as the page words it: the list's badge, the
// detail's sentence, and the hint for a valid event the server refused.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {refusedValidHint, verdictBadge, verdictText} from
    '../../src/inspect/page/signature_verdict.js';

const valid = {scheme: 'github', verdict: 'valid', reason: null};
const invalid =
    {scheme: 'github', verdict: 'invalid', reason: 'does not match the body'};
const stale = {scheme: 'stripe', verdict: 'stale', reason: 'timestamp 412 s old'};
const unsigned = {scheme: null, verdict: 'unsigned', reason: null};

test('the badge and the sentence for each verdict', () => {
  const cases = [
    {signature: valid, badge: {text: '\u2713 github', kind: 'valid'},
     sentence: 'Signature: valid (github).'},
    {signature: invalid, badge: {text: '\u2717 github', kind: 'invalid'},
     sentence: 'Signature: invalid (github): does not match the body.'},
    {signature: stale, badge: {text: '\u2717 stripe', kind: 'stale'},
     sentence: 'Signature: stale (stripe): timestamp 412 s old.'},
    {signature: unsigned, badge: {text: 'unsigned', kind: 'unsigned'},
     sentence: 'Signature: none (no signature field of a known scheme).'},
    // Not checked (no secret), or nothing the client would send.
    {signature: null, badge: null, sentence: ''},
    {signature: undefined, badge: null, sentence: ''},
    {signature: {verdict: 'maybe'}, badge: null, sentence: ''},
    {signature: 'valid', badge: null, sentence: ''},
  ];
  for (const {signature, badge, sentence} of cases) {
    const shown = verdictBadge(signature);
    const what = JSON.stringify(signature);
    if (badge === null) {
      assert.equal(shown, null, what);
    } else {
      assert.equal(shown.text, badge.text, what);
      assert.equal(shown.kind, badge.kind, what);
    }
    assert.equal(verdictText(signature), sentence, what);
  }
  // The reason shows on hover.
  assert.equal(verdictBadge(invalid).title,
               'Signature invalid (github): does not match the body');
});

test('a refused event with a valid signature points at the handler', () => {
  const cases = [
    {signature: valid, status: 401, hint: true},
    {signature: valid, status: 403, hint: true},
    {signature: valid, status: 400, hint: true},
    {signature: valid, status: 200, hint: false},
    {signature: valid, status: 404, hint: false},
    {signature: valid, status: 500, hint: false},
    {signature: valid, status: null, hint: false},
    {signature: invalid, status: 401, hint: false},
    {signature: stale, status: 401, hint: false},
    {signature: unsigned, status: 401, hint: false},
    {signature: null, status: 401, hint: false},
  ];
  for (const {signature, status, hint} of cases) {
    const text = refusedValidHint(signature, status);
    assert.equal(text !== '', hint, `${JSON.stringify(signature)} ${status}`);
  }
  const text = refusedValidHint(valid, 401);
  assert.match(text, /refused \(401\)/);
  assert.match(text, /github signature is valid/);
  assert.match(text, /raw body/);
  assert.match(text, /another secret/);
});
