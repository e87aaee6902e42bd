// The browser chat: one WebSocket to the gateway that served this page, speaking the same protocol
// as the desktop application. Everything the model or the server sends is put into the page as
// text or through renderMarkdown (DOM nodes); no string is ever parsed as markup.

import { renderMarkdown } from './markdown.js';
import { t, translatePage } from './i18n.js';
import { StreamView } from './stream.js';
import { isOpen, onConnected, openSettings, settingsError, settingsFrame, setupSettings } from './settings.js';

const $ = (id) => document.getElementById(id);
const THEME_KEY = 'tavrel.theme';
const THEMES = ['system', 'light', 'dark'];
const PAGE_SIZE = 30;
const MAX_IMAGES = 6;
const MAX_IMAGE_BYTES = 6 * 1024 * 1024;  // the socket takes frames up to 10 MB, Base64 included
const MAX_STREAMS = 8;                    // replies being written at once (other windows' included)

const state = {
  ws: null,
  retry: 0,
  hasMore: false,
  loadingMore: false,
  oldest: null,        // timestamp of the oldest message shown, for paging
  busy: false,
  turn: null,          // progress block of the running turn
  streams: new Map(),  // message_id -> StreamView of a reply being written
  finished: [],        // the last replies whose final frame came: a late delta of theirs is dropped
  images: [],          // {name, mime, data, url}
};

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function send(payload) {
  if (state.ws && state.ws.readyState === WebSocket.OPEN) {
    state.ws.send(JSON.stringify(payload));
    return true;
  }
  return false;
}

function setStatus(stateName, text) {
  const s = $('status');
  s.dataset.state = stateName;
  s.textContent = text;
}

function nearBottom() {
  const m = $('messages');
  return m.scrollHeight - m.scrollTop - m.clientHeight < 80;
}

function scrollToBottom() {
  const m = $('messages');
  m.scrollTop = m.scrollHeight;
}

function clock(timestamp) {
  if (!timestamp) return '';
  const d = new Date(timestamp);
  return isNaN(d) ? '' : d.toLocaleString();
}

function announce(text) {
  $('announce').textContent = t('newReply', String(text).slice(0, 300));
}

// ---- messages ----

function mediaNodes(entry) {
  const nodes = [];
  for (const m of entry.media || []) {
    if (m && m.type === 'image' && typeof m.data === 'string' && /^image\/[\w.+-]+$/.test(m.mime || '')) {
      const img = el('img', 'media');
      img.alt = m.filename || 'image';
      img.src = `data:${m.mime};base64,${m.data}`;
      nodes.push(img);
    } else if (m && m.filename) {
      nodes.push(el('div', 'file', t('image', m.filename)));
    }
  }
  for (const f of entry.files || []) {
    if (f && f.filename) nodes.push(el('div', 'file', t('file', `${f.filename}${f.size ? ` (${f.size})` : ''}`)));
  }
  return nodes;
}

function messageNode(role, entry) {
  const node = el('article', `msg ${role}${entry.is_error ? ' error' : ''}`);
  if (entry.timestamp) node.dataset.timestamp = entry.timestamp;
  if (typeof entry.message_id === 'string') node.dataset.messageId = entry.message_id;
  const body = el('div', 'body');
  const content = typeof entry.content === 'string' ? entry.content : '';
  if (role === 'assistant') body.append(renderMarkdown(content));
  else if (content) body.append(el('p', 'plain', content));
  for (const n of mediaNodes(entry)) body.append(n);
  node.append(body);
  node.append(el('time', 'meta', clock(entry.timestamp)));
  return node;
}

function appendNode(node) {
  const stick = nearBottom();
  $('messages').append(node);
  if (stick) scrollToBottom();
}

function notice(text, kind = 'notice') {
  appendNode(el('div', kind, text));
}

function showHistory(frame, older) {
  const list = $('messages');
  const entries = (frame.messages || []).filter((m) => m && (m.role === 'user' || m.role === 'assistant'));
  state.hasMore = !!frame.has_more;
  if (entries.length) state.oldest = entries[0].timestamp || state.oldest;
  const note = $('history-note');
  if (older) {
    const before = list.scrollHeight - list.scrollTop;
    const anchor = note.nextSibling;
    for (const m of entries) list.insertBefore(messageNode(m.role, m), anchor);
    list.scrollTop = list.scrollHeight - before;
    state.loadingMore = false;
  } else {
    for (const node of list.querySelectorAll('.msg, .notice, .progress, .permission')) node.remove();
    state.streams.clear();
    for (const m of entries) list.append(messageNode(m.role, m));
    scrollToBottom();
  }
  note.hidden = !state.hasMore;
  note.textContent = state.hasMore ? t('olderMessages') : '';
  // A first page shorter than the window gives nothing to scroll: fetch the next one at once.
  setTimeout(maybeLoadMore, 0);
}

