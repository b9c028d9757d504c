// Re-indents JSON text, keeping every string and number exactly as written
// (JSON.parse would round large numbers). The work is linear in the text
// read plus the text written: each level's indentation is built once and
// shared, and the pieces are joined once at the end. Nested text grows by
// its depth on every line, so the caller bounds both the depth and the
// length written.

const kSpace = 1;
const kStop = 2;  // a character that ends a number or a literal

// What each ASCII character is outside a string.
const kKinds = (function kinds() {
  const table = new Uint8Array(128);
  for (const c of ' \t\n\r') table[c.charCodeAt(0)] = kSpace | kStop;
  for (const c of '{}[],:"') table[c.charCodeAt(0)] = kStop;
  return table;
})();

function isSpace(code) {
  return code < 128 && (kKinds[code] & kSpace) !== 0;
}

function isStop(code) {
  return code < 128 && (kKinds[code] & kStop) !== 0;
}

// The index just past the string that starts (with its quote) at `from`.
function stringEnd(text, from) {
  let i = from + 1;
  const n = text.length;
  while (i < n) {
    const code = text.charCodeAt(i);
    if (code === 0x22) return i + 1;  // "
    i += code === 0x5c ? 2 : 1;  // a backslash escapes the next character
  }
  return n;
}

function nextNonSpace(text, from) {
  let i = from;
  while (i < text.length && isSpace(text.charCodeAt(i))) i++;
  return i;
}

/**
 * Indents `text`, which should already have parsed as JSON, by two spaces a
 * level. Stops early once `maxLength` characters are written (the result is
 * then not `complete`); gives up on a level deeper than `maxDepth`.
 * @return {{text: string, complete: boolean}|{tooDeep: true}}
 */
export function indentJson(text, {maxDepth = Infinity, maxLength = Infinity} = {}) {
  const pieces = [];
  let written = 0;
  const put = function put(piece) {
    pieces.push(piece);
    written += piece.length;
  };
  // A line break and the indentation of each level, and the same after a
  // comma, made once when the level is first reached.
  const breaks = ['\n'];
  const commaBreaks = [',\n'];
  const lineBreak = function lineBreak(level) {
    while (breaks.length <= level) {
      breaks.push(breaks[breaks.length - 1] + '  ');
      commaBreaks.push(commaBreaks[commaBreaks.length - 1] + '  ');
    }
    return breaks[level];
  };
  let depth = 0;
  let i = 0;
  const n = text.length;
  while (i < n) {
    if (written >= maxLength) return {text: pieces.join(''), complete: false};
    const code = text.charCodeAt(i);
    const c = text[i];
    if (c === '"') {
      const end = stringEnd(text, i);
      put(text.slice(i, end));
      i = end;
    } else if (c === '{' || c === '[') {
      const close = c === '{' ? '}' : ']';
      const next = nextNonSpace(text, i + 1);
      if (text[next] === close) {
        put(c + close);
        i = next + 1;
        continue;
      }
      if (depth + 1 > maxDepth) return {tooDeep: true};
      depth++;
      put(c);
      put(lineBreak(depth));
      i++;
    } else if (c === '}' || c === ']') {
      if (depth > 0) depth--;
      put(lineBreak(depth));
      put(c);
      i++;
    } else if (c === ',') {
      lineBreak(depth);
      put(commaBreaks[depth]);
      i++;
    } else if (c === ':') {
      put(': ');
      i++;
    } else if (isSpace(code)) {
      i++;
    } else {
      // A number or a literal, as written.
      let end = i + 1;
      while (end < n && !isStop(text.charCodeAt(end))) end++;
      put(text.slice(i, end));
      i = end;
    }
  }
  return {text: pieces.join(''), complete: true};
}
