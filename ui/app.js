// The agent's window. It holds no logic of the agent: it renders each window state it receives and
// turns clicks into the agent's commands, all through window.shell. Texts are written in Turkish
// and translated with strings.json into the language the state names.
//
// Everything that comes from outside (names, e-mails, titles, error answers, the notice) goes in
// as text. Only the agent's own QR drawing and the three marked texts of strings.json are markup.
// Each outside text is also isolated in direction (<bdi>, or first-strong isolates in plain text),
// so that a right-to-left override in a name cannot turn the words around it.
'use strict';

const STATES = {
  idle: 'Hazır',
  printing: 'Yazdırıyor',
  stopped: 'Durdu',
  offline: 'Çevrimdışı',
  unknown: 'Durum bilinmiyor',
};

const PHASES = {
  transferring: 'Bilgisayara aktarılıyor',
  sending: 'Yazıcıya gönderiliyor',
  printing: 'Yazdırılıyor',
};

const ALERTS = {
  paper_out: 'Kağıt yok',
  paper_jam: 'Kağıt sıkıştı',
  toner_empty: 'Toner bitti',
  toner_low: 'Toner azaldı',
  ink_empty: 'Mürekkep bitti',
  ink_low: 'Mürekkep azaldı',
  supply_empty: 'Sarf malzemesi bitti',
  supply_low: 'Sarf malzemesi azaldı',
  door_open: 'Kapak açık',
  output_full: 'Çıktı tepsisi dolu',
  offline: 'Yazıcıya ulaşılamıyor',
  paused: 'Yazıcı duraklatıldı',
  error: 'Yazıcı hatası',
};

const UNPAIR_QUESTION =
  '{account} hesabının bu bilgisayarla bağlantısı kaldırılsın mı?\n\n' +
  'Bu hesabın yazıcıları telefonunda görünmez olur ve bekleyen işleri iptal edilir. ' +
  'Bu bilgisayardaki diğer hesaplar etkilenmez. Tekrar kullanmak için yeniden eşleştirmen gerekir.';

let state = null;
let tab = 'code';
let adding = false;
let knownAccounts = 0;
let LANG = 'tr';
let STRINGS = {};
let translated = false;

// States that arrive while the text table is still loading wait for it, so the page is translated
// once, with the table, and never shows Turkish first.
let tableLoaded = false;
let waitingState = null;
// A QR pairing asked for by choosing the tab, not answered yet: choosing the tab again must not
// open a second one.
let qrStarting = false;

const $ = (id) => document.getElementById(id);
const has = (object, key) => object !== null && typeof object === 'object' &&
  Object.prototype.hasOwnProperty.call(object, key);

function t(text, vars) {
  let out = text;
  if (LANG !== 'tr' && has(STRINGS, text) && has(STRINGS[text], LANG)) out = String(STRINGS[text][LANG]);
  if (vars) {
    for (const [name, value] of Object.entries(vars)) out = out.split('{' + name + '}').join(String(value));
  }
  return out;
}

const collapse = (text) => text.replace(/\s+/g, ' ').trim();

function translatePage(lang) {
  LANG = lang;
  document.documentElement.lang = lang;
  document.documentElement.dir = lang === 'ar' ? 'rtl' : 'ltr';
  if (lang === 'tr') return;

  for (const element of document.querySelectorAll('[data-markup]')) {
    const key = collapse(element.innerHTML);
    if (has(STRINGS, key) && has(STRINGS[key], lang)) element.innerHTML = String(STRINGS[key][lang]);
  }

  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT, {
    acceptNode(node) {
      const owner = node.parentElement;
      if (!owner || owner.closest('[data-markup], script, style, svg')) return NodeFilter.FILTER_REJECT;
      return NodeFilter.FILTER_ACCEPT;
    },
  });
  const nodes = [];
  while (walker.nextNode()) nodes.push(walker.currentNode);
  for (const node of nodes) {
    const key = collapse(node.nodeValue);
    if (key && has(STRINGS, key)) {
      const text = node.nodeValue;
      const trimmed = text.trim();
      const start = text.indexOf(trimmed);
      node.nodeValue = text.slice(0, start) + t(key) + text.slice(start + trimmed.length);
    }
  }

  for (const attribute of ['placeholder', 'title', 'aria-label']) {
    for (const element of document.querySelectorAll('[' + attribute + ']')) {
      element.setAttribute(attribute, t(element.getAttribute(attribute)));
    }
  }
  // The name chips carry their names as their text, translated above with the other texts.
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// An outside text, isolated in direction from whatever stands beside it.
const outside = (text) => element('bdi', '', String(text));

