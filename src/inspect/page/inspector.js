// The inspector page: a live list of the relayed events, their details,
// replays and a curl line. Everything that came over the network is put in
// the page as text (textContent or value), never parsed as markup. The
// files stay ASCII (other characters as escapes).
//
// Every call to the client's API carries the access token that came in
// this page's address (the client prints the address with it); the page's
// own files need none.
import {bodyView, isJsonType} from './body_view.js';
import {curlCommand, localTarget} from './curl.js';
import {matchesFilter} from './filter.js';
import {headerEntries, headerLines, headerValue, parseHeaderLines} from
    './header_fields.js';
import {signatureSchemes, signatureTable} from './signature_fields.js';
import {refusedValidHint, verdictBadge, verdictText} from
    './signature_verdict.js';

const kRetryMs = {first: 1000, max: 15000};

const state = {
  token: new URLSearchParams(location.search).get('token') || '',
  refused: false,  // the client refused the token: nothing more is asked
  stream: null,  // the EventSource, while there is one
  retryTimer: null,
  localTarget: localTarget(null),
  signatureFields: [],  // the client's table, from /api/info
  events: new Map(),  // id -> summary
  selectedId: null,
  activeId: null,  // the option the keyboard is on
  detail: null,  // the detail on screen; the buttons act on this event
  detailLoads: 0,  // drops answers to loads that a newer one replaced
  editBase: null,  // the form's first values, to send only what changed
  streamedDuringLoad: null,  // summaries streamed while the list loads
  retryMs: kRetryMs.first,
};

function $(id) {
  return document.getElementById(id);
}

function make(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined && text !== null) element.textContent = String(text);
  return element;
}

// ---- talking to the client ------------------------------------------

async function api(method, path, body) {
  if (state.refused) {
    return {ok: false, status: 401, error: 'the access token was refused'};
  }
  const init = {
    method: method,
    headers: {'Authorization': 'Bearer ' + state.token},
    cache: 'no-store',
  };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (error) {
    return {ok: false, status: 0, error: 'the client did not answer'};
  }
  let data = null;
  if (response.status !== 204) {
    try {
      data = await response.json();
    } catch (error) {
      data = null;
    }
  }
  if (response.status === 401) refuseAccess();
  if (!response.ok) {
    const reason = data && typeof data.error === 'string' ?
        data.error :
        'HTTP ' + response.status;
    return {ok: false, status: response.status, error: reason};
  }
  return {ok: true, status: response.status, data: data};
}

// Without the token nothing works: the page says so plainly, and stops
// asking.
function refuseAccess() {
  const why = state.token ?
      'The client did not accept the access token in this address; each ' +
          'run of the client has its own.' :
      'This address has no access token.';
  state.refused = true;
  if (state.stream) state.stream.close();
  state.stream = null;
  clearTimeout(state.retryTimer);
  setConnection('Not connected', 'bad');
  $('access-problem').textContent = why + ' Open the Inspect address that ' +
      'the client printed when it started, with its token: ' +
      location.origin + '/?token=\u2026';
  $('access-problem').hidden = false;
  $('layout').hidden = true;
}

async function loadInfo() {
  const result = await api('GET', '/api/info');
  if (!result.ok || !result.data) return;
  state.signatureFields = signatureTable(result.data.signature_fields);
  const port = Number(result.data.local_port);
  if (Number.isInteger(port) && port > 0) {
    state.localTarget = localTarget(result.data);
    $('target').textContent = 'Webhooks relayed to ' + state.localTarget.url;
  }
}

// The list as the client has it. What the stream says while the answer
// is on its way is newer, so it wins; a clear meanwhile drops the answer.
async function loadEvents() {
  const streamed = new Map();
  state.streamedDuringLoad = streamed;
  const result = await api('GET', '/api/events');
  if (state.streamedDuringLoad !== streamed) return;
  state.streamedDuringLoad = null;
  if (state.refused) return;
  if (!result.ok || !result.data || !Array.isArray(result.data.events)) {
    setConnection('Could not load the events: ' + result.error, 'bad');
    return;
  }
  state.events.clear();
  for (const summary of result.data.events) {
    if (isSummary(summary)) state.events.set(summary.id, summary);
  }
  for (const [id, summary] of streamed) state.events.set(id, summary);
  renderList();
  if (state.selectedId !== null) {
    if (state.events.has(state.selectedId)) {
      loadDetail(state.selectedId);
    } else {
      showNoSelection();
    }
  }
}

