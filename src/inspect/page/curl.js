// Copy as curl: a POSIX shell command that sends an event's request to the
// local server again, as it arrived.

import {headerEntries} from './header_fields.js';

/**
 * One POSIX shell word whatever the text holds: inside single quotes
 * nothing is special, and a quote is closed, escaped and reopened.
 */
export function shellQuote(text) {
  return '\'' + String(text).replace(/'/g, '\'\\\'\'') + '\'';
}

// curl derives these from its URL and its data; sending them as well would
// only contradict it.
const kAlwaysLeftOut = ['host', 'content-length'];

// The fields the client itself added to the request, lower-case. A detail
// from a client that does not list them leaves out what curl derives.
function addedFields(request) {
  const added = Array.isArray(request.added_fields) ? request.added_fields : [];
  return new Set(kAlwaysLeftOut.concat(added.map(function lower(name) {
    return String(name).toLowerCase();
  })));
}

/**
 * Where the client sends events, from the client's /api/info: the origin
 * ("https://app:8443") and the options that make curl check (or skip) the
 * certificate as the client does. Anything missing or of another kind
 * falls back to http://localhost with the port, if one is known.
 */
export function localTarget(info) {
  const data = info || {};
  const port = Number(data.local_port);
  const fallback = 'http://localhost:' +
      (Number.isInteger(port) && port > 0 ? port : 80);
  const url = typeof data.local_url === 'string' &&
      /^https?:\/\//.test(data.local_url) ? data.local_url : fallback;
  const options = Array.isArray(data.curl_options) ?
      data.curl_options.filter((option) => typeof option === 'string') : [];
  return {url, options};
}

/**
 * The command for the event `detail`, to `target` (see localTarget).
 * --globoff keeps "[]" and "{}" in the path from being curl's ranges and
 * lists, which would send several requests.
 */
export function curlCommand(detail, target) {
  const request = detail.request || {};
  const method = request.method || detail.method || 'GET';
  const path = request.path || detail.path || '/';
  const local = target || localTarget(null);
  const body = typeof request.body === 'string' ? request.body : '';
  // -X HEAD would have curl wait for a body that never comes.
  const words = ['curl', '--globoff'];
  for (const option of local.options) words.push(shellQuote(option));
  if (method === 'HEAD' && body === '') {
    words.push('--head');
  } else {
    words.push('-X', shellQuote(method));
  }
  const leftOut = addedFields(request);
  let hasContentType = false;
  for (const [name, value] of headerEntries(request.headers)) {
    const lower = name.toLowerCase();
    if (leftOut.has(lower)) continue;
    if (lower === 'content-type') hasContentType = true;
    words.push('-H', shellQuote(name + ': ' + value));
  }
  if (body !== '') {
    // curl would add a form Content-Type of its own to a body without one.
    if (!hasContentType) words.push('-H', shellQuote('Content-Type:'));
    words.push('--data-raw', shellQuote(body));
  }
  words.push(shellQuote(local.url + path));
  return words.join(' ');
}