// Outside text inside a plain string (a question for a dialog): between first-strong isolate marks.
const isolated = (text) => '\u2068' + String(text) + '\u2069';

// An element with a line made of pieces: strings are our own text, {outside: text} an outside one.
function line(tag, className, pieces) {
  const node = element(tag, className);
  for (const piece of pieces) node.append(typeof piece === 'string' ? piece : outside(piece.outside));
  return node;
}

// Splits a translated text at its {placeholders}; each placeholder becomes an outside piece.
function pieces(text, vars) {
  const out = [];
  for (const part of t(text).split(/(\{[a-z]+\})/)) {
    const name = part.slice(1, -1);
    if (/^\{[a-z]+\}$/.test(part) && has(vars, name)) out.push({ outside: vars[name] });
    else if (part !== '') out.push(part);
  }
  return out;
}

// Pieces joined with a separator of our own.
function joined(list, separator) {
  const out = [];
  list.forEach((piece, index) => {
    if (index > 0) out.push(separator);
    out.push(piece);
  });
  return out;
}

const show = (node, visible) => { node.hidden = !visible; };

function setError(text) {
  if (text === '') $('error').replaceChildren();
  else $('error').replaceChildren(outside(text));
}

function failureText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure === undefined || failure === null) return '';
  try { return JSON.stringify(failure); } catch (_) { return String(failure); }
}

// Runs a command for a button: the button stays disabled until the answer, a failure goes to the
// error line.
async function run(button, command, args) {
  setError('');
  button.disabled = true;
  try {
    await window.shell.invoke(command, args);
  } catch (failure) {
    setError(failureText(failure));
  } finally {
    button.disabled = false;
  }
}

function computerName() {
  const name = $('name').value.trim();
  return name === '' ? null : name;
}

function groupQrCode(code) {
  const text = String(code);
  return /^[0-9]{8}$/.test(text) ? text.slice(0, 4) + ' ' + text.slice(4) : text;
}

function dot(connected) {
  return element('span', 'dot ' + (connected ? 'on' : 'off'));
}

// An account's row as the user sees it: the same row for two states means nothing to redraw (a
// retrying account's error, which is not shown, changes at every attempt).
function accountRow(account) {
  const email = account.email === null || account.email === undefined ? '' : String(account.email);
  const computer = String(account.computer_name ?? '');
  const error = account.last_error === null || account.last_error === undefined ? null : String(account.last_error);
  let status = t('Bağlanıyor…');
  if (account.connected === true) status = t("Kelvra'ya bağlı");
  // Nothing retries for such an account: the agent's sentence says what to do.
  else if (account.needs_action === true && error !== null) status = { outside: error };
  else if (error !== null) status = t('Bağlantı yok — tekrar deneniyor');
  return {
    email,
    computer,
    shown: email !== '' ? email : computer,
    connected: account.connected === true,
    status,
    members: Array.isArray(account.members) ? account.members.map(String) : [],
    computerId: account.computer_id,
  };
}

// The rows the list was last built from: a state that shows the same rows leaves the list alone,
// so a button is not swapped for a copy between the press and the release of a click.
let shownRows = null;

function renderAccounts(accounts) {
  const list = $('accounts');
  const rows = accounts.map(accountRow);
  const key = JSON.stringify(rows);
  if (key === shownRows) return;
  shownRows = key;
  list.replaceChildren();
  for (const { email, computer, shown, connected, status, members, computerId } of rows) {
    const item = element('li', 'item');

    const first = element('div', 'row');
    first.append(dot(connected), line('span', 'name', [{ outside: shown }]));
    item.append(first);

    const second = email !== '' ? [{ outside: computer }, status] : [status];
    item.append(line('div', 'meta', joined(second, ' · ')));

    if (members.length > 0) {
      // Each member on its own: one name's override must not turn the names after it.
      const list = joined(members.map((member) => ({ outside: member })), ', ');
      const text = pieces('Paylaşılan kişiler: {list}', { list: '' });
      item.append(line('div', 'meta', text.flatMap((piece) => typeof piece === 'string' ? [piece] : list)));
    }

    const remove = element('button', 'btn small danger', t('Hesabı kaldır'));
    remove.type = 'button';
    remove.addEventListener('click', () => {
      if (window.confirm(t(UNPAIR_QUESTION, { account: isolated(shown) }))) {
        run(remove, 'unpair', { computerId });
      }
    });
    item.append(remove);
    list.append(item);
  }
}

