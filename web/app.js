// The browser chat: one WebSocket to the gateway that served this page, speaking the same protocol
// as the desktop application. Everything the model or the server sends is put into the page as
// text or through renderMarkdown (DOM nodes); no string is ever parsed as markup.

import { renderMarkdown } from './markdown.js';

const $ = (id) => document.getElementById(id);
const TOKEN_KEY = 'tavrel.token';
const MODEL_KEY = 'tavrel.model';  // the last choice saved here, without its API key
const PAGE_SIZE = 30;
const MAX_IMAGES = 6;
const MAX_IMAGE_BYTES = 6 * 1024 * 1024;  // the socket takes frames up to 10 MB, Base64 included

const state = {
  ws: null,
  retry: 0,
  hasMore: false,
  loadingMore: false,
  oldest: null,        // timestamp of the oldest message shown, for paging
  busy: false,
  turn: null,          // progress block of the running turn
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
      nodes.push(el('div', 'file', `Image: ${m.filename}`));
    }
  }
  for (const f of entry.files || []) {
    if (f && f.filename) nodes.push(el('div', 'file', `File: ${f.filename}${f.size ? ` (${f.size})` : ''}`));
  }
  return nodes;
}

function messageNode(role, entry) {
  const node = el('article', `msg ${role}${entry.is_error ? ' error' : ''}`);
  if (entry.timestamp) node.dataset.timestamp = entry.timestamp;
  const body = el('div', 'body');
  const content = typeof entry.content === 'string' ? entry.content : '';
  if (role === 'assistant') body.append(renderMarkdown(content));
  else if (content) body.append(el('p', 'plain', content));
  for (const n of mediaNodes(entry)) body.append(n);
  node.append(body);
  const meta = el('time', 'meta', clock(entry.timestamp));
  node.append(meta);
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
    for (const m of entries) list.append(messageNode(m.role, m));
    scrollToBottom();
  }
  note.hidden = !state.hasMore;
  note.textContent = state.hasMore ? 'Scroll up for older messages' : '';
  // A first page shorter than the window gives nothing to scroll: fetch the next one at once.
  setTimeout(maybeLoadMore, 0);
}

function maybeLoadMore() {
  if (!state.hasMore || state.loadingMore || !state.oldest) return;
  if ($('messages').scrollTop > 60) return;
  state.loadingMore = true;
  $('history-note').textContent = 'Loading…';
  if (!send({ type: 'load_more_history', before_timestamp: state.oldest, limit: PAGE_SIZE })) state.loadingMore = false;
}

// ---- a running turn: tool progress, interim text, the answer ----

function setBusy(busy) {
  state.busy = busy;
  $('stop').hidden = !busy;
  if (!busy) state.turn = null;
}

function turnBlock() {
  if (!state.turn) {
    const block = el('details', 'progress');
    block.open = true;
    block.append(el('summary', null, 'Working…'));
    state.turn = { block, tools: new Map(), count: 0 };
    appendNode(block);
  }
  return state.turn;
}

function showProgress(frame) {
  const turn = turnBlock();
  const name = String(frame.tool_name || '');
  if (name === 'thinking') {
    const text = el('div', 'thinking');
    text.append(renderMarkdown(frame.content || ''));
    turn.block.append(text);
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
  turn.block.querySelector('summary').textContent = `Working… (${turn.count} tool call${turn.count === 1 ? '' : 's'})`;
  if (nearBottom()) scrollToBottom();
}

function finishTurn() {
  if (state.turn) {
    const { block, count } = state.turn;
    block.open = false;
    block.querySelector('summary').textContent = count ? `${count} tool call${count === 1 ? '' : 's'}` : 'Notes';
  }
  setBusy(false);
}

function askPermission(frame) {
  const card = el('div', 'permission');
  card.dataset.requestId = frame.request_id;
  card.append(el('p', null, 'tavrel wants to use a path outside the trusted folders:'));
  card.append(el('code', 'path', String(frame.path || '')));
  const answers = el('div', 'row');
  const choices = [
    ['once', 'Allow once', true, 'once'],
    ['always', `Always allow ${frame.directory || 'this folder'}`, true, 'permanent'],
    ['deny', 'Deny', false, 'once'],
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
      card.append(el('p', 'answer', approved ? (trust === 'permanent' ? 'Always allowed' : 'Allowed once') : 'Denied'));
    });
    answers.append(b);
  }
  card.append(answers);
  appendNode(card);
}

// ---- the socket ----

function onFrame(frame) {
  switch (frame.type) {
    case 'connected': {
      state.retry = 0;
      setStatus('open', 'connected');
      const token = localStorage.getItem(TOKEN_KEY);
      if (token) send({ type: 'auth', token });
      send({ type: 'get_permission_mode' });
      send({ type: 'get_trusted_paths' });
      break;
    }
    case 'history': showHistory(frame, false); break;
    case 'load_more_history': showHistory(frame, true); break;
    case 'message':
      appendNode(messageNode('assistant', frame));
      finishTurn();
      break;
    case 'tool_progress': showProgress(frame); break;
    case 'permission_request': askPermission(frame); break;
    case 'error':
      notice(String(frame.content || frame.error || 'error'), 'notice error');
      finishTurn();
      break;
    case 'compression_started': notice('Compressing the conversation…'); break;
    case 'compression_completed': notice('Conversation compressed.'); break;
    case 'compression_failed': notice('Compressing the conversation failed.', 'notice error'); break;
    case 'rate_limit_retry': notice('The model is busy; retrying…'); break;
    case 'test_custom_model_result':
      $('model-result').textContent = frame.success ? '✓ The API answers' : `✗ ${frame.error || 'failed'}`;
      $('model-result').dataset.ok = frame.success ? 'yes' : 'no';
      break;
    case 'permission_mode':
      $('permission-mode').value = frame.mode;
      break;
    case 'permission_mode_saved':
      $('permission-mode').value = frame.mode;
      $('permission-result').textContent = `Saved: ${frame.mode}`;
      break;
    case 'trusted_paths_list': showTrusted(frame); break;
    default: break;  // speech, skills, bindings: desktop features this page does not offer
  }
}

