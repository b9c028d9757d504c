// The signature fields a replay can sign again, by scheme.

/** [lower-case field name, scheme], as the client knows them. */
export const kSignatureFields = [
  ['x-hub-signature-256', 'github'],
  ['x-hub-signature', 'github'],
  ['stripe-signature', 'stripe'],
  ['webhook-signature', 'standard-webhooks'],
  ['x-shopify-hmac-sha256', 'shopify'],
  ['x-slack-signature', 'slack'],
];

/** Every scheme whose signature field `headers` carries, each once. */
export function signatureSchemes(headers) {
  const found = [];
  for (const name of Object.keys(headers)) {
    const known = kSignatureFields.find(function named(entry) {
      return entry[0] === name.toLowerCase();
    });
    if (known && !found.includes(known[1])) found.push(known[1]);
  }
  return found;
}
