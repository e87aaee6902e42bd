// Syntax colours for code blocks: one pass of one regular expression per language family over the
// code, each token put in a <span> as text (never markup). Unknown languages stay plain.

const C_LIKE = {
  comment: String.raw`\/\/[^\n]*|\/\*[\s\S]*?(?:\*\/|$)`,
  string: String.raw`"(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?`,
};

function words(list) {
  return new Set(list.split(' '));
}

const LANGS = {
  js: {
    ...C_LIKE,
    string: String.raw`"(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?|\x60(?:[^\x60\\]|\\.)*\x60?`,
    keywords: words('async await break case catch class const continue debugger default delete do else export ' +
                    'extends finally for from function if import in instanceof let new of return static super switch ' +
                    'this throw try typeof var void while with yield interface type enum implements readonly as'),
    literals: words('true false null undefined NaN Infinity'),
  },
  python: {
    comment: String.raw`#[^\n]*`,
    string: String.raw`[rbfuRBFU]{0,2}(?:"""[\s\S]*?(?:"""|$)|'''[\s\S]*?(?:'''|$)|"(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?)`,
    keywords: words('and as assert async await break class continue def del elif else except finally for from global ' +
                    'if import in is lambda nonlocal not or pass raise return try while with yield match case'),
    literals: words('True False None self'),
  },
  c: {
    ...C_LIKE,
    comment: String.raw`\/\/[^\n]*|\/\*[\s\S]*?(?:\*\/|$)|#\s*\w+`,
    keywords: words('auto break case catch class const constexpr continue default delete do else enum explicit ' +
                    'extern for friend goto if inline namespace new noexcept operator private protected public ' +
                    'register return sizeof static struct switch template this throw try typedef typename union ' +
                    'using virtual volatile while co_await co_return co_yield override final'),
    types: words('void bool char short int long float double signed unsigned size_t auto std string vector map'),
    literals: words('true false nullptr NULL'),
  },
  java: {
    ...C_LIKE,
    keywords: words('abstract break case catch class const continue default do else enum extends final finally for ' +
                    'if implements import instanceof interface native new package private protected public return ' +
                    'static super switch synchronized this throw throws try volatile while var fun val when object ' +
                    'override open data sealed is in'),
    types: words('boolean byte char double float int long short void String Int Long Boolean'),
    literals: words('true false null'),
  },
  go: {
    ...C_LIKE,
    string: String.raw`"(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?|\x60[^\x60]*\x60?`,
    keywords: words('break case chan const continue default defer else fallthrough for func go goto if import ' +
                    'interface map package range return select struct switch type var'),
    types: words('bool byte error float32 float64 int int8 int16 int32 int64 rune string uint uint8 uint16 uint32 uint64'),
    literals: words('true false nil iota'),
  },
  rust: {
    ...C_LIKE,
    keywords: words('as async await break const continue crate dyn else enum extern fn for if impl in let loop match ' +
                    'mod move mut pub ref return self Self static struct super trait type unsafe use where while'),
    types: words('bool char f32 f64 i8 i16 i32 i64 i128 isize str u8 u16 u32 u64 u128 usize String Vec Option Result Box'),
    literals: words('true false None Some Ok Err'),
  },
  shell: {
    comment: String.raw`(?:^|(?<=\s))#[^\n]*`,
    string: String.raw`"(?:[^"\\]|\\.)*"?|'[^']*'?`,
    variable: String.raw`\$\{[^}\n]*\}?|\$[\w@#?*!$-]`,
    keywords: words('if then else elif fi for while until do done case esac in function return local export ' +
                    'readonly set unset shift exit'),
    literals: words('true false'),
  },
  sql: {
    comment: String.raw`--[^\n]*|\/\*[\s\S]*?(?:\*\/|$)`,
    string: String.raw`'(?:[^']|'')*'?|"[^"\n]*"?`,
    keywords: words('select from where and or not insert into values update set delete create table index view drop ' +
                    'alter add primary key foreign references join left right inner outer on group by order having ' +
                    'limit offset as distinct union all case when then else end is null in like between exists'),
    caseless: true,
  },
  css: {
    comment: String.raw`\/\*[\s\S]*?(?:\*\/|$)`,
    string: String.raw`"(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?`,
    keywords: words('important media supports keyframes import from to'),
  },
  json: {
    string: String.raw`"(?:[^"\\\n]|\\.)*"?`,
    literals: words('true false null'),
  },
  yaml: {
    comment: String.raw`#[^\n]*`,
    string: String.raw`"(?:[^"\\\n]|\\.)*"?|'[^'\n]*'?`,
    literals: words('true false null yes no on off'),
  },
  markup: {
    comment: String.raw`<!--[\s\S]*?(?:-->|$)`,
    tag: String.raw`<\/?[\w:.-]+|\/?>`,
    string: String.raw`"[^"]*"?|'[^']*'?`,
  },
  diff: {},
};