function isSummary(value) {
  return value !== null && typeof value === 'object' &&
      Number.isInteger(value.id);
}

// The stream says when an event arrives, when it is answered and when
// the list was cleared; after every (re)connection the whole list is
// loaded again, since events may have come and gone meanwhile. An
// EventSource cannot send header fields, so the token goes in its query.
function connectStream() {
  if (state.refused) return;
  const source =
      new EventSource('/api/stream?token=' + encodeURIComponent(state.token));
  state.stream = source;
  source.onopen = function onOpen() {
    state.retryMs = kRetryMs.first;
    setConnection('Live', 'good');
    loadEvents();
  };
  source.onmessage = function onMessage(message) {
    let summary;
    try {
      summary = JSON.parse(message.data);
    } catch (error) {
      return;
    }
    if (isSummary(summary)) upsertEvent(summary);
  };
  source.addEventListener('cleared', function onCleared() {
    forgetAllEvents();
  });
  source.onerror = function onError() {
    if (source.readyState !== EventSource.CLOSED) {
      setConnection('Reconnecting\u2026', 'bad');
      return;
    }
    // The browser gave up (the client stopped, refused the token or
    // answered oddly): ask why, and try again later, a little later each
    // time, unless the token was refused.
    source.close();
    if (state.stream === source) state.stream = null;
    setConnection('Disconnected: retrying', 'bad');
    loadInfo().then(function retry() {
      if (state.refused) return;
      state.retryTimer = setTimeout(connectStream, state.retryMs);
      state.retryMs = Math.min(state.retryMs * 2, kRetryMs.max);
    });
  };
}

function setConnection(text, kind) {
  const element = $('connection');
  element.textContent = text;
  element.className = 'connection ' + (kind || '');
}

function upsertEvent(summary) {
  if (state.streamedDuringLoad) {
    state.streamedDuringLoad.set(summary.id, summary);
  }
  state.events.set(summary.id, summary);
  renderList();
  if (summary.id === state.selectedId) loadDetail(summary.id);
}

function forgetAllEvents() {
  state.streamedDuringLoad = null;
  state.events.clear();
  state.activeId = null;
  renderList();
  showNoSelection();
}

// ---- the list -------------------------------------------------------

function sortedEvents() {
  return Array.from(state.events.values()).sort(function byNewest(a, b) {
    return b.id - a.id;
  });
}

function visibleEvents() {
  const query = $('filter').value;
  return sortedEvents().filter(function matches(summary) {
    return matchesFilter(summary, query);
  });
}

function renderList() {
  const list = $('event-list');
  const shown = visibleEvents();
  const activeShown = shown.some(function isActive(summary) {
    return summary.id === state.activeId;
  });
  if (!activeShown) state.activeId = null;
  const rows = shown.map(makeRow);
  list.replaceChildren.apply(list, rows);
  markActive();
  renderCount(shown.length);
}

// Only marks the rows: rebuilding them between a press and a release of
// the mouse button would lose the click.
function markActive() {
  const list = $('event-list');
  for (const row of list.children) {
    row.classList.toggle('active', Number(row.dataset.id) === state.activeId);
  }
  if (state.activeId === null) {
    list.removeAttribute('aria-activedescendant');
  } else {
    list.setAttribute('aria-activedescendant', optionId(state.activeId));
  }
}

function renderCount(shownCount) {
  const total = state.events.size;
  let text;
  if (total === 0) {
    text = 'No events yet. Send a webhook to the forwarding URL.';
  } else if (shownCount === total) {
    text = total === 1 ? '1 event' : total + ' events';
  } else {
    text = shownCount + ' of ' + total + ' events match the filter';
  }
  $('event-count').textContent = text;
}

function optionId(id) {
  return 'event-' + Number(id);
}

function makeRow(summary) {
  const row = make('li', 'event');
  row.id = optionId(summary.id);
  row.setAttribute('role', 'option');
  row.setAttribute('aria-selected', String(summary.id === state.selectedId));
  row.dataset.id = String(Number(summary.id));
  row.append(
      make('span', 'time mono', formatTime(summary.time)),
      makeCutCell('type', summary.event_type || '\u2014'),
      make('span', 'method mono', summary.method),
      makeCutCell('path mono', summary.path),
      makeStatus(summary.status, summary.error),
      makeSignatureBadge(summary.signature),
      make('span', 'latency mono',
           summary.latency_ms === null ? '' : summary.latency_ms),
      makeReplayMark(summary.replay_of));
  return row;
}

