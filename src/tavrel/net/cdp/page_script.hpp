#pragma once

// The script a page runs to find elements and judge whether they can be acted on. It is sent with
// every query rather than installed once, so a navigation or a page that replaces globals never
// leaves the driver without it.

namespace tavrel::net::cdp {

// An async arrow function (op, selector, arg). Ops:
//   "probe"   {visible, enabled, editable, point}: {state, x?, y?, detail?}; state is "ok",
//             "missing", "hidden", "disabled", "readonly", "unstable" or "covered"
//   "element" the element itself (evaluated without returnByValue)
//   "focus"   focuses it: {state}
//   "fill"    prepares a fill: {state:"insert"|"done"} or {error}
//   "select"  {state:"ok", values} or {state:"nooption"} or {error}
// A selector the engines cannot parse answers {error}.
inline constexpr const char* kPageScript = R"JS(async (op, selector, arg) => {
  const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
  const skip = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'HEAD']);
  const quoted = (s) => s.length >= 2 && (s[0] === '"' || s[0] === "'") && s[s.length - 1] === s[0];
  const elementText = (el) => {
    if (el.tagName === 'INPUT' && (el.type === 'button' || el.type === 'submit')) return norm(el.value);
    return norm(el.textContent);
  };
  const textMatcher = (body) => {
    if (quoted(body)) {
      const want = norm(body.slice(1, -1).replace(/\\(.)/g, '$1'));
      return { exact: true, test: (t) => t === want };
    }
    const re = /^\/(.*)\/([a-z]*)$/s.exec(body);
    if (re) {
      const rx = new RegExp(re[1], re[2]);
      return { exact: false, test: (t) => rx.test(t) };
    }
    const want = norm(body).toLowerCase();
    return { exact: false, test: (t) => t.toLowerCase().includes(want) };
  };
  const byText = (body) => {
    const m = textMatcher(body);
    const root = document.body || document.documentElement;
    if (!root) return null;
    if (!m.exact) {
      // Every ancestor of a match matches too: descend along the first matching child.
      if (!m.test(elementText(root))) return null;
      let el = root;
      for (;;) {
        let next = null;
        for (const c of el.children) {
          if (!skip.has(c.tagName) && m.test(elementText(c))) { next = c; break; }
        }
        if (!next) return el;
        el = next;
      }
    }
    // Exact: an element whose whole text or one of whose own text nodes equals the text.
    const own = (el) => {
      if (m.test(elementText(el))) return true;
      for (const n of el.childNodes) if (n.nodeType === 3 && m.test(norm(n.data))) return true;
      return false;
    };
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
    for (let el = walker.currentNode; el; el = walker.nextNode()) {
      if (skip.has(el.tagName) || !own(el)) continue;
      let inner = el;
      for (let again = true; again;) {
        again = false;
        for (const c of inner.children) if (!skip.has(c.tagName) && own(c)) { inner = c; again = true; break; }
      }
      return inner;
    }
    return null;
  };
  const resolve = (sel) => {
    let kind = 'css', body = sel;
    if (sel.startsWith('css=')) body = sel.slice(4);
    else if (sel.startsWith('text=')) { kind = 'text'; body = sel.slice(5); }
    else if (sel.startsWith('xpath=')) { kind = 'xpath'; body = sel.slice(6); }
    else if (sel.startsWith('//') || sel.startsWith('..')) kind = 'xpath';
    else if (quoted(sel)) kind = 'text';
    if (kind === 'text') return byText(body);
    if (kind === 'xpath') {
      const n = document.evaluate(body, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
      if (!n) return null;
      return n.nodeType === 1 ? n : n.parentElement;
    }
    return document.querySelector(body);
  };
  let el;
  try {
    el = resolve(selector);
  } catch (e) {
    return { error: String(e && e.message || e) };
  }
  if (op === 'element') return el;
  if (!el || !el.isConnected) return { state: 'missing' };
  // A label stands for its control when a value is to be set.
  const control = (e) => (e.tagName === 'LABEL' && e.control) ? e.control : e;
  const disabled = (e) => {
    if (['BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'OPTION', 'OPTGROUP'].includes(e.tagName) && e.disabled) return true;
    if (e.closest && e.closest('fieldset[disabled]')) return true;
    return e.getAttribute && e.getAttribute('aria-disabled') === 'true';
  };
  if (op === 'focus') { el.focus(); return { state: 'ok' }; }
  const a = arg || {};
  const target = (op === 'fill' || op === 'select') ? control(el) : el;
  if (a.visible !== false) {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0 || getComputedStyle(el).visibility === 'hidden') return { state: 'hidden' };
  }
  if (a.enabled && disabled(target)) return { state: 'disabled' };
  if (op === 'fill') {
    const tag = target.tagName;
    if (tag === 'INPUT') {
      const type = (target.type || 'text').toLowerCase();
      const direct = new Set(['color', 'date', 'time', 'datetime-local', 'month', 'range', 'week']);
      const typed = new Set(['', 'email', 'number', 'password', 'search', 'tel', 'text', 'url']);
      if (!direct.has(type) && !typed.has(type)) return { error: 'Input of type "' + type + '" cannot be filled' };
      if (target.readOnly) return { state: 'readonly' };
      if (type === 'number' && a.value.trim() !== '' && isNaN(Number(a.value))) return { error: 'Cannot type text into input[type=number]' };
      if (direct.has(type)) {
        const v = a.value.trim();
        target.focus();
        target.value = v;
        if (target.value !== v) return { error: 'Malformed value' };
        target.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
        target.dispatchEvent(new Event('change', { bubbles: true }));
        return { state: 'done' };
      }
      target.focus();
      target.select();
      return { state: 'insert' };
    }
    if (tag === 'TEXTAREA') {
      if (target.readOnly) return { state: 'readonly' };
      target.focus();
      target.selectionStart = 0;
      target.selectionEnd = target.value.length;
      return { state: 'insert' };
    }
    if (target.isContentEditable) {
      target.focus();
      const range = document.createRange();
      range.selectNodeContents(target);
      const s = window.getSelection();
      s.removeAllRanges();
      s.addRange(range);
      return { state: 'insert' };
    }
    return { error: 'Element is not an <input>, <textarea> or [contenteditable] element' };
  }
  if (op === 'select') {
    if (target.tagName !== 'SELECT') return { error: 'Element is not a <select> element' };
    const opt = [...target.options].find((o) => o.value === a.value || o.label === a.value);
    if (!opt || opt.disabled) return { state: 'nooption' };
    for (const o of target.options) o.selected = (o === opt);
    target.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
    target.dispatchEvent(new Event('change', { bubbles: true }));
    return { state: 'ok', values: [opt.value] };
  }
  if (!a.point) return { state: 'ok' };
  const frame = () => new Promise((res) => { requestAnimationFrame(() => res()); setTimeout(res, 100); });
  const inView = (r) => r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
  if (!inView(el.getBoundingClientRect())) el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  const before = el.getBoundingClientRect();
  await frame();
  const after = el.getBoundingClientRect();
  if (before.x !== after.x || before.y !== after.y || before.width !== after.width || before.height !== after.height)
    return { state: 'unstable' };
  let box = null;
  for (const r of el.getClientRects()) if (r.width > 0 && r.height > 0) { box = r; break; }
  if (!box) return { state: 'hidden' };
  const left = Math.max(box.left, 0), right = Math.min(box.right, innerWidth);
  const top = Math.max(box.top, 0), bottom = Math.min(box.bottom, innerHeight);
  if (right <= left || bottom <= top) return { state: 'hidden' };
  const x = (left + right) / 2, y = (top + bottom) / 2;
  const root = el.getRootNode();
  const hit = (root.elementFromPoint ? root : document).elementFromPoint(x, y);
  if (!hit || !(hit === el || el.contains(hit))) {
    const what = hit ? hit.tagName.toLowerCase() + (hit.id ? '#' + hit.id : '') : 'nothing';
    return { state: 'covered', detail: what };
  }
  return { state: 'ok', x, y };
})JS";

// Collects the snapshot rows: [{tag, selector, text, aria}] for the visible buttons, links,
// inputs, text areas and selects, in that tag order, each in document order. Answers
// {total, rows} with at most `limit` rows.
inline constexpr const char* kSnapshotScript = R"JS((limit) => {
  const rows = [];
  let total = 0;
  for (const tag of ['button', 'a', 'input', 'textarea', 'select']) {
    const all = document.getElementsByTagName(tag);
    for (let i = 0; i < all.length; ++i) {
      const el = all[i];
      const r = el.getBoundingClientRect();
      if (!(r.width > 0 && r.height > 0)) continue;
      ++total;
      if (rows.length >= limit) continue;
      const text = (el.textContent || el.value || el.placeholder || '');
      rows.push({ tag: el.tagName.toLowerCase(), selector: tag + ':nth-of-type(' + (i + 1) + ')',
                  text: Array.from(text).slice(0, 50).join(''), aria: el.getAttribute('aria-label') || '' });
    }
  }
  return { total, rows };
})JS";

}  // namespace tavrel::net::cdp
