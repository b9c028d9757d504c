// The list's filter and the edit form's signature schemes.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {matchesFilter} from '../../src/inspect/page/filter.js';
import {signatureSchemes, signatureTable} from
    '../../src/inspect/page/signature_fields.js';

test('the filter', () => {
  const push = {method: 'POST', path: '/hooks/github?x=1', event_type: 'push',
                status: 200};
  const waiting = {method: 'PUT', path: '/a', event_type: null, status: null,
                   signature: {scheme: 'stripe', verdict: 'stale',
                               reason: 'timestamp 412 s old'}};
  const cases = [
    {query: '', push: true, waiting: true},
    {query: '   ', push: true, waiting: true},
    {query: 'github', push: true, waiting: false},
    {query: ' PUSH ', push: true, waiting: false},
    {query: 'post', push: true, waiting: false},
    {query: '20', push: true, waiting: false},
    {query: 'pending', push: false, waiting: true},
    {query: 'null', push: false, waiting: false},
    {query: '/', push: true, waiting: true},
    // The verdict counts, its scheme and reason do not.
    {query: 'STALE', push: false, waiting: true},
    {query: 'stripe', push: false, waiting: false},
  ];
  for (const {query, push: pushMatches, waiting: waitingMatches} of cases) {
    assert.equal(matchesFilter(push, query), pushMatches, `push, "${query}"`);
    assert.equal(matchesFilter(waiting, query), waitingMatches,
                 `waiting, "${query}"`);
  }
});

test('signature schemes, each once, in the order of the fields', () => {
  // As GET /api/info gives it, with an entry the page cannot use.
  const table = signatureTable([
    {field: 'X-Hub-Signature-256', scheme: 'github'},
    {field: 'X-Hub-Signature', scheme: 'github'},
    {field: 'Stripe-Signature', scheme: 'stripe'},
    {field: 'Webhook-Signature', scheme: 'standard-webhooks'},
    {field: 'X-Shopify-Hmac-Sha256', scheme: 'shopify'},
    {field: 'X-Slack-Signature', scheme: 'slack'},
    {field: 42, scheme: 'broken'},
  ]);
  assert.equal(table.length, 6);
  assert.deepEqual(signatureTable(undefined), []);
  const cases = [
    {fields: {'X-Hub-Signature-256': 'a', 'x-hub-signature': 'b'},
     want: ['github']},
    {fields: {'Stripe-Signature': 'a', 'X-Hub-Signature': 'b'},
     want: ['stripe', 'github']},
    {fields: {'WEBHOOK-SIGNATURE': 'a'}, want: ['standard-webhooks']},
    {fields: {'X-Shopify-Hmac-Sha256': 'a', 'X-Slack-Signature': 'b'},
     want: ['shopify', 'slack']},
    {fields: {'X-Signature': 'a', 'Content-Type': 'b'}, want: []},
  ];
  for (const {fields, want} of cases) {
    assert.deepEqual(signatureSchemes(fields, table), want,
                     JSON.stringify(fields));
  }
});