// A long value is cut in the row; the whole one shows on hover.
function makeCutCell(className, text) {
  const element = make('span', className, text);
  element.title = String(text);
  return element;
}

function makeStatus(status, error) {
  const element = make('span', 'status ' + statusClass(status),
                       status === null ? 'pending' : status);
  if (error) element.title = String(error);
  return element;
}

// Empty when nothing was checked (no secret applied).
function makeSignatureBadge(signature) {
  const badge = verdictBadge(signature);
  if (!badge) return make('span', 'signature');
  const element =
      make('span', 'signature signature-' + badge.kind, badge.text);
  element.title = badge.title;
  return element;
}

function statusClass(status) {
  if (status === null || status === undefined) return 'status-pending';
  if (status < 300) return 'status-ok';
  if (status < 400) return 'status-redirect';
  return 'status-failed';
}

function makeReplayMark(replayOf) {
  if (replayOf === null || replayOf === undefined) {
    return make('span', 'replay');
  }
  const mark = make('span', 'replay', '\u21bb ' + Number(replayOf));
  mark.title = 'Replay of event ' + Number(replayOf);
  return mark;
}

function pad2(number) {
  return String(number).padStart(2, '0');
}

function formatTime(iso) {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return String(iso || '');
  return pad2(date.getHours()) + ':' + pad2(date.getMinutes()) + ':' +
      pad2(date.getSeconds());
}

function onListClick(event) {
  const row = event.target.closest('li.event');
  if (!row) return;
  const id = Number(row.dataset.id);
  state.activeId = id;
  selectEvent(id);
  $('event-list').focus();
}

// Entering the list puts the keyboard on the selected event, or else on
// the newest one.
function onListFocus() {
  if (state.activeId !== null) return;
  const shown = visibleEvents();
  const selectedShown = shown.some(function isSelected(summary) {
    return summary.id === state.selectedId;
  });
  if (selectedShown) {
    state.activeId = state.selectedId;
  } else if (shown.length) {
    state.activeId = shown[0].id;
  }
  markActive();
}

function onListKeydown(event) {
  const moves = {ArrowDown: 1, ArrowUp: -1, Home: -Infinity, End: Infinity};
  if (event.key in moves) {
    event.preventDefault();
    moveActive(moves[event.key]);
  } else if (event.key === 'Enter' || event.key === ' ') {
    event.preventDefault();
    if (state.activeId === null) onListFocus();
    if (state.activeId !== null) selectEvent(state.activeId);
  }
}

// Arrow keys move the selection itself, so that the details follow.
function moveActive(step) {
  const shown = visibleEvents();
  if (!shown.length) return;
  const at = shown.findIndex(function isActive(s) {
    return s.id === state.activeId;
  });
  // Home and End step by an infinity, which the clamp turns into an end.
  const next = Math.max(0, Math.min(shown.length - 1, at < 0 ? 0 : at + step));
  state.activeId = shown[next].id;
  selectEvent(state.activeId);
}

function selectEvent(id) {
  const changed = id !== state.selectedId;
  state.selectedId = id;
  state.activeId = id;
  renderList();
  const row = document.getElementById(optionId(id));
  if (row) row.scrollIntoView({block: 'nearest'});
  if (changed) {
    closeEditForm();
    hideCurlFallback();
    setActionStatus('', '');
    // Nothing of the previous event stays on screen, nor in reach of the
    // buttons, while this one loads.
    showDetailMessage('Loading event ' + Number(id) + '\u2026');
  }
  loadDetail(id);
}

function showNoSelection() {
  state.selectedId = null;
  closeEditForm();
  hideCurlFallback();
  showDetailMessage('Select an event to see its request and answer.');
  $('detail-heading').textContent = 'Event';
  renderList();
}

// ---- the details ----------------------------------------------------

async function loadDetail(id) {
  const load = ++state.detailLoads;
  const result = await api('GET', '/api/events/' + Number(id));
  if (load !== state.detailLoads || id !== state.selectedId) return;
  if (!result.ok) {
    showDetailMessage(
        'Event ' + Number(id) + ' could not be loaded: ' + result.error);
    return;
  }
  renderDetail(result.data);
}

