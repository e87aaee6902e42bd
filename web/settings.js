// The settings sheet: every management request of the desktop protocol (login, model, permissions,
// WeChat and Feishu binding, skills, downloadable components, team members). Server texts are put
// in as text only.

import { renderMarkdown } from './markdown.js';
import { t } from './i18n.js';

const $ = (id) => document.getElementById(id);
const TOKEN_KEY = 'tavrel.token';
const WECHAT_POLL_MS = 1000;
const RESOURCE_POLL_MS = 1500;

let send = () => false;
let pending = null;       // the section whose request waits for an answer (its errors go there)
const wechat = { code: null, timer: 0 };
let resourceTimer = 0;
let member = null;        // the team member whose chat is open

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(label, onClick, className) {
  const b = el('button', className, label);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

function result(section, text, ok) {
  const node = $(`${section}-result`);
  if (!node) return;
  node.textContent = text || '';
  if (ok === undefined) delete node.dataset.ok;
  else node.dataset.ok = ok ? 'yes' : 'no';
}

function ask(section, payload) {
  if (!send(payload)) {
    result(section, t('notConnected'), false);
    return false;
  }
  pending = section;
  return true;
}

export function isOpen() {
  return !$('settings').hidden;
}

// ---- model ----

function providerKind() {
  return $('provider-custom').checked ? 'custom' : 'cloud';
}

function showProviderFields() {
  const custom = providerKind() === 'custom';
  $('custom-fields').hidden = !custom;
  $('cloud-fields').hidden = custom;
  $('test-model').disabled = !custom;
}

function showActiveProvider(p) {
  if (!p || typeof p !== 'object') return;
  const model = String(p.model || '');
  if (p.type === 'custom') {
    $('provider-custom').checked = true;
    $('custom-base').value = String(p.api_base || '');
    $('custom-model').value = model;
    $('model-current').textContent = t('currentCustom', p.name || t('customApi'), p.api_base || '—',
                                       model || '—', p.has_key ? t('keySet') : t('keyUnset'));
  } else {
    $('provider-cloud').checked = true;
    $('cloud-model').value = model;
    $('model-current').textContent = t('currentCloud', model || t('defaultModel'));
  }
  showProviderFields();
}

function saveModel() {
  let provider;
  if (providerKind() === 'custom') {
    provider = { type: 'custom', api_base: $('custom-base').value.trim(), model: $('custom-model').value.trim(),
                 api_key: $('custom-key').value.trim() };
    if (!provider.api_base || !provider.model || !provider.api_key) {
      result('model', t('needAll'), false);
      return;
    }
  } else {
    provider = { type: 'cloud' };
    const model = $('cloud-model').value.trim();
    if (model) provider.model = model;
  }
  if (!send({ type: 'set_active_provider', provider })) {
    result('model', t('notConnected'), false);
    return;
  }
  $('custom-key').value = '';  // the key lives in the gateway's file only
  send({ type: 'get_active_provider' });
  result('model', t('savedNext'), true);
}

// ---- permissions ----

function showTrusted(frame) {
  const list = $('trusted-list');
  list.replaceChildren();
  for (const entry of frame.directories || []) {
    const path = entry && typeof entry.path === 'string' ? entry.path : '';
    if (!path) continue;
    const li = el('li');
    li.append(el('code', null, path), button(t('remove'), () => send({ type: 'remove_trusted_path', path }), 'danger'));
    list.append(li);
  }
  $('trusted-result').textContent = frame.message || '';
}

// ---- WeChat ----

function wechatStop() {
  clearTimeout(wechat.timer);
  wechat.timer = 0;
  wechat.code = null;
  $('wechat-code').hidden = true;
  $('wechat-cancel').hidden = true;
}

function wechatStatus(bound) {
  $('wechat-status').textContent = bound ? t('bound') : t('notBound');
  $('wechat-status').dataset.bound = bound ? 'yes' : 'no';
  $('wechat-unbind').hidden = !bound;
  $('wechat-bind').textContent = t('bindWechat');
}

function wechatCheck() {
  wechat.timer = 0;
  if (wechat.code && !ask('wechat', { type: 'weixin_check_status', qrcode: wechat.code })) wechatStop();
}

function wechatFrame(frame) {
  switch (frame.type) {
    case 'weixin_status': wechatStatus(!!frame.is_bound); break;
    case 'weixin_qrcode': {
      const url = String(frame.qrcode_url || '');
      wechat.code = typeof frame.qrcode === 'string' && frame.qrcode ? frame.qrcode : null;
      // Only a picture drawn by the gateway: the page loads nothing from elsewhere.
      if (url.startsWith('data:image/')) {
        $('wechat-qr').src = url;
        $('wechat-qr').alt = t('qrAlt');
        $('wechat-code').hidden = false;
        result('wechat', '');
      } else {
        result('wechat', t('codeNotShown'), false);
      }
      $('wechat-cancel').hidden = !wechat.code;
      if (wechat.code) wechatCheck();
      break;
    }
    case 'weixin_waiting':
    case 'weixin_scaned':
      result('wechat', String(frame.message || ''));
      if (wechat.code) wechat.timer = setTimeout(wechatCheck, WECHAT_POLL_MS);
      break;
    case 'weixin_expired':
      result('wechat', String(frame.message || ''), false);
      wechatStop();
      $('wechat-bind').textContent = t('newCode');
      break;
    case 'weixin_bound':  // carries the bot token: only the message is shown
      wechatStop();
      result('wechat', String(frame.message || ''), true);
      ask('wechat', { type: 'weixin_get_status' });
      break;
    case 'weixin_unbound':
      result('wechat', String(frame.message || ''), true);
      ask('wechat', { type: 'weixin_get_status' });
      break;
    default: return false;
  }
  return true;
}

// ---- Feishu ----

function feishuStatus(frame) {
  const bound = !!frame.is_bound;
  let text = bound ? t('feishuBoundAs', frame.user_name || frame.user_open_id || '') : t('notBound');
  if (!bound && frame.available === false) text += ` — ${t('feishuUnavailable')}`;
  $('feishu-status').textContent = text;
  $('feishu-status').dataset.bound = bound ? 'yes' : 'no';
  $('feishu-unbind').hidden = !bound;
}

function feishuFlowEnded() {
  $('feishu-cancel').hidden = true;
  $('feishu-link').hidden = true;
  $('feishu-link').replaceChildren();
}

function feishuFrame(frame) {
  switch (frame.type) {
    case 'feishu_status': feishuStatus(frame); break;
    case 'feishu_progress': result('feishu', String(frame.message || '')); break;
    case 'feishu_qrcode': {
      const box = $('feishu-link');
      box.replaceChildren();
      const url = String(frame.url || '');
      if (/^https?:/i.test(url)) {
        const a = el('a', null, t('openLink'));
        a.href = url;
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
        box.append(a, el('code', 'url', url));
        box.hidden = false;
      }
      break;
    }
    case 'feishu_bound':
      feishuFlowEnded();
      result('feishu', String(frame.message || ''), true);
      ask('feishu', { type: 'feishu_get_status' });
      break;
    case 'feishu_bind_cancelled':
    case 'feishu_unbound':
      feishuFlowEnded();
      result('feishu', String(frame.message || ''), true);
      ask('feishu', { type: 'feishu_get_status' });
      break;
    default: return false;
  }
  return true;
}

// ---- skills ----

function showSkills(frame) {
  const list = $('skills-list');
  list.replaceChildren();
  const skills = Array.isArray(frame.skills) ? frame.skills : [];
  if (!skills.length) list.append(el('li', 'hint', t('none')));
  for (const s of skills) {
    if (!s || typeof s.name !== 'string') continue;
    const li = el('li');
    const text = el('div', 'item-text');
    text.append(el('strong', null, `${s.icon ? `${s.icon} ` : ''}${s.name}`));
    if (s.description) text.append(el('span', 'hint', String(s.description)));
    li.append(text);
    if (s.source === 'builtin') li.append(el('span', 'tag', t('builtin')));
    else li.append(button(t('uninstall'), () => ask('skills', { type: 'uninstall_skill', skill_name: s.name }), 'danger'));
    list.append(li);
  }
}

function skillFrame(frame) {
  const bar = $('skill-progress');
  switch (frame.type) {
    case 'skills_list': showSkills(frame); break;
    case 'skill_install_progress':
      bar.hidden = false;
      if (frame.stage === 'extracting') {
        bar.value = 100;
        result('skills', t('extracting'));
      } else {
        bar.value = Number(frame.progress) || 0;
        result('skills', frame.total ? t('downloading', bar.value) : t('downloadingBytes', frame.downloaded || 0));
      }
      break;
    case 'skill_installed':
    case 'skill_uninstalled':
      bar.hidden = true;
      result('skills', String(frame.message || ''), true);
      send({ type: 'list_skills' });
      break;
    default: return false;
  }
  return true;
}

function installSkill() {
  const name = $('skill-name').value.trim();
  const url = $('skill-url').value.trim();
  if (!name || !url) return;
  $('skill-progress').hidden = false;
  $('skill-progress').removeAttribute('value');  // indeterminate until the size is known
  if (ask('skills', { type: 'install_skill', skill_name: name, download_url: url })) result('skills', t('downloading', 0));
}

// ---- components ----

function showResources(frame) {
  const list = $('resources-list');
  list.replaceChildren();
  const resources = frame.resources && typeof frame.resources === 'object' ? frame.resources : {};
  let downloading = false;
  for (const [name, r] of Object.entries(resources)) {
    if (!r || typeof r !== 'object') continue;
    const li = el('li');
    li.dataset.name = name;
    const text = el('div', 'item-text');
    text.append(el('strong', null, String(r.display_name || name)));
    const state = r.downloading ? t('downloading', Number(r.progress) || 0) : r.ready ? t('ready') : t('missing');
    text.append(el('span', 'hint', state));
    li.append(text);
    if (r.downloading) {
      downloading = true;
      const bar = el('progress');
      bar.max = 100;
      bar.value = Number(r.progress) || 0;
      text.append(bar);
      li.append(button(t('cancel'), () => ask('resources', { type: 'resource_download', name, cancel: true })));
    } else if (r.ready) {
      li.append(button(t('delete'), () => ask('resources', { type: 'resource_delete', name }), 'danger'));
    } else {
      li.append(button(t('download'), () => ask('resources', { type: 'resource_download', name })));
    }
    list.append(li);
  }
  // No notice comes during a download: the percentage is asked for while the sheet is open.
  clearTimeout(resourceTimer);
  resourceTimer = downloading && isOpen() ? setTimeout(() => send({ type: 'check_resources' }), RESOURCE_POLL_MS) : 0;
}

function resourceFrame(frame) {
  switch (frame.type) {
    case 'resources_status': showResources(frame); break;
    case 'resource_progress': {
      const failed = frame.status === 'error';
      const text = failed ? String(frame.error || t('failed')) : frame.error ? String(frame.error) : '';
      result('resources', text, failed || frame.error ? false : undefined);
      send({ type: 'check_resources' });
      break;
    }
    case 'resource_deleted':
      result('resources', frame.success ? '' : String(frame.error || t('failed')), frame.success ? undefined : false);
      send({ type: 'check_resources' });
      break;
    default: return false;
  }
  return true;
}

// ---- team ----

function showMembers(members) {
  const list = $('team-list');
  list.replaceChildren();
  if (!Array.isArray(members) || !members.length) list.append(el('li', 'hint', t('none')));
  for (const m of Array.isArray(members) ? members : []) {
    if (!m || typeof m.id !== 'string') continue;
    const li = el('li');
    const text = el('div', 'item-text');
    text.append(el('strong', null, String(m.nickname || m.id)), el('span', 'hint', String(m.identity || '')));
    li.append(text, button(t('chatWith'), () => openMember(m)));
    list.append(li);
  }
}

function memberLine(role, content, isError) {
  const line = el('div', `member-line ${role}${isError ? ' error' : ''}`);
  if (role === 'assistant') line.append(renderMarkdown(content));
  else line.textContent = content;
  $('member-messages').append(line);
  $('member-messages').scrollTop = $('member-messages').scrollHeight;
}

function openMember(m) {
  member = m;
  $('member-chat').hidden = false;
  $('member-title').textContent = String(m.nickname || m.id);
  $('member-input').setAttribute('aria-label', t('memberMessage', m.nickname || m.id));
  $('member-messages').replaceChildren();
  ask('team', { type: 'team_member_history', member_id: m.id });
}

function sendToMember() {
  const content = $('member-input').value.trim();
  if (!member || !content) return;
  if (ask('team', { type: 'team_member_send', member_id: member.id, content })) {
    memberLine('user', content);
    $('member-input').value = '';
  }
}

function teamFrame(frame) {
  const mine = member && frame.member_id === member.id;
  switch (frame.type) {
    case 'team_members': showMembers(frame.members); break;
    case 'team_member_created':
      showMembers(frame.members);
      $('member-nickname').value = '';
      $('member-identity').value = '';
      result('team', '');
      break;
    case 'team_member_history':
      if (!mine) break;
      $('member-messages').replaceChildren();
      for (const m of Array.isArray(frame.messages) ? frame.messages : []) {
        if (m && (m.role === 'user' || m.role === 'assistant') && typeof m.content === 'string') memberLine(m.role, m.content);
      }
      break;
    case 'team_chat_message':
      if (mine) memberLine('assistant', String(frame.content || ''), !!frame.is_error);
      break;
    case 'team_tool_progress':
      if (mine) result('team', `${frame.tool_name || ''} ${frame.status === 'complete' ? '✓' : '…'}`);
      break;
    default: return false;
  }
  return true;
}

// ---- the sheet ----

// Handles a frame of the settings; false when it belongs elsewhere.
export function settingsFrame(frame) {
  switch (frame.type) {
    case 'active_provider': showActiveProvider(frame.provider); return true;
    case 'test_custom_model_result':
      result('model', frame.success ? t('apiAnswers') : `✗ ${frame.error || t('failed')}`, !!frame.success);
      return true;
    case 'permission_mode': $('permission-mode').value = frame.mode; return true;
    case 'permission_mode_saved':
      $('permission-mode').value = frame.mode;
      $('permission-result').textContent = t('savedMode', frame.mode);
      return true;
    case 'trusted_paths_list': showTrusted(frame); return true;
    default:
      return wechatFrame(frame) || feishuFrame(frame) || skillFrame(frame) || resourceFrame(frame) || teamFrame(frame);
  }
}

// An "error" frame of a management request: shown in the section that asked, when one did. Errors
// in the content form belong to the chat, but for those of team requests.
export function settingsError(text, contentForm) {
  // The Feishu flows run in the background and may fail after other requests were made.
  const section = !contentForm && text.includes('飞书') ? 'feishu' : pending;
  if (!section || (contentForm && section !== 'team')) return false;
  if (section === 'feishu') feishuFlowEnded();
  pending = null;
  if (section === 'wechat') wechatStop();
  if (section === 'skills') $('skill-progress').hidden = true;
  result(section, text, false);
  return true;
}

export function onConnected() {
  const token = localStorage.getItem(TOKEN_KEY);
  if (token) send({ type: 'auth', token });
  for (const type of ['get_permission_mode', 'get_trusted_paths', 'get_active_provider']) send({ type });
  if (isOpen()) refresh();
}

// Asks again for everything the sheet shows.
function refresh() {
  for (const type of ['weixin_get_status', 'feishu_get_status', 'list_skills', 'check_resources',
                      'team_list_members', 'get_active_provider', 'get_trusted_paths']) send({ type });
}

export function openSettings(open) {
  const panel = $('settings');
  if (open === !panel.hidden) return;
  panel.hidden = !open;
  $('toggle-settings').setAttribute('aria-expanded', String(open));
  if (open) {
    refresh();
    $('close-settings').focus();
  } else {
    wechatStop();
    clearTimeout(resourceTimer);
    $('toggle-settings').focus();
  }
}

export function setupSettings(api) {
  send = api.send;
  $('toggle-settings').addEventListener('click', () => openSettings($('settings').hidden));
  $('close-settings').addEventListener('click', () => openSettings(false));
  localStorage.removeItem('tavrel.model');  // earlier pages kept the model choice here; the gateway has it
  $('token').value = localStorage.getItem(TOKEN_KEY) || '';
  $('save-token').addEventListener('click', () => {
    const token = $('token').value.trim();
    if (token) localStorage.setItem(TOKEN_KEY, token);
    else localStorage.removeItem(TOKEN_KEY);
    send({ type: 'auth', token });
    result('token', t('save') + ' ✓', true);
  });
  $('logout').addEventListener('click', () => {
    localStorage.removeItem(TOKEN_KEY);
    $('token').value = '';
    if (send({ type: 'logout' })) send({ type: 'auth', token: '' });
    result('token', t('loggedOut'), true);
  });
  for (const radio of document.querySelectorAll('input[name=provider]')) radio.addEventListener('change', showProviderFields);
  showProviderFields();
  $('test-model').addEventListener('click', () => {
    result('model', t('testing'));
    send({ type: 'test_custom_model', api_base: $('custom-base').value.trim(), model: $('custom-model').value.trim(),
           api_key: $('custom-key').value.trim() });
  });
  $('save-model').addEventListener('click', saveModel);
  $('permission-mode').addEventListener('change', () => send({ type: 'set_permission_mode', mode: $('permission-mode').value }));
  $('add-trusted').addEventListener('click', () => {
    const path = $('trusted-path').value.trim();
    if (path && send({ type: 'add_trusted_path', path })) $('trusted-path').value = '';
  });
  $('wechat-bind').addEventListener('click', () => {
    wechatStop();
    if (ask('wechat', { type: 'weixin_get_qrcode' })) result('wechat', t('loading'));
  });
  $('wechat-cancel').addEventListener('click', () => {
    wechatStop();
    result('wechat', '');
  });
  $('wechat-unbind').addEventListener('click', () => ask('wechat', { type: 'weixin_unbind' }));
  $('feishu-bind').addEventListener('click', () => {
    if (ask('feishu', { type: 'feishu_bind' })) $('feishu-cancel').hidden = false;
  });
  $('feishu-cancel').addEventListener('click', () => ask('feishu', { type: 'feishu_cancel_bind' }));
  $('feishu-unbind').addEventListener('click', () => ask('feishu', { type: 'feishu_unbind' }));
  $('skill-install').addEventListener('click', installSkill);
  $('member-create').addEventListener('click', () => ask('team', {
    type: 'team_create_member', nickname: $('member-nickname').value.trim(), identity: $('member-identity').value.trim(),
  }));
  $('member-send').addEventListener('click', sendToMember);
  $('member-input').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      sendToMember();
    }
  });
}