function maybeLoadMore() {
  if (!state.hasMore || state.loadingMore || !state.oldest) return;
  if ($('messages').scrollTop > 60) return;
  state.loadingMore = true;
  $('history-note').textContent = t('loading');
  if (!send({ type: 'load_more_history', before_timestamp: state.oldest, limit: PAGE_SIZE })) state.loadingMore = false;
}

// ---- a running turn: waiting, tool progress, the reply as it is written, the answer ----

function setBusy(busy) {
  state.busy = busy;
  $('stop').hidden = !busy;
  if (!busy) state.turn = null;
}

function countText(n) {
  return n === 1 ? t('toolCall') : t('toolCalls', n);
}

function turnBlock(waiting = false) {
  if (!state.turn) {
    const block = el('details', 'progress');
    block.open = true;
    block.append(el('summary', null, t('working')));
    state.turn = { block, tools: new Map(), count: 0, notes: 0, waiting: null };
    if (waiting) {
      const w = el('div', 'waiting');
      w.append(el('span', null, t('thinking')), el('span', 'dots'));
      block.append(w);
      state.turn.waiting = w;
    }
    appendNode(block);
  }
  return state.turn;
}

function stopWaiting() {
  if (state.turn?.waiting) {
    state.turn.waiting.remove();
    state.turn.waiting = null;
  }
}

function showProgress(frame) {
  const turn = turnBlock();
  stopWaiting();
  const name = String(frame.tool_name || '');
  if (name === 'thinking') {
    // Text that was being written as a reply ends here when the model went on to call tools.
    const content = String(frame.content || '');
    const view = typeof frame.message_id === 'string' ? state.streams.get(frame.message_id) : null;
    if (view) {
      clearTimeout(view.timer);
      view.node.remove();
      state.streams.delete(frame.message_id);
    }
    const text = el('div', 'thinking');
    text.append(renderMarkdown(content));
    turn.block.append(text);
    turn.notes += 1;
  } else {
    let row = frame.status === 'start' ? null : turn.tools.get(name);
    if (!row) {
      row = el('div', 'tool');
      row.append(el('span', 'tool-name', name), el('span', 'tool-status'), el('pre', 'tool-content'));
      turn.tools.set(name, row);
      turn.block.append(row);
      turn.count += 1;
    }
    row.dataset.status = frame.status || '';
    row.querySelector('.tool-status').textContent = frame.status === 'complete' ? '✓' : '…';
    if (frame.content) row.querySelector('.tool-content').textContent = String(frame.content).slice(0, 2000);
  }
  turn.block.querySelector('summary').textContent = t('workingTools', countText(turn.count));
  if (nearBottom()) scrollToBottom();
}

function finishTurn() {
  const turn = state.turn;
  if (turn) {
    stopWaiting();
    if (turn.count === 0 && turn.notes === 0) {
      turn.block.remove();
    } else {
      turn.block.open = false;
      turn.block.querySelector('summary').textContent = turn.count ? countText(turn.count) : t('notes');
    }
  }
  setBusy(false);
}

// The running turn ends without its answer: stopped by the user, or replaced by a new message.
function endTurn(reason) {
  const turn = state.turn;
  for (const view of state.streams.values()) view.stop();
  state.streams.clear();
  if (turn) {
    stopWaiting();
    turn.block.open = false;
    turn.block.classList.add('stopped');
    turn.block.dataset.end = reason;
    const text = reason === 'interrupted' ? t('interrupted') : turn.count ? t('stoppedTools', countText(turn.count)) : t('stopped');
    turn.block.querySelector('summary').textContent = text;
  }
  setBusy(false);
}

function streamDelta(frame) {
  const id = frame.message_id;
  if (typeof id !== 'string' || typeof frame.delta !== 'string' || state.finished.includes(id)) return;
  let view = state.streams.get(id);
  if (!view) {
    if (state.streams.size >= MAX_STREAMS) {
      const [oldest] = state.streams.keys();
      state.streams.get(oldest).stop();
      state.streams.delete(oldest);
    }
    const node = el('article', 'msg assistant streaming');
    node.dataset.messageId = id;
    const body = el('div', 'body');
    node.append(body);
    view = new StreamView(node, body, { before: nearBottom, after: (stick) => stick && scrollToBottom() });
    state.streams.set(id, view);
    appendNode(node);
  }
  stopWaiting();
  view.add(frame.index, frame.delta);
}

