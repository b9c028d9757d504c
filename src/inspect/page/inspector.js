// The inspector page: a live list of the relayed events, their details,
// replays and a curl line. Everything that came over the network is put in
// the page as text (textContent or value), never parsed as markup. The file
// stays ASCII (other characters as escapes), as the other two do.
(function inspector() {
  'use strict';

  const kRetryMs = {first: 1000, max: 15000};

  // The signature fields a replay can sign again, by scheme.
  const kSignatureFields = [
    ['x-hub-signature-256', 'github'],
    ['x-hub-signature', 'github'],
    ['stripe-signature', 'stripe'],
    ['webhook-signature', 'standard-webhooks'],
    ['x-shopify-hmac-sha256', 'shopify'],
    ['x-slack-signature', 'slack'],
  ];

  const state = {
    localPort: null,
    events: new Map(),  // id -> summary
    selectedId: null,
    activeId: null,  // the option the keyboard is on
    detail: null,  // the selected event's detail, as last loaded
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
    const init = {method: method, headers: {}, cache: 'no-store'};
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
    if (!response.ok) {
      const reason = data && typeof data.error === 'string' ?
          data.error :
          'HTTP ' + response.status;
      return {ok: false, status: response.status, error: reason};
    }
    return {ok: true, status: response.status, data: data};
  }

  async function loadInfo() {
    const result = await api('GET', '/api/info');
    if (!result.ok || !result.data) return;
    const port = Number(result.data.local_port);
    if (Number.isInteger(port) && port > 0) {
      state.localPort = port;
      $('target').textContent =
          'Webhooks relayed to http://localhost:' + port;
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
  // loaded again, since events may have come and gone meanwhile.
  function connectStream() {
    const source = new EventSource('/api/stream');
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
      if (source.readyState === EventSource.CLOSED) {
        // The browser gave up (the client stopped or answered oddly): try
        // again later, a little later each time.
        source.close();
        setConnection('Disconnected: retrying', 'bad');
        setTimeout(connectStream, state.retryMs);
        state.retryMs = Math.min(state.retryMs * 2, kRetryMs.max);
      } else {
        setConnection('Reconnecting\u2026', 'bad');
      }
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
    const query = $('filter').value.trim().toLowerCase();
    return sortedEvents().filter(function matches(summary) {
      return matchesFilter(summary, query);
    });
  }

  function matchesFilter(summary, query) {
    if (!query) return true;
    const fields = [
      summary.method, summary.path, summary.event_type,
      summary.status === null ? 'pending' : summary.status,
    ];
    return fields.some(function holds(field) {
      return field !== null && field !== undefined &&
          String(field).toLowerCase().includes(query);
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
    }
    loadDetail(id);
  }

  function showNoSelection() {
    state.selectedId = null;
    state.detail = null;
    closeEditForm();
    hideCurlFallback();
    $('detail').hidden = true;
    $('detail-empty').hidden = false;
    $('detail-empty').textContent =
        'Select an event to see its request and answer.';
    $('detail-heading').textContent = 'Event';
    renderList();
  }

  // ---- the details ----------------------------------------------------

  async function loadDetail(id) {
    const load = ++state.detailLoads;
    const result = await api('GET', '/api/events/' + Number(id));
    if (load !== state.detailLoads || id !== state.selectedId) return;
    if (!result.ok) {
      $('detail').hidden = true;
      $('detail-empty').hidden = false;
      $('detail-empty').textContent =
          'Event ' + Number(id) + ' could not be loaded: ' + result.error;
      return;
    }
    state.detail = result.data;
    renderDetail(result.data);
  }

  function renderDetail(detail) {
    $('detail-empty').hidden = true;
    $('detail').hidden = false;
    $('detail-heading').textContent = 'Event ' + Number(detail.id);
    renderSummaryLine(detail);
    const request = detail.request || {};
    $('request-method').textContent = request.method || detail.method || '';
    $('request-path').textContent = request.path || detail.path || '';
    renderHeaders($('request-headers'), request.headers);
    renderBody($('request-body'), $('request-body-note'), request);
    renderAnswer(detail.answer);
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
    renderBody($('answer-body'), $('answer-body-note'), answer);
  }

  function headerEntries(headers) {
    if (!headers || typeof headers !== 'object') return [];
    return Object.keys(headers).map(function entry(name) {
      const value = headers[name];
      return [name, Array.isArray(value) ? value.join(', ') : String(value)];
    });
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

  function headerValue(headers, wanted) {
    const found = headerEntries(headers).find(function named(entry) {
      return entry[0].toLowerCase() === wanted;
    });
    return found ? found[1] : null;
  }

  function isJsonType(contentType) {
    if (!contentType) return false;
    const type = contentType.split(';')[0].trim().toLowerCase();
    return type === 'application/json' || type.endsWith('+json');
  }

  // A JSON body is shown indented; one that does not parse is shown as it
  // came, with the place where parsing stopped.
  function renderBody(pre, note, message) {
    const body = typeof message.body === 'string' ? message.body : '';
    const notes = [];
    let text = body;
    if (body === '') {
      notes.push('No body.');
    } else if (isJsonType(headerValue(message.headers, 'content-type'))) {
      const parsed = parseJson(body);
      if (parsed.ok) {
        text = indentJson(body);
      } else {
        notes.push('Not valid JSON, ' + parsed.where + '. Shown as received.');
      }
    }
    if (message.body_cut) {
      notes.push('Body cut: only its first part was kept.');
    }
    pre.textContent = text;
    pre.hidden = body === '';
    note.hidden = !notes.length;
    note.textContent = notes.join(' ');
  }

  function parseJson(text) {
    try {
      JSON.parse(text);
      return {ok: true};
    } catch (error) {
      return {ok: false, where: describeJsonError(text, error)};
    }
  }

  // Browsers word their parse errors differently and not all of them say
  // where parsing stopped, so the place is found here.
  function describeJsonError(text, error) {
    let offset;
    try {
      offset = jsonErrorOffset(text);
    } catch (tooDeep) {
      offset = -1;
    }
    if (offset < 0) return String(error && error.message || error);
    const before = text.slice(0, offset);
    const line = before.split('\n').length;
    const column = offset - before.lastIndexOf('\n');
    const what = offset >= text.length ? 'the text ends too early' :
                                         'unexpected ' + JSON.stringify(text[offset]);
    return 'at line ' + line + ', column ' + column + ': ' + what;
  }

  // The offset where text stops being JSON, or -1 when it is JSON.
  function jsonErrorOffset(text) {
    let i = 0;
    const skipSpace = function skipSpace() {
      while (i < text.length && ' \t\n\r'.includes(text[i])) i++;
    };
    const literal = function literal() {
      for (const word of ['true', 'false', 'null']) {
        if (text.startsWith(word, i)) {
          i += word.length;
          return true;
        }
      }
      return false;
    };
    const number = function number() {
      const found = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(
          text.slice(i, i + 4096));
      if (!found) return false;
      i += found[0].length;
      return true;
    };
    const string = function string() {
      i++;
      while (i < text.length) {
        const c = text[i];
        if (c === '"') {
          i++;
          return true;
        }
        if (c < ' ') return false;
        if (c !== '\\') {
          i++;
        } else if ('"\\/bfnrt'.includes(text[i + 1] || 'x')) {
          i += 2;
        } else if (/^u[0-9a-fA-F]{4}/.test(text.slice(i + 1, i + 6))) {
          i += 6;
        } else {
          i++;
          return false;
        }
      }
      return false;
    };
    const members = function members(close, member) {
      i++;
      skipSpace();
      if (text[i] === close) {
        i++;
        return true;
      }
      for (;;) {
        if (!member()) return false;
        skipSpace();
        if (text[i] === close) {
          i++;
          return true;
        }
        if (text[i] !== ',') return false;
        i++;
      }
    };
    const value = function value() {
      skipSpace();
      const c = text[i];
      if (c === '{') return members('}', pair);
      if (c === '[') return members(']', value);
      if (c === '"') return string();
      if (c === '-' || (c >= '0' && c <= '9')) return number();
      return literal();
    };
    const pair = function pair() {
      skipSpace();
      if (text[i] !== '"' || !string()) return false;
      skipSpace();
      if (text[i] !== ':') return false;
      i++;
      return value();
    };
    if (!value()) return i;
    skipSpace();
    return i < text.length ? i : -1;
  }

  // Re-indents JSON text that already parsed, keeping every string and
  // number exactly as written (JSON.parse would round large numbers).
  function indentJson(text) {
    const out = [];
    let depth = 0;
    let i = 0;
    const newline = function newline() {
      out.push('\n' + '  '.repeat(depth));
    };
    while (i < text.length) {
      const c = text[i];
      if (c === '"') {
        let end = i + 1;
        while (end < text.length && text[end] !== '"') {
          end += text[end] === '\\' ? 2 : 1;
        }
        out.push(text.slice(i, end + 1));
        i = end + 1;
        continue;
      }
      if (c === '{' || c === '[') {
        const close = c === '{' ? '}' : ']';
        const next = nextNonSpace(text, i + 1);
        if (text[next] === close) {
          out.push(c + close);
          i = next + 1;
          continue;
        }
        depth++;
        out.push(c);
        newline();
      } else if (c === '}' || c === ']') {
        depth--;
        newline();
        out.push(c);
      } else if (c === ',') {
        out.push(',');
        newline();
      } else if (c === ':') {
        out.push(': ');
      } else if (!/\s/.test(c)) {
        out.push(c);
      }
      i++;
    }
    return out.join('');
  }

  function nextNonSpace(text, from) {
    let i = from;
    while (i < text.length && /\s/.test(text[i])) i++;
    return i;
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
                  'status', 'latency_ms', 'replay_of', 'error'];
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

  function replaySelected() {
    if (state.selectedId !== null) sendReplay(state.selectedId, {});
  }

  async function clearEvents() {
    const result = await api('DELETE', '/api/events');
    if (!result.ok) {
      setConnection('Could not clear the events: ' + result.error, 'bad');
      return;
    }
    forgetAllEvents();
  }

  // ---- edit and replay ------------------------------------------------

  function headerLines(headers) {
    return headerEntries(headers).map(function line(entry) {
      return entry[0] + ': ' + entry[1];
    }).join('\n');
  }

  function openEditForm() {
    const detail = state.detail;
    if (!detail) return;
    const request = detail.request || {};
    state.editBase = {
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

  // "Name: value" lines to an object; a name given twice keeps both values,
  // joined as one field.
  function parseHeaderLines(text) {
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

  // Every scheme whose signature field the request carries, each once.
  function signatureSchemes(headers) {
    const found = [];
    for (const name of Object.keys(headers)) {
      const known = kSignatureFields.find(function named(entry) {
        return entry[0] === name.toLowerCase();
      });
      if (known && !found.includes(known[1])) found.push(known[1]);
    }
    return found;
  }

  function updateSchemeHint() {
    const hint = $('edit-scheme');
    const parsed = parseHeaderLines($('edit-headers').value);
    if (parsed.error) {
      hint.textContent = parsed.error;
      return;
    }
    const schemes = signatureSchemes(parsed.headers);
    if (!$('edit-resign').checked) {
      hint.textContent = 'The signature fields are sent as they are.';
    } else if (!schemes.length) {
      hint.textContent = 'No signature field: nothing to sign again, ' +
          'the request goes as it is.';
    } else {
      hint.textContent = 'Signed again as ' + schemes.join(' and ') +
          ' with the secret above, or else with the client\'s ' +
          'QUORVANEL_WEBHOOK_SECRET; with neither, the stored signature ' +
          'fields go as they are.';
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
    if (state.selectedId === null || !state.editBase) return;
    const built = editOverrides();
    // The secret lives only in this request: the field is emptied at once.
    $('edit-secret').value = '';
    if (built.error) {
      $('edit-error').textContent = built.error;
      return;
    }
    $('edit-error').textContent = '';
    $('edit-send').disabled = true;
    const sent = await sendReplay(state.selectedId, built.overrides);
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

  // One POSIX shell word whatever the text holds: inside single quotes
  // nothing is special, and a quote is closed, escaped and reopened.
  function shellQuote(text) {
    return '\'' + String(text).replace(/'/g, '\'\\\'\'') + '\'';
  }

  function curlCommand(detail) {
    const request = detail.request || {};
    const method = request.method || detail.method || 'GET';
    const path = request.path || detail.path || '/';
    const port = state.localPort || 80;
    const words = ['curl', '-X', shellQuote(method)];
    let hasContentType = false;
    for (const [name, value] of headerEntries(request.headers)) {
      const lower = name.toLowerCase();
      if (lower === 'host' || lower === 'content-length') continue;
      if (lower === 'content-type') hasContentType = true;
      words.push('-H', shellQuote(name + ': ' + value));
    }
    const body = typeof request.body === 'string' ? request.body : '';
    if (body !== '') {
      // curl would add a form Content-Type of its own to a body without one.
      if (!hasContentType) words.push('-H', shellQuote('Content-Type:'));
      words.push('--data-raw', shellQuote(body));
    }
    words.push(shellQuote('http://localhost:' + port + path));
    return words.join(' ');
  }

  async function copyCurl() {
    if (!state.detail) return;
    const command = curlCommand(state.detail);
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
    $('replay').addEventListener('click', replaySelected);
    $('edit').addEventListener('click', toggleEditForm);
    $('edit-cancel').addEventListener('click', closeEditForm);
    $('edit-form').addEventListener('submit', submitEditForm);
    $('edit-form').addEventListener('keydown', onEditKeydown);
    $('edit-headers').addEventListener('input', updateSchemeHint);
    $('edit-resign').addEventListener('change', updateSchemeHint);
    $('copy-curl').addEventListener('click', copyCurl);
    renderList();
    loadInfo();
    connectStream();
  }

  start();
})();