function renderPrinters(printers) {
  const list = $('printers');
  list.replaceChildren();
  if (printers.length === 0) {
    list.append(element('li', 'empty', t('Bu bilgisayarda yazıcı bulunamadı. Yazıcıyı sisteme ekleyince burada görünür.')));
    return;
  }
  for (const printer of printers) {
    const item = element('li', 'item');
    item.append(line('div', 'name', [{ outside: printer.name ?? '' }]));
    const parts = [];
    if (printer.model !== null && printer.model !== undefined && printer.model !== '') parts.push({ outside: printer.model });
    if (has(STATES, printer.state)) parts.push(t(STATES[printer.state]));
    if (parts.length > 0) item.append(line('div', 'meta', joined(parts, ' · ')));
    for (const code of Array.isArray(printer.alerts) ? printer.alerts : []) {
      const text = String(code);
      const label = has(ALERTS, text) ? t(ALERTS[text]) : { outside: text };
      item.append(line('div', 'alert ' + (text.endsWith('_low') ? 'warn' : 'bad'), ['● ', label]));
    }
    list.append(item);
  }
}

function renderJobs(jobs) {
  const list = $('jobs');
  list.replaceChildren();
  show($('jobs-wrap'), jobs.length > 0);
  for (const job of jobs) {
    const item = element('li', 'item');
    const title = job.title === null || job.title === undefined || job.title === '' ? t('Belge') : { outside: job.title };
    item.append(line('div', 'name', [title]));
    const phase = String(job.phase ?? '');
    const label = has(PHASES, phase) ? t(PHASES[phase]) : { outside: phase };
    item.append(line('div', 'meta', joined([{ outside: job.printer ?? '' }, label], ' · ')));
    list.append(item);
  }
}

function render(s) {
  if (s === null || typeof s !== 'object') return;
  state = s;
  if (!translated && typeof s.lang === 'string') {
    translated = true;
    translatePage(s.lang);
  }

  const accounts = Array.isArray(s.accounts) ? s.accounts : [];
  if (accounts.length > knownAccounts) adding = false;
  knownAccounts = accounts.length;
  const paired = s.paired === true;
  if (!paired) adding = false;

  $('version').textContent = 'Kelvra Agent ' + String(s.version ?? '');

  const notice = $('notice');
  const hasNotice = s.notice !== null && s.notice !== undefined;
  if (hasNotice) notice.replaceChildren(outside(s.notice));
  else notice.replaceChildren();
  show(notice, hasNotice);

  const configured = s.configured === true;
  const setupShown = configured && (!paired || adding);
  const pairedShown = configured && paired && !adding;
  show($('view-unconfigured'), !configured);
  show($('view-setup'), setupShown);
  show($('view-paired'), pairedShown);
  show($('lead-first'), !paired);
  show($('lead-add'), paired);
  show($('cancel-add'), paired);

  // The error line stands under the controls of whichever view is shown, so that a failure of a
  // command started from the paired view is seen too.
  const error = $('error');
  const errorHome = pairedShown ? document.querySelector('#view-paired .error-slot') : $('cancel-add');
  if (pairedShown) { if (error.parentElement !== errorHome) errorHome.append(error); }
  else if (error.nextElementSibling !== errorHome) errorHome.before(error);

  const headDot = $('dot');
  show(headDot, paired);
  headDot.className = 'dot ' + (s.connected === true ? 'on' : 'off');

  const subtitle = $('subtitle');
  if (paired) {
    if (accounts.some((account) => account.needs_action === true)) subtitle.textContent = t('Bir hesapta sorun var');
    else if (s.connected !== true) subtitle.textContent = t('Bağlanıyor…');
    else if (accounts.length > 1) subtitle.textContent = t('Bağlı · {count} hesap', { count: accounts.length });
    else subtitle.textContent = t('Bağlı · telefondan gelen işleri bekliyor');
    renderAccounts(accounts);
    renderPrinters(Array.isArray(s.printers) ? s.printers : []);
    renderJobs(Array.isArray(s.active_jobs) ? s.active_jobs : []);
    $('autostart').checked = s.autostart === true;
    show($('update'), s.update !== null && s.update !== undefined);
  } else {
    subtitle.textContent = t('Telefonundan bu bilgisayara yazdır');
  }

  if (setupShown) {
    const reverse = s.reverse !== null && typeof s.reverse === 'object' ? s.reverse : null;
    if (reverse) {
      $('qr').innerHTML = String(reverse.qr_svg ?? '');
      $('qr-code').textContent = groupQrCode(reverse.code ?? '');
    } else {
      $('qr').replaceChildren();
      $('qr-code').textContent = '';
    }
    show($('qr-wait'), reverse !== null);
  }
}

const reverseOpen = () => state !== null && state.reverse !== null && state.reverse !== undefined;