const ALIASES = {
  javascript: 'js', jsx: 'js', ts: 'js', tsx: 'js', typescript: 'js', mjs: 'js', node: 'js',
  py: 'python', python3: 'python',
  cpp: 'c', 'c++': 'c', cc: 'c', cxx: 'c', h: 'c', hpp: 'c', 'objective-c': 'c', cs: 'java', csharp: 'java',
  kotlin: 'java', kt: 'java', swift: 'java', scala: 'java',
  golang: 'go', rs: 'rust',
  sh: 'shell', bash: 'shell', zsh: 'shell', console: 'shell', shellsession: 'shell',
  postgres: 'sql', mysql: 'sql', sqlite: 'sql', scss: 'css', less: 'css',
  yml: 'yaml', toml: 'yaml', ini: 'yaml',
  html: 'markup', xml: 'markup', svg: 'markup', vue: 'markup',
  patch: 'diff',
};

const NUMBER = String.raw`\b(?:0[xX][\da-fA-F_]+|0[bB][01_]+|\d[\d_]*(?:\.\d[\d_]*)?(?:[eE][+-]?\d+)?)[a-zA-Z]*\b`;
const WORD = String.raw`[A-Za-z_$][\w$]*`;
const compiled = new Map();

function grammar(lang) {
  if (!compiled.has(lang)) {
    const g = LANGS[lang];
    const parts = [];
    for (const kind of ['comment', 'string', 'tag', 'variable']) if (g[kind]) parts.push(`(?<${kind}>${g[kind]})`);
    parts.push(`(?<number>${NUMBER})`, `(?<word>${WORD})`);
    compiled.set(lang, new RegExp(parts.join('|'), 'g'));
  }
  return compiled.get(lang);
}

export function languageOf(name) {
  const key = String(name || '').toLowerCase();
  if (LANGS[key]) return key;
  return ALIASES[key] || '';
}

function span(kind, text) {
  const s = document.createElement('span');
  s.className = `tok-${kind}`;
  s.textContent = text;
  return s;
}

function diffLines(code, out) {
  for (const line of code.split(/(?<=\n)/)) {
    const c = line[0];
    const kind = c === '+' ? 'inserted' : c === '-' ? 'deleted' : c === '@' ? 'meta' : '';
    out.append(kind ? span(kind, line) : document.createTextNode(line));
  }
}

// The code as a fragment of text nodes and coloured spans.
export function highlight(code, name) {
  const out = document.createDocumentFragment();
  const lang = languageOf(name);
  if (!lang) {
    out.append(document.createTextNode(code));
    return out;
  }
  if (lang === 'diff') {
    diffLines(code, out);
    return out;
  }
  const g = LANGS[lang];
  const re = grammar(lang);
  re.lastIndex = 0;
  let plain = 0;
  let m;
  while ((m = re.exec(code)) !== null) {
    if (m[0] === '') {
      re.lastIndex++;
      continue;
    }
    const groups = m.groups;
    let kind = Object.keys(groups).find((k) => groups[k] !== undefined);
    if (kind === 'word') {
      const w = g.caseless ? m[0].toLowerCase() : m[0];
      if (lang === 'markup') kind = null;
      else if (g.keywords?.has(w)) kind = 'keyword';
      else if (g.literals?.has(w)) kind = 'literal';
      else if (g.types?.has(w)) kind = 'type';
      else if (code[re.lastIndex] === '(') kind = 'function';
      else kind = null;
    }
    if (!kind) continue;
    if (m.index > plain) out.append(document.createTextNode(code.slice(plain, m.index)));
    out.append(span(kind, m[0]));
    plain = re.lastIndex;
  }
  if (plain < code.length) out.append(document.createTextNode(code.slice(plain)));
  return out;
}
