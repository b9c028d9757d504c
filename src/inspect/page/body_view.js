// What the page shows of a request's or an answer's body: the text, cut to
// a length the page can lay out at once, and notes saying what was done to
// it. A JSON body is indented when it is small and shallow enough; any
// other body, and any body past those limits, is shown as received.

import {headerValue} from './header_fields.js';
import {indentJson} from './json_indent.js';
import {jsonProblem} from './json_error.js';

export const kBodyLimits = {
  // Characters put in the page; the rest is there to download.
  shown: 256 * 1024,
  // Longer JSON is not checked nor indented: that would take longer than
  // showing it.
  indented: 1024 * 1024,
  // Deeper JSON is not indented: each line would carry its depth.
  depth: 100,
};

/** Whether a Content-Type value names JSON. */
export function isJsonType(contentType) {
  if (!contentType) return false;
  const type = contentType.split(';')[0].trim().toLowerCase();
  return type === 'application/json' || type.endsWith('+json');
}

// 1234567 -> "1,234,567": the same in every locale, as the tests read it.
export function groupDigits(number) {
  return String(number).replace(/\B(?=(\d{3})+$)/g, ',');
}

// The first `length` characters, not splitting a surrogate pair.
function firstPart(text, length) {
  let end = length;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end--;
  return text.slice(0, end);
}

/**
 * The view of `message` (a detail's request or answer: headers, body,
 * body_cut) as {text, notes, cut}: `cut` says that `text` is only the
 * first part, and that the whole body should be offered some other way.
 */
export function bodyView(message, limits = kBodyLimits) {
  const body = typeof message.body === 'string' ? message.body : '';
  if (body === '') return {text: '', notes: ['No body.'], cut: false};
  const notes = [];
  let text = body;
  let complete = true;
  if (isJsonType(headerValue(message.headers, 'content-type'))) {
    const shaped = indentedOrWhy(body, limits);
    if (shaped.why) {
      notes.push(shaped.why + ' Shown as received.');
    } else {
      text = shaped.text;
      complete = shaped.complete;
    }
  }
  const cut = !complete || text.length > limits.shown;
  if (cut) {
    text = firstPart(text, Math.min(text.length, limits.shown));
    notes.push('A long body (' + groupDigits(body.length) +
               ' characters): only its first part is shown here; ' +
               '"Download whole body" saves all of it, as received.');
  }
  if (message.body_cut) {
    notes.push('Body cut: only its first part was kept.');
  }
  return {text: text, notes: notes, cut: cut};
}

function indentedOrWhy(body, limits) {
  if (body.length > limits.indented) {
    return {why: 'Not indented: longer than ' + groupDigits(limits.indented) +
                 ' characters.'};
  }
  const problem = jsonProblem(body);
  if (problem) return {why: 'Not valid JSON, ' + problem + '.'};
  const indented = indentJson(body, {maxDepth: limits.depth,
                                     maxLength: limits.shown});
  if (indented.tooDeep) {
    return {why: 'Not indented: nested deeper than ' + limits.depth +
                 ' levels.'};
  }
  return indented;
}
