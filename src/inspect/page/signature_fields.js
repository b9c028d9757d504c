// Which signature schemes a replay signs again, from the client's own table
// of signature fields (GET /api/info gives it), never a copy of it here.

/**
 * The table as the API gives it, [{field, scheme}], kept to the entries
 * that have both, with field names in lower case.
 */
export function signatureTable(fields) {
  if (!Array.isArray(fields)) return [];
  return fields
      .filter(function complete(entry) {
        return entry !== null && typeof entry === 'object' &&
            typeof entry.field === 'string' &&
            typeof entry.scheme === 'string';
      })
      .map(function lower(entry) {
        return {field: entry.field.toLowerCase(), scheme: entry.scheme};
      });
}

/** Every scheme whose signature field `headers` carries, each once. */
export function signatureSchemes(headers, table) {
  const found = [];
  for (const name of Object.keys(headers)) {
    const known = table.find(function named(entry) {
      return entry.field === name.toLowerCase();
    });
    if (known && !found.includes(known.scheme)) found.push(known.scheme);
  }
  return found;
}
