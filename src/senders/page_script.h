/*
 * Holds, as text, a JavaScript function that narrows a set of root elements step by step, starting
 * from the document, and then answers one operation about what is left. Each step runs its
 * selector under each current root, drops duplicates and sorts the matches in document order
 * before it applies the index, so an index counts in page order whichever root or comma part found
 * the element. A negative index counts from the end: with 5 matches, -1 picks position 4. An index
 * out of range leaves an empty set, which gives count 0, a null element, or found false.
 */
#pragma once
// The script that resolves locator chains inside the page. It is called as
// (chain, op, arg) => result, where chain is [{"s": selector, "i": index or null}, ...].
namespace zovik::cdp {

// The raw string passes backslashes to the browser as written, so the regular expressions need no
// second escaping. Text filters are peeled off the end of a selector part in a loop, and an
// element must satisfy them all, ignoring case and runs of whitespace. What remains may lack a
// final element, so "ul >" becomes "ul >*". The box operation scrolls before it measures, because
// x and y are viewport coordinates that scrolling would change.
inline constexpr const char* LOCATOR_SCRIPT = R"JS(
(chain, op, arg) => {
  const splitTop = (sel) => {
    const parts = []; let depth = 0, quote = null, cur = '';
    for (const ch of sel) {
      if (quote) { cur += ch; if (ch === '\\') { continue; } if (ch === quote) quote = null; continue; }
      if (ch === '"' || ch === "'") { quote = ch; cur += ch; continue; }
      if (ch === '(' || ch === '[') depth++;
      if (ch === ')' || ch === ']') depth--;
      if (ch === ',' && depth === 0) { parts.push(cur.trim()); cur = ''; continue; }
      cur += ch;
    }
    if (cur.trim()) parts.push(cur.trim());
    return parts;
  };
  const norm = (s) => (s || '').replace(/\s+/g, ' ').trim().toLowerCase();
  const hasText = /:has-text\(\s*("((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)')\s*\)\s*$/;
  const queryPart = (root, part) => {
    const texts = [];
    let css = part, m;
    while ((m = css.match(hasText))) {
      texts.push((m[2] !== undefined ? m[2] : m[3]).replace(/\\(.)/g, '$1'));
      css = css.slice(0, m.index);
    }
    if (css.includes(':has-text(')) throw new SyntaxError(':has-text("...") must end the selector: ' + part);
    css = css.trim();
    if (css === '' || /[\s>+~]$/.test(css)) css += '*';
    let els = Array.from(root.querySelectorAll(css));
    if (texts.length) els = els.filter((e) => texts.every((t) => norm(e.textContent).includes(norm(t))));
    return els;
  };
  const query = (root, sel) => {
    if (sel.startsWith('xpath=')) {
      const r = document.evaluate(sel.slice(6), root, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
      const out = [];
      for (let i = 0; i < r.snapshotLength; i++) { const n = r.snapshotItem(i); if (n.nodeType === 1) out.push(n); }
      return out;
    }
    const out = [];
    for (const part of splitTop(sel)) out.push(...queryPart(root, part));
    return out;
  };
  const order = (els) => {
    const unique = Array.from(new Set(els));
    unique.sort((a, b) => a === b ? 0 : (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
    return unique;
  };
  let roots = [document];
  for (const step of chain) {
    let next = [];
    for (const r of roots) next.push(...query(r, step.s));
    next = order(next);
    if (step.i !== null && step.i !== undefined) {
      const at = step.i < 0 ? next.length + step.i : step.i;
      next = at >= 0 && at < next.length ? [next[at]] : [];
    }
    roots = next;
  }
  const el = roots[0];
  const visible = (e) => {
    if (!e || !e.isConnected) return false;
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
  };
  if (op === 'count') return roots.length;
  if (op === 'element') return el || null;
  if (op === 'visible') return visible(el);
  if (op === 'box') {
    if (!el) return { found: false };
    el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    return {
      found: true, visible: visible(el), x, y, w: r.width, h: r.height,
      enabled: !el.disabled && el.getAttribute('aria-disabled') !== 'true',
      receives: !!hit && (hit === el || el.contains(hit)),
    };
  }
  throw new Error('unknown locator operation ' + op);
}
)JS";

}  // namespace zovik::cdp
