// Header fields as the event detail gives them (an object, name to value)
// and as the edit form writes them ("Name: value" lines).

/** [name, value] pairs; a list value reads as one, joined by ", ". */
export function headerEntries(headers) {
  if (!headers || typeof headers !== 'object') return [];
  return Object.keys(headers).map(function entry(name) {
    const value = headers[name];
    return [name, Array.isArray(value) ? value.join(', ') : String(value)];
  });
}

/** The value of the field named `wanted` in any case, or null. */
export function headerValue(headers, wanted) {
  const lower = wanted.toLowerCase();
  const found = headerEntries(headers).find(function named(entry) {
    return entry[0].toLowerCase() === lower;
  });
  return found ? found[1] : null;
}

/** The fields as "Name: value" lines, for the edit form. */
export function headerLines(headers) {
  return headerEntries(headers).map(function line(entry) {
    return entry[0] + ': ' + entry[1];
  }).join('\n');
}

/**
 * "Name: value" lines to an object; a name given twice keeps both values,
 * joined as one field. Blank lines are skipped.
 * @return {{headers: Object}|{error: string}}
 */
export function parseHeaderLines(text) {
  // No prototype: a field named like an Object method is just a field.
  const headers = Object.create(null);
  const lines = text.split('\n');
  for (let n = 0; n < lines.length; n++) {
    const line = lines[n].replace(/\r$/, '');
    if (!line.trim()) continue;
    const colon = line.indexOf(':');
    const name = colon > 0 ? line.slice(0, colon).trim() : '';
    if (!name) {
      return {error: 'Line ' + (n + 1) + ' of the header fields needs "Name: value".'};
    }
    const value = line.slice(colon + 1).trim();
    headers[name] = name in headers ? headers[name] + ', ' + value : value;
  }
  return {headers: headers};
}
