// Where a text stops being JSON. Browsers word their parse errors
// differently and not all of them say where parsing stopped, so the place
// is found here. The scan keeps its own stack of open brackets instead of
// recursing, so that no nesting depth can overflow the call stack.

const kNumber = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
const kLiteral = /true|false|null/y;
const kUnicodeEscape = /u[0-9a-fA-F]{4}/y;

function skipSpace(text, from) {
  let i = from;
  while (i < text.length) {
    const c = text[i];
    if (c !== ' ' && c !== '\t' && c !== '\n' && c !== '\r') break;
    i++;
  }
  return i;
}

// The index just past the string that starts at `from`, or the negated
// index plus one where it goes wrong.
function scanString(text, from) {
  let i = from + 1;
  while (i < text.length) {
    const c = text[i];
    if (c === '"') return i + 1;
    if (c < ' ') return -(i + 1);
    if (c !== '\\') {
      i++;
      continue;
    }
    const escaped = text[i + 1];
    if (escaped !== undefined && '"\\/bfnrt'.includes(escaped)) {
      i += 2;
      continue;
    }
    kUnicodeEscape.lastIndex = i + 1;
    if (!kUnicodeEscape.test(text)) return -(i + 2);
    i += 6;
  }
  return -(i + 1);
}

// The index just past the match of `pattern` at `from`, or -1.
function matchAt(pattern, text, from) {
  pattern.lastIndex = from;
  return pattern.test(text) ? pattern.lastIndex : -1;
}

// The index past `"key" :` at `from`, or the negated index plus one where
// it goes wrong.
function scanKey(text, from) {
  let i = skipSpace(text, from);
  if (text[i] !== '"') return -(i + 1);
  i = scanString(text, i);
  if (i < 0) return i;
  i = skipSpace(text, i);
  if (text[i] !== ':') return -(i + 1);
  return i + 1;
}

/** The offset where `text` stops being JSON, or -1 when it is JSON. */
export function jsonErrorOffset(text) {
  const closers = [];  // '}' or ']' for each open bracket, innermost last
  let i = 0;
  for (;;) {
    // A value is due at i.
    i = skipSpace(text, i);
    const c = text[i];
    let end;
    if (c === '{' || c === '[') {
      const close = c === '{' ? '}' : ']';
      const next = skipSpace(text, i + 1);
      if (text[next] === close) {
        end = next + 1;
      } else {
        closers.push(close);
        i = c === '{' ? scanKey(text, i + 1) : i + 1;
        if (i < 0) return -i - 1;
        continue;
      }
    } else if (c === '"') {
      end = scanString(text, i);
    } else if (c === '-' || (c >= '0' && c <= '9')) {
      end = matchAt(kNumber, text, i);
      if (end < 0) return i;
    } else {
      end = matchAt(kLiteral, text, i);
      if (end < 0) return i;
    }
    if (end < 0) return -end - 1;
    i = end;
    // After a value: close brackets until a comma asks for the next one.
    for (;;) {
      i = skipSpace(text, i);
      if (!closers.length) return i < text.length ? i : -1;
      const close = closers[closers.length - 1];
      if (text[i] === close) {
        closers.pop();
        i++;
      } else if (text[i] === ',') {
        i = close === '}' ? scanKey(text, i + 1) : i + 1;
        if (i < 0) return -i - 1;
        break;
      } else {
        return i;
      }
    }
  }
}

/**
 * Why `text` is not JSON, as "at line L, column C: what", or null when it
 * is JSON (the engine's own parser may give up on a depth that this scan
 * takes).
 */
export function jsonProblem(text) {
  try {
    JSON.parse(text);
    return null;
  } catch (error) {
    const offset = jsonErrorOffset(text);
    if (offset < 0) return null;
    return describeOffset(text, offset);
  }
}

function describeOffset(text, offset) {
  let line = 1;
  let lineStart = 0;
  for (let at = text.indexOf('\n'); at >= 0 && at < offset;
       at = text.indexOf('\n', at + 1)) {
    line++;
    lineStart = at + 1;
  }
  const what = offset >= text.length ? 'the text ends too early' :
                                       'unexpected ' + JSON.stringify(text[offset]);
  return 'at line ' + line + ', column ' + (offset - lineStart + 1) + ': ' + what;
}
