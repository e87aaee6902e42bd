// A small Markdown renderer that builds DOM nodes. Model output is untrusted text: it only ever
// becomes text nodes and a fixed set of elements created here, never markup parsed by the browser,
// so "<img onerror=…>" in a reply shows as those characters.
//
// The work is linear in the input: inline spans are found by one left-to-right scan whose searches
// for closing delimiters are remembered (an unclosed "[a](" or "**" costs one search, not one per
// opener), and nesting is bounded.

import { highlight } from './highlight.js';
import { t } from './i18n.js';

const SAFE_LINK = /^(https?:|mailto:)/i;
const MAX_INLINE_DEPTH = 6;    // emphasis inside emphasis…, deeper is shown as text
const MAX_BLOCK_DEPTH = 12;    // quotes and lists inside each other
const MAX_LABEL = 1000;
const MAX_URL = 2048;
const MAX_TICKS = 16;          // longer runs of backticks are text

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function link(label, href) {
  const url = href.trim();
  if (!SAFE_LINK.test(url)) return document.createTextNode(label);
  const a = el('a', null, label);
  a.href = url;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  return a;
}

// First positions at or after `from` where a needle (or a character test) matches, remembered per
// key: positions are asked for in increasing order, so each stretch of text is searched once.
class Finder {
  constructor(text) {
    this.text = text;
    this.memo = new Map();
  }

  find(key, from, search) {
    const hit = this.memo.get(key);
    if (hit && hit.from <= from && (hit.pos === -1 || hit.pos >= from)) return hit.pos;
    const pos = search(from);
    this.memo.set(key, { from, pos });
    return pos;
  }

  indexOf(needle, from) {
    return this.find(needle, from, (f) => this.text.indexOf(needle, f));
  }

  // A run of exactly n backticks.
  ticks(n, from) {
    return this.find(`ticks${n}`, from, (f) => {
      const s = this.text;
      let p = s.indexOf('`', f);
      while (p !== -1) {
        let q = p;
        while (q < s.length && s[q] === '`') q++;
        if (q - p === n) return p;
        p = s.indexOf('`', q);
      }
      return -1;
    });
  }

  // The end of a link target: the next ")" or white space.
  targetEnd(from) {
    return this.find('target', from, (f) => {
      const s = this.text;
      for (let p = f; p < s.length; p++) {
        const c = s[p];
        if (c === ')' || c === ' ' || c === '\t' || c === '\n') return p;
      }
      return -1;
    });
  }
}

