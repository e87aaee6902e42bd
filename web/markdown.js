// A small Markdown renderer that builds DOM nodes. Model output is untrusted text: it only ever
// becomes text nodes and a fixed set of elements created here, never markup parsed by the browser,
// so "<img onerror=…>" in a reply shows as those characters.

const SAFE_LINK = /^(https?:|mailto:)/i;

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

// Inline spans, innermost rules first in the pattern's order: code, links, images (shown as
// links, never loaded), bold, italics, strike-through, bare URLs.
const INLINE = /(`+)([\s\S]*?[^`])\1(?!`)|!\[([^\]]*)\]\(([^)\s]+)(?:\s+"[^"]*")?\)|\[([^\]]+)\]\(([^)\s]+)(?:\s+"[^"]*")?\)|\*\*([\s\S]+?)\*\*|(?<![\w])__([\s\S]+?)__(?![\w])|\*([^\s*][\s\S]*?)\*|(?<![\w])_([^\s_][\s\S]*?)_(?![\w])|~~([\s\S]+?)~~|(https?:\/\/[^\s<>()]+[^\s<>().,;:!?'"])/;

export function appendInline(parent, text) {
  let rest = text;
  while (rest.length > 0) {
    const m = INLINE.exec(rest);
    if (!m) {
      parent.append(document.createTextNode(rest));
      break;
    }
    if (m.index > 0) parent.append(document.createTextNode(rest.slice(0, m.index)));
    if (m[1] !== undefined) parent.append(el('code', null, m[2].trim() === '' ? m[2] : m[2]));
    else if (m[3] !== undefined) parent.append(link(m[3] || m[4], m[4]));
    else if (m[5] !== undefined) parent.append(link(m[5], m[6]));
    else if (m[7] !== undefined || m[8] !== undefined) {
      const strong = el('strong');
      appendInline(strong, m[7] ?? m[8]);
      parent.append(strong);
    } else if (m[9] !== undefined || m[10] !== undefined) {
      const em = el('em');
      appendInline(em, m[9] ?? m[10]);
      parent.append(em);
    } else if (m[11] !== undefined) {
      const del = el('del');
      appendInline(del, m[11]);
      parent.append(del);
    } else if (m[12] !== undefined) parent.append(link(m[12], m[12]));
    rest = rest.slice(m.index + m[0].length);
  }
}

function appendLines(parent, lines) {
  lines.forEach((line, i) => {
    if (i > 0) parent.append(el('br'));
    appendInline(parent, line);
  });
}

const FENCE = /^\s{0,3}(```+|~~~+)\s*([\w+#.-]*)/;
const HEADING = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;
const RULE = /^\s{0,3}([-*_])(\s*\1){2,}\s*$/;
const QUOTE = /^\s{0,3}>\s?(.*)$/;
const LIST = /^(\s*)([-*+]|\d{1,9}[.)])\s+(.*)$/;
const TABLE_SEP = /^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$/;

function cells(row) {
  let r = row.trim();
  if (r.startsWith('|')) r = r.slice(1);
  if (r.endsWith('|')) r = r.slice(0, -1);
  return r.split('|').map((c) => c.trim());
}

function renderBlocks(parent, lines) {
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
      const pre = el('pre');
      const code = el('code', null, body.join('\n'));
      if (fence[2]) code.dataset.lang = fence[2];
      pre.append(code);
      parent.append(pre);
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      const h = el('h' + Math.min(6, heading[1].length + 2));
      appendInline(h, heading[2]);
      parent.append(h);
      i++;
      continue;
    }
    if (RULE.test(line)) {
      parent.append(el('hr'));
      i++;
      continue;
    }
    if (QUOTE.test(line)) {
      const inner = [];
      while (i < lines.length && QUOTE.test(lines[i])) inner.push(QUOTE.exec(lines[i++])[1]);
      const quote = el('blockquote');
      renderBlocks(quote, inner);
      parent.append(quote);
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && TABLE_SEP.test(lines[i + 1])) {
      const table = el('table');
      const head = el('tr');
      for (const c of cells(line)) {
        const th = el('th');
        appendInline(th, c);
        head.append(th);
      }
      const thead = el('thead');
      thead.append(head);
      table.append(thead);
      const body = el('tbody');
      i += 2;
      while (i < lines.length && lines[i].includes('|') && lines[i].trim() !== '') {
        const tr = el('tr');
        for (const c of cells(lines[i++])) {
          const td = el('td');
          appendInline(td, c);
          tr.append(td);
        }
        body.append(tr);
      }
      table.append(body);
      const wrap = el('div', 'table-wrap');
      wrap.append(table);
      parent.append(wrap);
      continue;
    }
    const item = LIST.exec(line);
    if (item) {
      i = renderList(parent, lines, i, item[1].length);
      continue;
    }
    const para = [];
    while (i < lines.length && lines[i].trim() !== '' && !FENCE.test(lines[i]) && !HEADING.test(lines[i]) &&
           !QUOTE.test(lines[i]) && !LIST.test(lines[i]) && !RULE.test(lines[i])) {
      para.push(lines[i++]);
    }
    const p = el('p');
    appendLines(p, para);
    parent.append(p);
  }
}

// A list whose items start at `indent`; deeper-indented lines belong to the item above them.
function renderList(parent, lines, i, indent) {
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
    if (nested.length) renderBlocks(li, nested.map((l) => l.slice(Math.min(indent + 2, l.length - l.trimStart().length))));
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
