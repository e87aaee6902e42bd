// A reply while the model writes it: "message_delta" frames put together in the order of their
// `index` (a repeated one is dropped, a later one waits for the gap; index 0 again means the model
// call was retried and its text starts afresh), shown as they come.
//
// Rendering stays linear in the reply: the text up to the last blank line outside a code fence is
// finished and rendered once; only the last block is rendered again, at most every FLUSH_MS, and a
// last block longer than RAW_LIMIT grows as plain text until it is finished.

import { renderMarkdown } from './markdown.js';

const FLUSH_MS = 60;
const RAW_LIMIT = 4096;
const MAX_EARLY = 512;  // deltas held while an earlier one is missing

const FENCE = /^\s{0,3}(```+|~~~+)/;

export class StreamView {
  constructor(node, body, hooks = {}) {
    this.node = node;          // the message's <article>
    this.hooks = hooks;        // before(): state to keep (the scroll), after(state) once rendered
    this.done = document.createElement('div');
    this.tail = document.createElement('div');
    this.done.className = 'stream-done';
    this.tail.className = 'stream-tail';
    body.append(this.done, this.tail);
    this.timer = 0;
    this.rendered = 0;         // characters given to the Markdown renderer so far
    this.reset();
  }

  reset() {
    this.done.replaceChildren();
    this.tail.replaceChildren();
    this.text = '';
    this.next = 0;             // index of the delta expected next
    this.early = new Map();    // index -> delta text
    this.committed = 0;        // text[0, committed) is rendered in `done`
    this.scanned = 0;          // lines before this offset are looked at for fences and blank lines
    this.searched = 0;         // no line break between `scanned` and this offset
    this.fence = null;         // the fence marker while inside a code block
    this.raw = null;           // the tail's text node while it grows as plain text
    this.rawLength = 0;
  }

  // Takes one delta; false when it was a repeat.
  add(index, delta) {
    if (index === 0 && this.next > 0) this.reset();
    if (!Number.isInteger(index) || index < this.next || this.early.has(index)) return false;
    if (index > this.next) {
      if (this.early.size < MAX_EARLY) this.early.set(index, delta);
      return true;
    }
    this.text += delta;
    this.next++;
    while (this.early.has(this.next)) {
      this.text += this.early.get(this.next);
      this.early.delete(this.next++);
    }
    this.schedule();
    return true;
  }

  schedule() {
    if (!this.timer) this.timer = setTimeout(() => this.flush(), FLUSH_MS);
  }

  // The end of the last blank line outside a fence among the complete lines not yet looked at.
  boundary() {
    let end = this.committed;
    let pos = this.scanned;
    for (;;) {
      const nl = this.text.indexOf('\n', Math.max(pos, this.searched));
      if (nl === -1) {
        this.searched = this.text.length;
        break;
      }
      const line = this.text.slice(pos, nl);
      const f = FENCE.exec(line);
      if (this.fence) {
        if (f && line.trim().startsWith(this.fence)) this.fence = null;
      } else if (f) {
        this.fence = f[1];
      } else if (line.trim() === '') {
        end = nl + 1;
      }
      pos = nl + 1;
    }
    this.scanned = pos;
    return end;
  }

  flush() {
    clearTimeout(this.timer);
    this.timer = 0;
    const kept = this.hooks.before?.();
    const end = this.boundary();
    if (end > this.committed) {
      this.done.append(renderMarkdown(this.text.slice(this.committed, end)));
      this.rendered += end - this.committed;
      this.committed = end;
      this.raw = null;
    }
    const rest = this.text.length - this.committed;
    if (this.raw) {
      this.raw.appendData(this.text.slice(this.committed + this.rawLength));
      this.rawLength = rest;
    } else if (rest > RAW_LIMIT) {
      const pre = document.createElement('div');
      pre.className = 'stream-raw';
      this.raw = document.createTextNode(this.text.slice(this.committed));
      this.rawLength = rest;
      pre.append(this.raw);
      this.tail.replaceChildren(pre);
    } else {
      this.tail.replaceChildren(renderMarkdown(this.text.slice(this.committed)));
      this.rendered += rest;
    }
    this.hooks.after?.(kept);
  }

  // The reply ended without its final frame (the turn was stopped): keep what came.
  stop() {
    this.flush();
    this.node.classList.add('stopped');
  }
}