// In place of the detail: a line of text, and no event for the buttons.
function showDetailMessage(text) {
  state.detail = null;
  clearDetail();
  $('detail').hidden = true;
  $('detail-empty').hidden = false;
  $('detail-empty').textContent = text;
}

// Empties every part of the detail, so that a part that cannot be shown
// shows nothing of another event.
function clearDetail() {
  for (const id of ['detail-summary', 'request-method', 'request-path',
                    'answer-status', 'answer-error']) {
    $(id).textContent = '';
  }
  for (const id of ['detail-signature', 'signature-hint']) {
    $(id).textContent = '';
    $(id).hidden = true;
  }
  for (const id of ['request-headers', 'answer-headers']) {
    $(id).tBodies[0].replaceChildren();
  }
  for (const kind of ['request', 'answer']) {
    $(kind + '-body').textContent = '';
    $(kind + '-body-note').textContent = '';
    $(kind + '-body-note').hidden = true;
    $(kind + '-body-download').hidden = true;
  }
  for (const id of ['request-head-problem', 'request-body-problem',
                    'answer-problem']) {
    $(id).textContent = '';
    $(id).hidden = true;
  }
  $('answer-pending').hidden = true;
  $('answer').hidden = true;
}

// The request's head, its body and the answer are shown each on its own:
// one that fails says so in its place and leaves the others be.
function renderDetail(detail) {
  clearDetail();
  state.detail = detail;
  $('detail-empty').hidden = true;
  $('detail').hidden = false;
  $('detail-heading').textContent = 'Event ' + Number(detail.id);
  const request = detail.request || {};
  renderPart('request-head-problem', function head() {
    renderSummaryLine(detail);
    renderSignature(detail);
    $('request-method').textContent = request.method || detail.method || '';
    $('request-path').textContent = request.path || detail.path || '';
    renderHeaders($('request-headers'), request.headers);
  });
  renderPart('request-body-problem', function body() {
    renderBody('request', request);
  });
  renderPart('answer-problem', function answer() {
    renderAnswer(detail.answer);
  });
}

function renderPart(problemId, render) {
  try {
    render();
  } catch (error) {
    const problem = $(problemId);
    problem.textContent = 'This part could not be shown: ' +
        String(error && error.message || error);
    problem.hidden = false;
  }
}

function renderSummaryLine(detail) {
  const parts = [formatTime(detail.time)];
  if (detail.provider) parts.push(String(detail.provider));
  if (detail.event_type) parts.push(String(detail.event_type));
  if (detail.latency_ms !== null && detail.latency_ms !== undefined) {
    parts.push(Number(detail.latency_ms) + ' ms');
  }
  if (detail.replay_of !== null && detail.replay_of !== undefined) {
    parts.push('replay of event ' + Number(detail.replay_of));
  }
  $('detail-summary').textContent = parts.join(' \u00b7 ');
}

function renderSignature(detail) {
  const line = $('detail-signature');
  const badge = verdictBadge(detail.signature);
  line.textContent = verdictText(detail.signature);
  line.className = 'signature-line' +
      (badge ? ' signature signature-' + badge.kind : '');
  line.hidden = !line.textContent;
  const answer = detail.answer;
  const hint = $('signature-hint');
  hint.textContent = answer ? refusedValidHint(detail.signature, answer.status) :
                              '';
  hint.hidden = !hint.textContent;
}

function renderAnswer(answer) {
  const pending = answer === null || answer === undefined;
  $('answer-pending').hidden = !pending;
  $('answer').hidden = pending;
  if (pending) return;
  const status = $('answer-status');
  status.textContent = answer.status === null ? 'none' : answer.status;
  status.className = 'status ' + statusClass(answer.status);
  const error = $('answer-error');
  error.hidden = !answer.error;
  error.textContent = answer.error ? 'Error: ' + answer.error : '';
  renderHeaders($('answer-headers'), answer.headers);
  renderBody('answer', answer);
}

function renderHeaders(table, headers) {
  const rows = headerEntries(headers).map(function row(entry) {
    const tr = make('tr');
    const th = make('th', 'mono', entry[0]);
    th.scope = 'row';
    tr.append(th, make('td', 'mono', entry[1]));
    return tr;
  });
  if (!rows.length) {
    const tr = make('tr');
    tr.append(make('td', 'muted', 'none'));
    rows.push(tr);
  }
  table.tBodies[0].replaceChildren.apply(table.tBodies[0], rows);
}