function finalMessage(frame) {
  const node = messageNode('assistant', frame);
  const view = typeof frame.message_id === 'string' ? state.streams.get(frame.message_id) : null;
  if (typeof frame.message_id === 'string') {
    state.finished.push(frame.message_id);
    if (state.finished.length > 32) state.finished.shift();
  }
  if (view) {
    clearTimeout(view.timer);
    state.streams.delete(frame.message_id);
    const stick = nearBottom();
    view.node.replaceWith(node);
    if (stick) scrollToBottom();
  } else {
    appendNode(node);
  }
  announce(frame.content || '');
  finishTurn();
}

function askPermission(frame) {
  const card = el('div', 'permission');
  card.dataset.requestId = frame.request_id;
  // A question about a tool of an MCP server names the server and the tool instead of a path.
  const mcp = frame.kind === 'mcp_tool';
  card.append(el('p', null, mcp ? t('permissionAskTool') : t('permissionAsk')));
  card.append(el('code', 'path', mcp ? String(frame.server || '') + ' / ' + String(frame.tool || '') : String(frame.path || '')));
  const answers = el('div', 'row');
  const choices = [
    ['once', t('allowOnce'), true, 'once'],
    ['always', mcp ? t('allowToolAlways') : t('allowAlways', frame.directory || t('thisFolder')), true, 'permanent'],
    ['deny', t('deny'), false, 'once'],
  ];
  for (const [key, label, approved, trust] of choices) {
    const b = el('button', key === 'deny' ? 'danger' : null, label);
    b.type = 'button';
    b.dataset.choice = key;
    b.addEventListener('click', () => {
      send({ type: 'permission_response', request_id: frame.request_id, approved, trust_type: trust,
             path: frame.path || '' });
      for (const other of answers.querySelectorAll('button')) other.disabled = true;
      card.classList.add('answered');
      card.append(el('p', 'answer', approved ? (trust === 'permanent' ? t('allowedAlways') : t('allowedOnce')) : t('denied')));
    });
    answers.append(b);
  }
  card.append(answers);
  appendNode(card);
  announce(mcp ? t('permissionAskTool') : t('permissionAsk'));
}

function askScopes(frame) {
  const scopes = Array.isArray(frame.required_scopes) ? frame.required_scopes.map(String) : [];
  const card = el('div', 'permission');
  card.append(el('p', null, t('scopeAsk', scopes.join(', '))));
  const go = el('button', null, t('authorize'));
  go.type = 'button';
  go.addEventListener('click', () => {
    go.disabled = true;
    send({ type: 'feishu_scope_authorize', scopes, retry_content: String(frame.retry_content || ''),
           retry_attempt: Number(frame.retry_attempt) || 0 });
    openSettings(true);  // the Feishu section shows the flow's steps and its link
  });
  card.append(go);
  appendNode(card);
}

// ---- the socket ----

function onFrame(frame) {
  switch (frame.type) {
    case 'connected':
      state.retry = 0;
      setStatus('open', t('connected'));
      onConnected();
      break;
    case 'history': showHistory(frame, false); break;
    case 'load_more_history': showHistory(frame, true); break;
    case 'message_delta': streamDelta(frame); break;
    case 'message': finalMessage(frame); break;
    case 'tool_progress': showProgress(frame); break;
    case 'permission_request': askPermission(frame); break;
    case 'feishu_scope_required': askScopes(frame); break;
    case 'feishu_scope_authorized': notice(String(frame.message || '')); break;
    case 'feishu_scope_auth_failed': notice(String(frame.message || ''), 'notice error'); break;
    case 'error': {
      const form = typeof frame.message === 'string' ? 'message' : 'content';
      const text = String(frame.message ?? frame.content ?? frame.error ?? 'error');
      if (!settingsError(text, form === 'content')) notice(text, 'notice error');
      break;
    }
    case 'compression_started': notice(t('compressing')); break;
    case 'compression_completed': notice(t('compressed')); break;
    case 'compression_failed': notice(t('compressFailed'), 'notice error'); break;
    case 'rate_limit_retry': notice(t('retryingModel')); break;
    default: settingsFrame(frame); break;  // speech: desktop features this page does not offer
  }
}

