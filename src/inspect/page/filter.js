// The list's filter: an event matches when its method, path, event type or
// status (or "pending", before the answer) holds the query, in any case.

/** Whether the event `summary` matches `query`; an empty query matches all. */
export function matchesFilter(summary, query) {
  const wanted = String(query).trim().toLowerCase();
  if (!wanted) return true;
  const fields = [
    summary.method, summary.path, summary.event_type,
    summary.status === null ? 'pending' : summary.status,
  ];
  return fields.some(function holds(field) {
    return field !== null && field !== undefined &&
        String(field).toLowerCase().includes(wanted);
  });
}
