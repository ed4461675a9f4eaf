/*
 * Holds a complete browser app as one string: markup, styles and the script that draws the QR
 * code, chat list, open chat, attach menu and file preview. On load the script enters the main
 * view if localStorage marks the profile as linked; otherwise it asks /api/link-state and, behind
 * the QR code, polls it every 150 ms until it answers linked. The main view reads /api/config and
 * polls /api/session every 200 ms, which can send it back to the QR code or to the other-window
 * notice. Attach clicks, texts and files are posted back, which is how the server learns what the
 * page's user did.
 */
#pragma once
// The single-page app the fake WhatsApp Web serves. Placeholders: {{LANG}}, {{DIR}},
// {{ATTACH}} (true/false) and {{ATTACH_ATTR}} (the attach icon's attribute name). Like the real
// page, a sent file first shows as an outgoing bubble with a clock icon that turns into a tick once
// the upload has reached the server; the server's config switches the behaviours tests need.
namespace zovik::testing {

// {{ATTACH}} lands in the script without quotes, so it must be a JavaScript literal. The config is
// read again when the main view opens, on Enter in the search box and when a file is chosen; a
// setting changed in between waits for the next of these. A click on the icon inside the send
// button counts as stray: the icon covers 6 to 38 px of the 220 x 44 button, so a click at (20,
// 20) is stray and one at the centre (110, 22) sends. In offline mode pendingUploads stays raised,
// so the leave dialog keeps its reason to appear.
inline constexpr const char* FAKE_WHATSAPP_PAGE = R"HTML(<!doctype html>
<html lang="{{LANG}}" dir="{{DIR}}"><head><meta charset="utf-8"><title>WhatsApp</title>
<style>
  body { margin: 0; font: 15px sans-serif; background: #eae6df; }
  .landing { margin: 40px auto; width: 520px; background: #fff; padding: 30px; text-align: center; }
  #app { display: flex; height: 100vh; }
  #side { width: 330px; background: #fff; border-inline-end: 1px solid #ddd; }
  .search { padding: 10px; }
  .search [role=textbox] { background: #f0f2f5; padding: 8px; border-radius: 8px; min-height: 20px; }
  #pane-side { min-height: 300px; }
  .chat { padding: 14px; border-bottom: 1px solid #eee; cursor: pointer; }
  #main { flex: 1; display: flex; flex-direction: column; position: relative; }
  header { background: #f0f2f5; padding: 14px; font-weight: bold; }
  #messages { flex: 1; padding: 20px; overflow: auto; }
  .msg { background: #d9fdd3; margin: 6px 0; padding: 8px; border-radius: 8px; width: fit-content; }
  .msg span[data-icon] { display: inline-block; width: 16px; height: 12px; margin-inline-start: 8px; background: #53bdeb; }
  .msg span[data-icon=msg-time] { width: 12px; border-radius: 6px; background: #8696a0; }
  footer { display: flex; align-items: center; gap: 10px; background: #f0f2f5; padding: 10px; }
  .attach { width: 40px; height: 40px; background: #ccc; border-radius: 20px; position: relative; }
  .attach span { position: absolute; left: 10px; top: 10px; width: 20px; height: 20px; background: #555; }
  .msgbox { flex: 1; background: #fff; padding: 10px; border-radius: 8px; min-height: 20px; }
  .menu { position: absolute; bottom: 70px; inset-inline-start: 10px; background: #fff; list-style: none;
          padding: 6px; margin: 0; box-shadow: 0 2px 8px #0004; }
  .menu li { padding: 10px 20px; cursor: pointer; }
  #preview { position: absolute; inset: 0; background: #e9edef; display: flex; flex-direction: column;
             align-items: center; justify-content: center; gap: 16px; }
  .thumb { width: 160px; height: 120px; background: #8696a0; color: #fff; display: flex; align-items: center;
           justify-content: center; }
  .caption { width: 420px; background: #fff; padding: 10px; border-radius: 8px; min-height: 20px; }
  .decoy { width: 30px; height: 30px; background: #bbb; position: relative; }
  .decoy span { position: absolute; left: 5px; top: 5px; width: 20px; height: 20px; background: #777; }
  .sendbtn { width: 220px; height: 44px; background: #00a884; border-radius: 22px; position: relative; }
  .sendbtn span { position: absolute; left: 6px; top: 6px; width: 32px; height: 32px; background: #fff;
                  border-radius: 16px; }
  [data-animate-modal-popup] { position: fixed; top: 40%; left: 35%; width: 360px; background: #fff; padding: 24px;
                               box-shadow: 0 2px 12px #0006; }
</style></head>
<body><div id="app"></div>
<script>
const LANG = '{{LANG}}', HAS_ATTACH = {{ATTACH}}, ATTACH_ATTR = '{{ATTACH_ATTR}}';
const T = LANG === 'ar'
  ? { document: 'مستند', media: 'الصور والفيديوهات', caption: 'أضف شرحًا', search: 'مربع نص إدخال البحث',
      type: 'اكتب رسالة', scan: 'امسح رمز QR', ok: 'حسنًا',
      invalid: 'رقم الهاتف الذي تمت مشاركته عبر عنوان URL غير صالح.',
      other: 'واتساب مفتوح في نافذة أخرى.', use_here: 'استخدم هنا' }
  : { document: 'Document', media: 'Photos & videos', caption: 'Add a caption', search: 'Search input textbox',
      type: 'Type a message', scan: 'Scan the QR code', ok: 'OK',
      invalid: 'Phone number shared via url is invalid.',
      other: 'WhatsApp is open in another window. Click "Use here" to use WhatsApp in this window.',
      use_here: 'Use here' };
const app = document.getElementById('app');
const api = async (path, options) => (await fetch(path, Object.assign({ method: 'POST' }, options || {}))).json();
const q = (params) => new URLSearchParams(params).toString();
const esc = (s) => String(s).replace(/[&<>"']/g, (c) => '&#' + c.charCodeAt(0) + ';');

function drawQr(canvas, token) {
  const ctx = canvas.getContext('2d');
  let h = 2166136261;
  for (const ch of token) { h ^= ch.charCodeAt(0); h = Math.imul(h, 16777619) >>> 0; }
  ctx.fillStyle = '#fff'; ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = '#000';
  const n = 25, size = canvas.width / n;
  for (let y = 0; y < n; y++) for (let x = 0; x < n; x++) {
    h ^= h << 13; h >>>= 0; h ^= h >>> 17; h ^= h << 5; h >>>= 0;
    if (h & 1) ctx.fillRect(x * size, y * size, size, size);
  }
}

function showQr() {
  app.innerHTML = '<div class="landing"><h2>' + T.scan + '</h2><div data-ref="fake-ref">' +
    '<canvas width="250" height="250" aria-label="Scan this QR code to link a device!"></canvas></div></div>';
  const canvas = app.querySelector('canvas');
  let last = '';
  const tick = async () => {
    const state = await api('/api/link-state', { method: 'GET' });
    if (state.linked) { localStorage.setItem('fake-wa-linked', '1'); showMain(); return; }
    if (state.qr !== last) { last = state.qr; drawQr(canvas, state.qr); }
    setTimeout(tick, 150);
  };
  tick();
}

let config = { chats: [], unknown: [], preview: 'normal', upload: 'after_close', upload_delay_ms: 0,
               wrong_hit: '', leave_dialog: false, chooser: false };
let pendingUploads = 0;
window.addEventListener('beforeunload', (e) => {
  if (config.leave_dialog && pendingUploads > 0) { e.preventDefault(); e.returnValue = ''; }
});
// The session as the server has it: logged out (the QR shows again) or open in another window.
let sessionTimer = null;
function watchSession() {
  if (sessionTimer) return;
  const tick = async () => {
    sessionTimer = null;
    let state = {};
    try { state = await api('/api/session', { method: 'GET' }); } catch (e) { }
    if (state.logged_out) { localStorage.removeItem('fake-wa-linked'); showQr(); return; }
    if (state.other_window) { showOtherWindow(); return; }
    sessionTimer = setTimeout(tick, 200);
  };
  sessionTimer = setTimeout(tick, 200);
}
function showOtherWindow() {
  app.innerHTML = '<div class="landing" id="other-window"><p>' + esc(T.other) + '</p>' +
    '<div role="button" class="use-here" style="padding:10px;background:#00a884;color:#fff">' + esc(T.use_here) +
    '</div></div>';
  app.querySelector('.use-here').onclick = async () => {
    await api('/api/event?' + q({ name: 'use_here' }));
    showMain();
  };
}
async function loadConfig() { config = await api('/api/config', { method: 'GET' }); }

async function showMain() {
  await loadConfig();
  watchSession();
  app.innerHTML = '<div id="side"><div class="search"><div contenteditable="true" role="textbox" data-tab="3" ' +
    'aria-label="' + T.search + '"></div></div><div id="pane-side" aria-label="Chat list"></div></div>' +
    '<div id="main"></div>';
  const search = app.querySelector('.search [role=textbox]');
  const renderChats = () => {
    const typed = search.textContent.replace(/\D/g, '');
    document.getElementById('pane-side').innerHTML = config.chats
      .filter((p) => typed === '' || p.includes(typed))
      // A chat whose number merely contains the typed digits may come first, as on the real page.
      .sort((a, b) => (b === config.wrong_hit) - (a === config.wrong_hit))
      .map((p) => '<div class="chat" role="listitem" data-phone="' + esc(p) + '">+' + esc(p) + '</div>').join('');
    for (const el of document.querySelectorAll('.chat')) el.onclick = () => openChat(el.dataset.phone);
  };
  renderChats();
  search.addEventListener('input', renderChats);
  search.addEventListener('keydown', async (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    await loadConfig();  // the list as the server has it now
    renderChats();
    const first = document.querySelector('.chat');
    if (first && search.textContent.replace(/\D/g, '') !== '') openChat(first.dataset.phone);
  });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeChat(); });
  if (location.pathname === '/send') {
    const phone = new URLSearchParams(location.search).get('phone') || '';
    if (config.unknown.includes(phone)) showInvalid();
    else { await api('/api/chat?' + q({ phone })); config.chats.push(phone); renderChats(); openChat(phone); }
  }
}

function showInvalid() {
  const popup = document.createElement('div');
  popup.setAttribute('data-animate-modal-popup', 'true');
  popup.setAttribute('role', 'dialog');
  popup.innerHTML = '<div>' + esc(T.invalid) + '</div><div role="button">' + T.ok + '</div>';
  popup.querySelector('[role=button]').onclick = () => popup.remove();
  document.body.appendChild(popup);
}

function closeChat() { document.getElementById('main').innerHTML = ''; }

function addInputs(footer) {
  const box = footer.querySelector('.inputs');
  box.innerHTML = '';
  for (const kind of ['document', 'media']) {
    const input = document.createElement('input');
    input.type = 'file';
    input.dataset.kind = kind;
    input.accept = kind === 'media' ? 'image/*,video/mp4' : '*';
    input.style.display = 'none';
    input.addEventListener('change', () => fileChosen(input));
    box.appendChild(input);
  }
}

function openChat(phone) {
  const main = document.getElementById('main');
  const attach = HAS_ATTACH
    ? (ATTACH_ATTR === 'data-icon'
        ? '<div role="button" class="attach" title="Attach"><span data-icon="plus-rounded"></span></div>'
        : '<div role="button" class="attach"><span ' + ATTACH_ATTR + '="attach-menu-plus"></span></div>')
    : '';
  main.innerHTML = '<header><span dir="auto">+' + esc(phone) + '</span></header><div id="messages"></div><footer>' + attach +
    '<div class="inputs"></div><div contenteditable="true" role="textbox" data-tab="10" class="msgbox" aria-label="' +
    T.type + '"></div></footer>';
  main.dataset.phone = phone;
  const footer = main.querySelector('footer');
  if (!HAS_ATTACH) addInputs(footer);
  else footer.querySelector('.attach').onclick = () => openMenu(footer);
  const box = footer.querySelector('.msgbox');
  box.addEventListener('keydown', async (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const text = box.textContent;
    if (!text) return;
    box.textContent = '';
    const bubble = addBubble(text);
    await api('/api/send/text?' + q({ phone, text }));
    markSent(bubble);
  });
}

async function openMenu(footer) {
  await api('/api/event?' + q({ name: 'attach' }));
  addInputs(footer);
  const old = document.querySelector('.menu');
  if (old) old.remove();
  const menu = document.createElement('ul');
  menu.className = 'menu';
  menu.innerHTML = '<li role="button" aria-label="' + T.media + '"><span>' + T.media + '</span></li>' +
    '<li role="button" aria-label="' + T.document + '"><span>' + T.document + '</span></li>';
  menu.children[1].onclick = () => {
    menu.remove();
    api('/api/event?' + q({ name: 'document', label: T.document }));
    if (config.chooser) {
      // As the real page does: a file input that is never attached, opened by script.
      const input = document.createElement('input');
      input.type = 'file';
      input.dataset.kind = 'chooser';
      input.addEventListener('change', () => fileChosen(input));
      input.click();
      return;
    }
    const inputs = footer.querySelector('.inputs');
    inputs.appendChild(inputs.querySelector('[data-kind=document]'));
  };
  document.getElementById('main').appendChild(menu);
}

function addBubble(text) {
  const bubble = document.createElement('div');
  bubble.className = 'msg message-out';
  const body = document.createElement('span');
  body.textContent = text;
  bubble.appendChild(body);
  document.getElementById('messages').appendChild(bubble);
  return bubble;
}
function markPending(bubble) {
  const mark = document.createElement('span');
  mark.setAttribute('data-icon', 'msg-time');
  bubble.appendChild(mark);
}
function markSent(bubble) {
  const old = bubble.querySelector('span[data-icon=msg-time]');
  if (old) old.remove();
  const mark = document.createElement('span');
  mark.setAttribute('data-icon', 'msg-dblcheck');
  bubble.appendChild(mark);
}

async function fileChosen(input) {
  const file = input.files[0];
  if (!file) return;
  const menu = document.querySelector('.menu');
  if (menu) menu.remove();
  await loadConfig();
  if (config.preview === 'never') return;
  const phone = document.getElementById('main').dataset.phone;
  const preview = document.createElement('div');
  preview.id = 'preview';
  preview.innerHTML = '<div role="button" class="decoy"><span data-icon="send"></span></div>' +
    '<div class="thumb">' + esc(file.name) + '</div>' +
    (config.preview === 'no_caption' ? '' :
      '<div contenteditable="true" role="textbox" class="caption" aria-label="' + T.caption + '"></div>') +
    '<div role="button" class="sendbtn" aria-label="Send"><span data-icon="wds-ic-send-filled"></span></div>';
  document.getElementById('main').appendChild(preview);
  preview.querySelector('.decoy').onclick = () => api('/api/event?' + q({ name: 'stray' }));
  const button = preview.querySelector('.sendbtn');
  button.onclick = async (e) => {
    if (e.target !== button) { api('/api/event?' + q({ name: 'stray' })); return; }
    if (config.preview === 'sticks') return;
    const caption = preview.querySelector('.caption') ? preview.querySelector('.caption').textContent : '';
    const body = await file.arrayBuffer();
    const upload = () => fetch('/api/send/file?' + q({ phone, name: file.name, caption, input: input.dataset.kind }),
                               { method: 'POST', body, headers: { 'Content-Type': 'application/octet-stream' } });
    // A photo's bubble shows the picture and its caption; a document's shows its file name too.
    const text = input.dataset.kind === 'media' ? caption : file.name + (caption ? ' — ' + caption : '');
    if (config.upload === 'before_close') {
      await upload();
      preview.remove();
      markSent(addBubble(text));
      return;
    }
    // The preview closes at once; the bubble keeps its clock until the server has the file, and
    // for ever while the phone is offline.
    preview.remove();
    const bubble = addBubble(text);
    markPending(bubble);
    pendingUploads++;
    if (config.upload === 'offline') return;
    await new Promise((r) => setTimeout(r, config.upload_delay_ms));
    await upload();
    pendingUploads--;
    markSent(bubble);
  };
}

if (localStorage.getItem('fake-wa-linked') === '1') showMain();
else api('/api/link-state', { method: 'GET' }).then(
  (s) => { if (s.linked) { localStorage.setItem('fake-wa-linked', '1'); showMain(); } else showQr(); }, showQr);
</script></body></html>
)HTML";

}  // namespace zovik::testing