// `kind` is "request" or "answer", the part of the detail and the prefix
// of its elements' ids.
function renderBody(kind, message) {
  const view = bodyView(message);
  const pre = $(kind + '-body');
  pre.textContent = view.text;
  pre.hidden = view.text === '';
  const note = $(kind + '-body-note');
  note.textContent = view.notes.join(' ');
  note.hidden = !view.notes.length;
  $(kind + '-body-download').hidden = !view.cut;
}

// Saves the whole body of the event shown, as the detail holds it: the
// page has it already, so no request (and no token in a link) is needed.
function downloadBody(kind) {
  const detail = state.detail;
  const message = detail && detail[kind];
  if (!message || typeof message.body !== 'string') return;
  const json = isJsonType(headerValue(message.headers, 'content-type'));
  const link = make('a');
  const url = URL.createObjectURL(
      new Blob([message.body], {type: 'text/plain;charset=utf-8'}));
  link.href = url;
  link.download = 'event-' + Number(detail.id) + '-' + kind + '-body' +
      (json ? '.json' : '.txt');
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  // The download reads the blob after this click returns.
  setTimeout(function forget() {
    URL.revokeObjectURL(url);
  }, 60000);
}

// ---- actions --------------------------------------------------------

function setActionStatus(text, kind) {
  const element = $('action-status');
  element.textContent = text;
  element.className = 'action-status ' + (kind || '');
}

async function sendReplay(id, overrides) {
  setActionStatus('Replaying event ' + Number(id) + '\u2026', '');
  const result =
      await api('POST', '/api/events/' + Number(id) + '/replay', overrides);
  if (!result.ok) {
    setActionStatus('Replay failed: ' + result.error, 'bad');
    return false;
  }
  const detail = result.data;
  if (isSummary(detail)) {
    state.events.set(detail.id, summaryOf(detail));
    selectEvent(detail.id);
  }
  const failed = detail.error || detail.status === null || detail.status >= 400;
  setActionStatus(describeReplay(detail), failed ? 'bad' : 'good');
  return true;
}

function summaryOf(detail) {
  const keys = ['id', 'time', 'event_type', 'provider', 'method', 'path',
                'status', 'latency_ms', 'replay_of', 'signature', 'error'];
  const summary = {};
  for (const key of keys) summary[key] = key in detail ? detail[key] : null;
  return summary;
}

function describeReplay(detail) {
  let text = 'Replayed as event ' + Number(detail.id);
  if (detail.status !== null && detail.status !== undefined) {
    text += ' (' + detail.status + ')';
  }
  if (detail.error) text += ': ' + detail.error;
  if (detail.resigned) {
    text += '; signed again for ' + detail.resigned;
  } else if (detail.resign_note) {
    text += '; not signed again: ' + detail.resign_note;
  }
  return text + '.';
}

function replayShown() {
  if (state.detail) sendReplay(state.detail.id, {});
}

async function clearEvents() {
  const result = await api('DELETE', '/api/events');
  if (!result.ok) {
    setConnection('Could not clear the events: ' + result.error, 'bad');
    return;
  }
  forgetAllEvents();
}

// ---- edit and replay ------------------------------------------------// ---- edit and replay ------------------------------------------------

function openEditForm() {
  const detail = state.detail;
  if (!detail) return;
  const request = detail.request || {};
  state.editBase = {
    id: detail.id,  // the event the form was opened on
    method: request.method || detail.method || 'POST',
    path: request.path || detail.path || '/',
    headers: headerLines(request.headers),
    body: typeof request.body === 'string' ? request.body : '',
  };
  $('edit-method').value = state.editBase.method;
  $('edit-path').value = state.editBase.path;
  $('edit-headers').value = state.editBase.headers;
  $('edit-body').value = state.editBase.body;
  $('edit-secret').value = '';
  $('edit-resign').checked = true;
  $('edit-error').textContent = '';
  $('edit-form').hidden = false;
  $('edit').setAttribute('aria-expanded', 'true');
  updateSchemeHint();
  $('edit-method').focus();
}

function closeEditForm() {
  $('edit-secret').value = '';
  $('edit-form').hidden = true;
  $('edit').setAttribute('aria-expanded', 'false');
  state.editBase = null;
}

