// The list's filter: an event matches when its method, path, event type,
// status (or "pending", before the answer) or signature verdict ("invalid",
// "stale", ...) holds the query, in any case.

/** Whether the event `summary` matches `query`; an empty query matches all. */
export function matchesFilter(summary, query) {
  const wanted = String(query).trim().toLowerCase();
  if (!wanted) return true;
  const signature = summary.signature;
  const fields = [
    summary.method, summary.path, summary.event_type,
    summary.status === null ? 'pending' : summary.status,
    signature && typeof signature === 'object' ? signature.verdict : null,
  ];
  return fields.some(function holds(field) {
    return field !== null && field !== undefined &&
        String(field).toLowerCase().includes(wanted);
  });
}
