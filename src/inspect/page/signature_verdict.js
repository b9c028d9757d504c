// The client's check of each event's signature, as the page words it: a
// badge in the list, a line in the detail, and a hint when the local server
// refused an event whose signature is valid. The client makes the verdict
// once, when the event arrives; the page only shows it.

const kVerdicts = ['valid', 'invalid', 'stale', 'unsigned'];
const kRefusals = [400, 401, 403];

function isVerdict(signature) {
  return signature !== null && typeof signature === 'object' &&
      kVerdicts.includes(signature.verdict);
}

function schemeOf(signature) {
  return typeof signature.scheme === 'string' && signature.scheme ?
      signature.scheme : 'signature';
}

function reasonOf(signature) {
  return typeof signature.reason === 'string' ? signature.reason : '';
}

/**
 * The list's badge for an event's `signature`: {text, kind, title}, kind
 * being the verdict; null when nothing was checked (no secret applied).
 */
export function verdictBadge(signature) {
  if (!isVerdict(signature)) return null;
  const scheme = schemeOf(signature);
  const reason = reasonOf(signature);
  switch (signature.verdict) {
    case 'valid':
      return {text: '\u2713 ' + scheme, kind: 'valid',
              title: 'Signature valid (' + scheme + ')'};
    case 'invalid':
    case 'stale':
      return {text: '\u2717 ' + scheme, kind: signature.verdict,
              title: 'Signature ' + signature.verdict + ' (' + scheme + ')' +
                  (reason ? ': ' + reason : '')};
    default:
      return {text: 'unsigned', kind: 'unsigned',
              title: 'No signature field of a known scheme'};
  }
}

/** The detail's sentence for `signature`; empty when nothing was checked. */
export function verdictText(signature) {
  if (!isVerdict(signature)) return '';
  if (signature.verdict === 'unsigned') {
    return 'Signature: none (no signature field of a known scheme).';
  }
  const reason = reasonOf(signature);
  return 'Signature: ' + signature.verdict + ' (' + schemeOf(signature) +
      ')' + (reason ? ': ' + reason : '') + '.';
}

/**
 * What to tell the developer when the local server answered `status` to an
 * event whose signature is valid: a refusal (400, 401 or 403) then points
 * at the handler, not at the delivery. Empty otherwise.
 */
export function refusedValidHint(signature, status) {
  if (!isVerdict(signature) || signature.verdict !== 'valid') return '';
  if (!kRefusals.includes(status)) return '';
  return 'Your local server refused (' + status + ') an event whose ' +
      schemeOf(signature) + ' signature is valid: the handler probably ' +
      'checks something other than the raw body (a body parsed and ' +
      'written out again, say), or uses another secret.';
}