function updateSchemeHint() {
  const hint = $('edit-scheme');
  const parsed = parseHeaderLines($('edit-headers').value);
  if (parsed.error) {
    hint.textContent = parsed.error;
    return;
  }
  const schemes = signatureSchemes(parsed.headers, state.signatureFields);
  if (!$('edit-resign').checked) {
    hint.textContent = 'The signature fields are sent as they are.';
  } else if (!schemes.length) {
    hint.textContent = 'No signature field: nothing to sign again, ' +
        'the request goes as it is.';
  } else {
    hint.textContent = 'Signed again as ' + schemes.join(' and ') +
        ' with the secret above, or else with the client\'s secret for ' +
        'each (QUORVANEL_WEBHOOK_SECRET_<SCHEME>, else ' +
        'QUORVANEL_WEBHOOK_SECRET); without one, a scheme\'s fields go as ' +
        'they are.';
  }
}

// Only what the form changed is sent, so a replay of an untouched form
// is the stored request (the form cannot show every byte: a cut body, a
// field value on several lines).
function editOverrides() {
  const base = state.editBase;
  const overrides = {};
  const method = $('edit-method').value.trim();
  const path = $('edit-path').value;
  const headersText = $('edit-headers').value;
  const body = $('edit-body').value;
  if (method !== base.method) overrides.method = method;
  if (path !== base.path) overrides.path = path;
  if (headersText !== base.headers) {
    const parsed = parseHeaderLines(headersText);
    if (parsed.error) return {error: parsed.error};
    overrides.headers = parsed.headers;
  }
  if (body !== base.body) overrides.body = body;
  const secret = $('edit-secret').value;
  if (secret) overrides.secret = secret;
  if (!$('edit-resign').checked) overrides.resign = false;
  return {overrides: overrides};
}

async function submitEditForm(event) {
  event.preventDefault();
  if (!state.editBase) return;
  const built = editOverrides();
  // The secret lives only in this request: the field is emptied at once.
  $('edit-secret').value = '';
  if (built.error) {
    $('edit-error').textContent = built.error;
    return;
  }
  $('edit-error').textContent = '';
  $('edit-send').disabled = true;
  const sent = await sendReplay(state.editBase.id, built.overrides);
  $('edit-send').disabled = false;
  if (sent) {
    closeEditForm();
    $('event-list').focus();
  }
}

function onEditKeydown(event) {
  if (event.key === 'Escape') {
    closeEditForm();
    $('edit').focus();
  }
}

function toggleEditForm() {
  if ($('edit-form').hidden) {
    openEditForm();
  } else {
    closeEditForm();
  }
}

// ---- copy as curl ---------------------------------------------------

async function copyCurl() {
  if (!state.detail) return;
  const command = curlCommand(state.detail, state.localTarget);
  hideCurlFallback();
  try {
    if (!navigator.clipboard || !navigator.clipboard.writeText) {
      throw new Error('no clipboard');
    }
    await navigator.clipboard.writeText(command);
    setActionStatus('Copied the curl command to the clipboard.', 'good');
  } catch (error) {
    showCurlFallback(command);
  }
}

function showCurlFallback(command) {
  const box = $('curl-text');
  box.value = command;
  $('curl-fallback').hidden = false;
  box.focus();
  box.select();
  setActionStatus('Copy the selected command (Ctrl+C).', '');
}

function hideCurlFallback() {
  $('curl-fallback').hidden = true;
  $('curl-text').value = '';
}

// ---- start ----------------------------------------------------------

function start() {
  const list = $('event-list');
  list.addEventListener('click', onListClick);
  list.addEventListener('keydown', onListKeydown);
  list.addEventListener('focus', onListFocus);
  $('filter').addEventListener('input', renderList);
  $('clear').addEventListener('click', clearEvents);
  $('replay').addEventListener('click', replayShown);
  $('edit').addEventListener('click', toggleEditForm);
  $('edit-cancel').addEventListener('click', closeEditForm);
  $('edit-form').addEventListener('submit', submitEditForm);
  $('edit-form').addEventListener('keydown', onEditKeydown);
  $('edit-headers').addEventListener('input', updateSchemeHint);
  $('edit-resign').addEventListener('change', updateSchemeHint);
  $('copy-curl').addEventListener('click', copyCurl);
  for (const kind of ['request', 'answer']) {
    $(kind + '-body-download').addEventListener('click', function download() {
      downloadBody(kind);
    });
  }
  renderList();
  if (!state.token) {
    refuseAccess();
    return;
  }
  loadInfo();
  connectStream();
}

start();