const WORD = /[\p{L}\p{N}_]/u;
const isWord = (c) => c !== undefined && WORD.test(c);
const isSpace = (c) => c === undefined || c === ' ' || c === '\t' || c === '\n';
const BARE_URL = /https?:\/\/[^\s<>()]*[^\s<>().,;:!?'"]/y;

function codeSpan(s, i, finder) {
  let q = i;
  while (q < s.length && s[q] === '`') q++;
  const n = q - i;
  if (n > MAX_TICKS) return { skip: q };
  const close = finder.ticks(n, q);
  if (close === -1) return { skip: q };
  let body = s.slice(q, close);
  if (body.length > 1 && body[0] === ' ' && body[body.length - 1] === ' ' && body.trim() !== '') body = body.slice(1, -1);
  return { node: el('code', null, body), end: close + n };
}

// "[label](target)" or "[label](target "title")" starting at the "[" at i.
function linkSpan(s, i, finder, image) {
  const close = finder.indexOf(']', i + 1);
  if (close === -1 || close - i - 1 > MAX_LABEL || s[close + 1] !== '(') return null;
  const label = s.slice(i + 1, close);
  if (!image && label === '') return null;
  const start = close + 2;
  const end = finder.targetEnd(start);
  if (end === -1 || end === start || end - start > MAX_URL) return null;
  const target = s.slice(start, end);
  let after = end;
  if (s[after] !== ')') {
    while (s[after] === ' ' || s[after] === '\t') after++;
    if (s[after] !== '"') return null;
    const quote = finder.indexOf('"', after + 1);
    if (quote === -1 || quote - after > MAX_LABEL) return null;
    after = quote + 1;
    while (s[after] === ' ' || s[after] === '\t') after++;
    if (s[after] !== ')') return null;
  }
  return { node: link(image ? label || target : label, target), end: after + 1 };
}

function emphasisSpan(s, i, finder, depth) {
  const c = s[i];
  const double = s[i + 1] === c;
  if (c === '~' && !double) return null;
  if (c === '_' && isWord(s[i - 1])) return null;
  const tags = c === '~' ? [['~~', 'del']] : double ? [[c + c, 'strong']] : [[c, 'em']];
  for (const [delim, tag] of tags) {
    const from = i + delim.length;
    if (delim.length === 1 && (isSpace(s[from]) || s[from] === c)) continue;
    const close = finder.indexOf(delim, from + 1);
    if (close === -1) continue;
    if (c === '_' && isWord(s[close + delim.length])) continue;
    const node = el(tag);
    appendInline(node, s.slice(from, close), depth + 1);
    return { node, end: close + delim.length };
  }
  return null;
}

// Inline spans: code, images (shown as links, never loaded), links, bold, italics,
// strike-through, bare URLs; everything else is text.
export function appendInline(parent, text, depth = 0) {
  const s = text;
  const finder = new Finder(s);
  let plain = 0;
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    let m = null;
    if (c === '`') {
      m = codeSpan(s, i, finder);
      if (m.skip !== undefined) {
        i = m.skip;
        continue;
      }
    } else if (c === '!' && s[i + 1] === '[') {
      m = linkSpan(s, i + 1, finder, true);
    } else if (c === '[') {
      m = linkSpan(s, i, finder, false);
    } else if ((c === '*' || c === '_' || c === '~') && depth < MAX_INLINE_DEPTH) {
      m = emphasisSpan(s, i, finder, depth);
    } else if (c === 'h' && (s.startsWith('http://', i) || s.startsWith('https://', i))) {
      BARE_URL.lastIndex = i;
      const u = BARE_URL.exec(s);
      if (u && u[0].length <= MAX_URL) m = { node: link(u[0], u[0]), end: i + u[0].length };
    }
    if (m) {
      if (i > plain) parent.append(document.createTextNode(s.slice(plain, i)));
      parent.append(m.node);
      i = plain = m.end;
    } else {
      i++;
    }
  }
  if (s.length > plain) parent.append(document.createTextNode(s.slice(plain)));
}

function appendLines(parent, lines) {
  lines.forEach((line, i) => {
    if (i > 0) parent.append(el('br'));
    appendInline(parent, line);
  });
}