function connect() {
  setStatus('connecting', 'connecting…');
  const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/`);
  state.ws = ws;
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
    setBusy(false);
    const delay = Math.min(10000, 500 * 2 ** state.retry++);
    setStatus('closed', `disconnected — retrying in ${Math.round(delay / 1000)} s`);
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
    remove.title = `Remove ${image.name}`;
    remove.addEventListener('click', () => {
      URL.revokeObjectURL(image.url);
      state.images.splice(index, 1);
      renderAttachments();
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
      notice(`${file.name} is larger than ${MAX_IMAGE_BYTES / 1048576} MB`, 'notice error');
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
    notice('Not connected; the message was not sent.', 'notice error');
    return;
  }
  const shown = { content, timestamp: new Date().toISOString(),
                  media: state.images.map((i) => ({ type: 'image', mime: i.mime, data: i.data, filename: i.name })) };
  appendNode(messageNode('user', shown));
  scrollToBottom();
  for (const i of state.images) URL.revokeObjectURL(i.url);
  state.images = [];
  renderAttachments();
  input.value = '';
  state.turn = null;
  setBusy(true);
}

// ---- settings ----

function showTrusted(frame) {
  const list = $('trusted-list');
  list.replaceChildren();
  for (const entry of frame.directories || []) {
    const path = entry && typeof entry.path === 'string' ? entry.path : '';
    if (!path) continue;
    const li = el('li');
    li.append(el('code', null, path));
    const remove = el('button', 'danger', 'Remove');
    remove.type = 'button';
    remove.addEventListener('click', () => send({ type: 'remove_trusted_path', path }));
    li.append(remove);
    list.append(li);
  }
  $('trusted-result').textContent = frame.message || '';
}

function providerKind() {
  return $('provider-custom').checked ? 'custom' : 'cloud';
}

function showProviderFields() {
  const custom = providerKind() === 'custom';
  $('custom-fields').hidden = !custom;
  $('cloud-fields').hidden = custom;
  $('test-model').disabled = !custom;
}

function restoreModelChoice() {
  let saved = null;
  try {
    saved = JSON.parse(localStorage.getItem(MODEL_KEY) || 'null');
  } catch {
    saved = null;
  }
  if (saved && saved.type === 'custom') {
    $('provider-custom').checked = true;
    $('custom-base').value = saved.api_base || '';
    $('custom-model').value = saved.model || '';
  } else if (saved && saved.type === 'cloud') {
    $('cloud-model').value = saved.model || '';
  }
  showProviderFields();
}

function saveModel() {
  const result = $('model-result');
  let provider;
  if (providerKind() === 'custom') {
    provider = { type: 'custom', api_base: $('custom-base').value.trim(), model: $('custom-model').value.trim(),
                 api_key: $('custom-key').value.trim() };
    if (!provider.api_base || !provider.model || !provider.api_key) {
      result.textContent = 'Base URL, model and API key are all needed.';
      return;
    }
  } else {
    provider = { type: 'cloud' };
    const model = $('cloud-model').value.trim();
    if (model) provider.model = model;
  }
  if (!send({ type: 'set_active_provider', provider })) {
    result.textContent = 'Not connected.';
    return;
  }
  const remembered = { ...provider };
  delete remembered.api_key;
  localStorage.setItem(MODEL_KEY, JSON.stringify(remembered));
  result.textContent = 'Saved: used from the next message on.';
  result.dataset.ok = 'yes';
}

function setup() {
  $('toggle-settings').addEventListener('click', () => {
    const panel = $('settings');
    panel.hidden = !panel.hidden;
    $('toggle-settings').setAttribute('aria-expanded', String(!panel.hidden));
  });
  $('token').value = localStorage.getItem(TOKEN_KEY) || '';
  $('save-token').addEventListener('click', () => {
    const token = $('token').value.trim();
    if (token) localStorage.setItem(TOKEN_KEY, token);
    else localStorage.removeItem(TOKEN_KEY);
    send({ type: 'auth', token });
  });
  for (const radio of document.querySelectorAll('input[name=provider]')) radio.addEventListener('change', showProviderFields);
  restoreModelChoice();
  $('test-model').addEventListener('click', () => {
    $('model-result').textContent = 'Testing…';
    delete $('model-result').dataset.ok;
    send({ type: 'test_custom_model', api_base: $('custom-base').value.trim(), model: $('custom-model').value.trim(),
           api_key: $('custom-key').value.trim() });
  });
  $('save-model').addEventListener('click', saveModel);
  $('permission-mode').addEventListener('change', () => send({ type: 'set_permission_mode', mode: $('permission-mode').value }));
  $('add-trusted').addEventListener('click', () => {
    const path = $('trusted-path').value.trim();
    if (path && send({ type: 'add_trusted_path', path })) $('trusted-path').value = '';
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
  $('stop').addEventListener('click', () => send({ type: 'interrupt' }));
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