function stopQr() {
  window.shell.invoke('stop_reverse_pairing', {}).catch(() => {});
}

async function startQrFromTab() {
  qrStarting = true;
  try {
    await window.shell.invoke('start_reverse_pairing', {});
  } catch (failure) {
    setError(failureText(failure));
  } finally {
    qrStarting = false;
  }
}

function chooseTab(name) {
  tab = name;
  for (const button of document.querySelectorAll('.tab')) {
    const active = button.dataset.tab === name;
    button.classList.toggle('active', active);
    button.setAttribute('aria-selected', String(active));
  }
  for (const panel of ['code', 'qr', 'account']) show($('tab-' + panel), panel === name);
  setError('');
  if (name === 'qr') {
    if (!reverseOpen() && !qrStarting) startQrFromTab();
  } else if (reverseOpen()) {
    stopQr();
  }
}

function markChip() {
  const name = $('name').value;
  for (const chip of document.querySelectorAll('.chip')) {
    const chosen = chip.textContent.trim() === name;
    chip.classList.toggle('chosen', chosen);
    chip.setAttribute('aria-pressed', String(chosen));
  }
}

function wire() {
  for (const button of document.querySelectorAll('.tab')) {
    button.addEventListener('click', () => chooseTab(button.dataset.tab));
  }
  for (const chip of document.querySelectorAll('.chip')) {
    chip.addEventListener('click', () => {
      $('name').value = chip.textContent.trim();
      markChip();
    });
  }
  $('name').addEventListener('input', markChip);

  const code = $('code');
  code.addEventListener('input', () => {
    const digits = code.value.replace(/[^0-9]/g, '').slice(0, 6);
    code.value = digits.length > 3 ? digits.slice(0, 3) + ' ' + digits.slice(3) : digits;
  });

  const pair = $('pair');
  pair.addEventListener('click', () => run(pair, 'pair_with_code', { code: code.value, name: computerName() }));
  const qrStart = $('qr-start');
  qrStart.addEventListener('click', () => run(qrStart, 'start_reverse_pairing', {}));
  for (const provider of ['apple', 'google']) {
    const button = $(provider);
    button.addEventListener('click', () => run(button, 'sign_in_oauth', { provider, name: computerName() }));
  }
  const login = $('login');
  login.addEventListener('click', () => run(login, 'sign_in_password', {
    email: $('email').value,
    password: $('password').value,
    name: computerName(),
  }));

  // Enter in a field does what the button beside it does.
  const submits = [[code, pair], [$('email'), login], [$('password'), login]];
  for (const [field, button] of submits) {
    field.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing || event.repeat) return;
      event.preventDefault();
      if (!button.disabled) button.click();
    });
  }

  const refresh = $('refresh-printers');
  refresh.addEventListener('click', () => run(refresh, 'refresh_printers', {}));

  const autostart = $('autostart');
  autostart.addEventListener('change', async () => {
    const enabled = autostart.checked;
    autostart.disabled = true;
    try {
      await window.shell.invoke('set_autostart', { enabled });
    } catch (failure) {
      // Nothing was changed: show the setting as it still is.
      autostart.checked = !enabled;
      setError(failureText(failure));
    } finally {
      autostart.disabled = false;
    }
  });

  $('update-open').addEventListener('click', () => {
    if (state && state.update && typeof state.update === 'object') {
      window.shell.invoke('open_url', { url: state.update.download_url }).catch(() => {});
    }
  });

  $('add-account').addEventListener('click', () => {
    adding = true;
    setError('');
    chooseTab('code');
    render(state);
  });
  $('cancel-add').addEventListener('click', () => {
    adding = false;
    if (reverseOpen()) stopQr();
    render(state);
  });
}

// Counts "state" events, so that an answer of get_state older than an event is not shown over it.
let events = 0;

function receive(s) {
  events += 1;
  if (tableLoaded) render(s);
  else waitingState = s;
}

async function start() {
  wire();
  window.shell.listen('state', (event) => receive(event && event.payload));
  try {
    const response = await fetch('strings.json');
    // A page opened from a file gets status 0 for its own files.
    if (!response.ok && response.status !== 0) throw new Error('strings.json: ' + response.status);
    const table = await response.json();
    if (table !== null && typeof table === 'object') STRINGS = table;
  } catch (failure) {
    console.warn('texts stay Turkish:', failure);
  }
  tableLoaded = true;
  if (waitingState !== null) render(waitingState);
  waitingState = null;
  try {
    const before = events;
    const answer = await window.shell.invoke('get_state', {});
    if (events === before) render(answer);
  } catch (failure) {
    console.warn('get_state failed:', failure);
  }
}

start();