function connect() {
  setStatus('connecting', t('connecting'));
  const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/`);
  state.ws = ws;
  ws.addEventListener('open', () => {
    // Replies are then also sent as they are written ("message_delta"); a gateway that does not
    // know the frame ignores it and sends whole replies only.
    ws.send(JSON.stringify({ type: 'hello', capabilities: ['stream'] }));
  });
  ws.addEventListener('message', (event) => {
    if (typeof event.data !== 'string') return;
    let frame;
    try {
      frame = JSON.parse(event.data);
    } catch {
      return;
    }
    if (frame && typeof frame === 'object') onFrame(frame);
  });
  ws.addEventListener('close', () => {
    if (state.ws !== ws) return;
    state.ws = null;
    // The turn may go on at the gateway; its answer comes to the next connection like any reply.
    for (const view of state.streams.values()) view.stop();
    state.streams.clear();
    stopWaiting();
    setBusy(false);
    const delay = Math.min(10000, 500 * 2 ** state.retry++);
    setStatus('closed', t('retrying', Math.round(delay / 1000)));
    setTimeout(connect, delay);
  });
}

// ---- composing ----

function renderAttachments() {
  const box = $('attachments');
  box.replaceChildren();
  state.images.forEach((image, index) => {
    const chip = el('div', 'chip');
    const img = el('img');
    img.src = image.url;
    img.alt = image.name;
    const remove = el('button', null, '×');
    remove.type = 'button';
    remove.title = t('removeNamed', image.name);
    remove.setAttribute('aria-label', remove.title);
    remove.addEventListener('click', () => {
      URL.revokeObjectURL(image.url);
      state.images.splice(index, 1);
      renderAttachments();
      $('attach').focus();
    });
    chip.append(img, remove);
    box.append(chip);
  });
}

function readImage(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

async function addImages(files) {
  for (const file of files) {
    if (state.images.length >= MAX_IMAGES) break;
    if (!file.type.startsWith('image/')) continue;
    if (file.size > MAX_IMAGE_BYTES) {
      notice(t('tooLarge', file.name, MAX_IMAGE_BYTES / 1048576), 'notice error');
      continue;
    }
    const data = await readImage(file);
    state.images.push({ name: file.name, mime: file.type, data, url: URL.createObjectURL(file) });
  }
  renderAttachments();
}

function submit() {
  const input = $('input');
  const content = input.value.trim();
  if (!content && state.images.length === 0) return;
  const media = state.images.map((i) => ({ type: 'image', data: i.data, filename: i.name, mime: i.mime }));
  if (!send({ type: 'message', content, media })) {
    notice(t('notSent'), 'notice error');
    return;
  }
  // The gateway stops a running turn as soon as another message arrives.
  if (state.busy) endTurn('interrupted');
  const shown = { content, timestamp: new Date().toISOString(),
                  media: state.images.map((i) => ({ type: 'image', mime: i.mime, data: i.data, filename: i.name })) };
  appendNode(messageNode('user', shown));
  for (const i of state.images) URL.revokeObjectURL(i.url);
  state.images = [];
  renderAttachments();
  input.value = '';
  state.turn = null;
  turnBlock(true);
  scrollToBottom();
  setBusy(true);
}

// ---- look ----

function applyTheme(theme) {
  if (theme === 'system') delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = theme;
  const key = { system: 'themeSystem', light: 'themeLight', dark: 'themeDark' }[theme];
  const b = $('theme');
  b.querySelector('.label').textContent = t(key);
  b.querySelector('.icon').textContent = { system: '◐', light: '☀', dark: '☾' }[theme];
  b.setAttribute('aria-label', t(key));
  b.title = t(key);
  b.dataset.theme = theme;
}

function setup() {
  translatePage();
  // A phone shows the short prompt: the long one would not fit the field.
  const narrow = matchMedia('(max-width: 760px)');
  const prompt = () => { $('input').placeholder = t(narrow.matches ? 'placeholderShort' : 'placeholder'); };
  narrow.addEventListener('change', prompt);
  prompt();
  setStatus('connecting', t('connecting'));
  let theme = localStorage.getItem(THEME_KEY);
  if (!THEMES.includes(theme)) theme = 'system';
  applyTheme(theme);
  $('theme').addEventListener('click', () => {
    const next = THEMES[(THEMES.indexOf($('theme').dataset.theme) + 1) % THEMES.length];
    if (next === 'system') localStorage.removeItem(THEME_KEY);
    else localStorage.setItem(THEME_KEY, next);
    applyTheme(next);
  });
  setupSettings({ send });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && isOpen()) {
      event.preventDefault();
      openSettings(false);
    }
  });

  $('composer').addEventListener('submit', (event) => {
    event.preventDefault();
    submit();
  });
  $('input').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      submit();
    }
  });
  $('stop').addEventListener('click', () => {
    if (send({ type: 'interrupt' })) endTurn('stopped');
    $('input').focus();
  });
  $('attach').addEventListener('click', () => $('image-input').click());
  $('image-input').addEventListener('change', async (event) => {
    await addImages([...event.target.files]);
    event.target.value = '';
  });
  $('input').addEventListener('paste', (event) => {
    const files = [...(event.clipboardData?.files || [])].filter((f) => f.type.startsWith('image/'));
    if (files.length) addImages(files);
  });
  $('messages').addEventListener('scroll', maybeLoadMore);
  connect();
}

setup();