const FENCE = /^\s{0,3}(```+|~~~+)\s*([\w+#.-]*)/;
const HEADING = /^\s{0,3}(#{1,6})\s+(.*)$/;
const RULE = /^\s{0,3}([-*_])(\s*\1){2,}\s*$/;
const QUOTE = /^\s{0,3}>\s?(.*)$/;
const LIST = /^(\s*)([-*+]|\d{1,9}[.)])\s+(.*)$/;
const TABLE_SEP = /^\|?\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)*\|?$/;
const isTableSep = (line) => {
  const l = line.trim();
  return TABLE_SEP.test(l) && (l.includes('|') || l.includes('--'));
};

function cells(row) {
  let r = row.trim();
  if (r.startsWith('|')) r = r.slice(1);
  if (r.endsWith('|')) r = r.slice(0, -1);
  return r.split('|').map((c) => c.trim());
}

function alignments(separator) {
  return cells(separator).map((c) => {
    const left = c.startsWith(':');
    const right = c.endsWith(':');
    return left && right ? 'center' : right ? 'right' : left ? 'left' : '';
  });
}

// A heading's text without the closing run of "#" that Markdown allows.
function headingText(text) {
  let end = text.length;
  while (end > 0 && /\s/.test(text[end - 1])) end--;
  let hashes = end;
  while (hashes > 0 && text[hashes - 1] === '#') hashes--;
  if (hashes === 0 || /\s/.test(text[hashes - 1])) end = hashes;
  return text.slice(0, end).trim();
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // No clipboard access (an insecure origin or a denied permission): select for the user.
    return false;
  }
}

export function codeBlock(body, lang) {
  const wrap = el('div', 'code-block');
  const bar = el('div', 'code-bar');
  bar.append(el('span', 'code-lang', lang || ''));
  const copy = el('button', 'copy', t('copy'));
  copy.type = 'button';
  copy.setAttribute('aria-label', t('copyCode'));
  const pre = el('pre');
  const code = el('code');
  if (lang) code.dataset.lang = lang;
  code.append(highlight(body, lang));
  pre.append(code);
  copy.addEventListener('click', async () => {
    const ok = await copyText(body);
    if (!ok) window.getSelection()?.selectAllChildren(code);
    copy.textContent = ok ? t('copied') : t('selected');
    setTimeout(() => { copy.textContent = t('copy'); }, 1500);
  });
  bar.append(copy);
  wrap.append(bar, pre);
  return wrap;
}

function table(lines, i, parent) {
  const aligns = alignments(lines[i + 1]);
  const row = (text, tag) => {
    const tr = el('tr');
    cells(text).forEach((c, k) => {
      const cell = el(tag);
      if (aligns[k]) cell.className = `align-${aligns[k]}`;
      appendInline(cell, c);
      tr.append(cell);
    });
    return tr;
  };
  const thead = el('thead');
  thead.append(row(lines[i], 'th'));
  const tbody = el('tbody');
  i += 2;
  while (i < lines.length && lines[i].includes('|') && lines[i].trim() !== '') tbody.append(row(lines[i++], 'td'));
  const tableNode = el('table');
  tableNode.append(thead, tbody);
  const wrap = el('div', 'table-wrap');
  wrap.append(tableNode);
  parent.append(wrap);
  return i;
}

function renderBlocks(parent, lines, depth = 0) {
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === '') {
      i++;
      continue;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      const body = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith(fence[1])) body.push(lines[i++]);
      i++;
      parent.append(codeBlock(body.join('\n'), fence[2]));
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      const h = el('h' + Math.min(6, heading[1].length + 2));
      appendInline(h, headingText(heading[2]));
      parent.append(h);
      i++;
      continue;
    }
    if (RULE.test(line)) {
      parent.append(el('hr'));
      i++;
      continue;
    }
    if (depth < MAX_BLOCK_DEPTH && QUOTE.test(line)) {
      const inner = [];
      while (i < lines.length && QUOTE.test(lines[i])) inner.push(QUOTE.exec(lines[i++])[1]);
      const quote = el('blockquote');
      renderBlocks(quote, inner, depth + 1);
      parent.append(quote);
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && isTableSep(lines[i + 1])) {
      i = table(lines, i, parent);
      continue;
    }
    const item = depth < MAX_BLOCK_DEPTH ? LIST.exec(line) : null;
    if (item) {
      i = renderList(parent, lines, i, item[1].length, depth);
      continue;
    }
    const para = [];
    while (i < lines.length && lines[i].trim() !== '' && !FENCE.test(lines[i]) && !HEADING.test(lines[i]) &&
           !QUOTE.test(lines[i]) && !LIST.test(lines[i]) && !RULE.test(lines[i])) {
      para.push(lines[i++]);
    }
    if (para.length === 0) para.push(lines[i++]);  // a line only deep nesting stopped from being a block
    const p = el('p');
    appendLines(p, para);
    parent.append(p);
  }
}

// A list whose items start at `indent`; deeper-indented lines belong to the item above them.
function renderList(parent, lines, i, indent, depth) {
  const first = LIST.exec(lines[i]);
  const ordered = /\d/.test(first[2]);
  const list = el(ordered ? 'ol' : 'ul');
  if (ordered && parseInt(first[2], 10) !== 1) list.start = parseInt(first[2], 10);
  while (i < lines.length) {
    const m = LIST.exec(lines[i]);
    if (!m || m[1].length !== indent || /\d/.test(m[2]) !== ordered) break;
    const li = el('li');
    const text = [m[3]];
    i++;
    const nested = [];
    while (i < lines.length && lines[i].trim() !== '') {
      const sub = LIST.exec(lines[i]);
      if (sub && sub[1].length <= indent) break;
      if (sub || nested.length) nested.push(lines[i]);
      else text.push(lines[i].trim());
      i++;
    }
    appendLines(li, text);
    if (nested.length) {
      const cut = (l) => l.slice(Math.min(indent + 2, l.length - l.trimStart().length));
      renderBlocks(li, nested.map(cut), depth + 1);
    }
    list.append(li);
    while (i < lines.length && lines[i].trim() === '' && i + 1 < lines.length && LIST.test(lines[i + 1]) &&
           LIST.exec(lines[i + 1])[1].length === indent) i++;
  }
  parent.append(list);
  return i;
}

// The Markdown text as a fragment of DOM nodes.
export function renderMarkdown(text) {
  const fragment = document.createDocumentFragment();
  renderBlocks(fragment, String(text ?? '').replace(/\r\n?/g, '\n').split('\n'));
  return fragment;
}
