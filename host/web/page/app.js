// The page of malvik-host's web interface. Everything the host sends is
// put into the page as text (textContent), never as markup.
'use strict';

const LEVELS = ['error', 'warning', 'info', 'debug'];
const KEEP_S = 120;  // trend points kept, beyond the widest window
const COLORS = ['#1f6feb', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#8c564b', '#e377c2'];

const state = {
  token: null,
  vars: [],          // from /api/vars, by index
  rows: [],          // table rows, by index
  trended: new Map(), // index -> Chart.js dataset
  t0: null,          // first sample's time stamp, ms
  now: 0,            // newest sample's time, s from t0
  paused: false,
  logs: [],
  program: null,
};
window.malvik = state;  // for tests and the curious

function el(tag, props, text) {
  const e = document.createElement(tag);
  if (props) for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v; else if (k in e) e[k] = v; else e.setAttribute(k, v);
  }
  if (text !== undefined) e.textContent = String(text);
  return e;
}

async function api(path, body) {
  const init = { credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.headers['X-Malvik-Token'] = state.token || '';
    init.body = JSON.stringify(body);
  }
  const r = await fetch(path, init);
  let j = {};
  try { j = await r.json(); } catch (e) { /* not JSON */ }
  if (!r.ok) throw new Error(j.error || ('HTTP ' + r.status));
  return j;
}

function duration(ns) {
  if (ns === undefined || ns === null) return '-';
  if (ns < 1e3) return ns + ' ns';
  if (ns < 1e6) return (ns / 1e3).toFixed(1) + ' us';
  if (ns < 1e9) return (ns / 1e6).toFixed(2) + ' ms';
  return (ns / 1e9).toFixed(2) + ' s';
}

function uptime(s) {
  s = Math.floor(s);
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  return (d ? d + ' d ' : '') + String(h).padStart(2, '0') + ':' + String(m).padStart(2, '0') + ':' +
    String(s % 60).padStart(2, '0');
}

function fillList(dl, pairs) {
  dl.replaceChildren();
  for (const [k, v] of pairs) { dl.append(el('dt', null, k), el('dd', null, v)); }
}

// ---- Variables -------------------------------------------------------------

function buildTable() {
  const body = document.getElementById('var-rows');
  body.replaceChildren();
  state.rows = state.vars.map((v) => {
    const tr = el('tr', { 'data-name': v.name });
    const pick = el('input', { type: 'checkbox', title: 'show in the trend', className: 'pick' });
    pick.disabled = !v.numeric;
    pick.addEventListener('change', () => setTrend(v.i, pick.checked));
    const value = el('td', { class: 'value' }, '');
    const forced = el('td', { class: 'forced' }, '');
    const input = el('input', { type: 'text', className: 'literal', placeholder: v.type, spellcheck: false });
    const error = el('span', { class: 'error' });
    const actions = el('td', { class: 'actions' });
    const button = (label, cls, fn) => {
      const b = el('button', { type: 'button', className: cls }, label);
      b.addEventListener('click', fn);
      actions.append(b);
      return b;
    };
    const act = async (path, withValue) => {
      error.textContent = '';
      try {
        await api(path, withValue ? { name: v.name, value: input.value } : { name: v.name });
      } catch (e) { error.textContent = e.message; }
    };
    if (v.forceable) {
      input.addEventListener('keydown', (e) => { if (e.key === 'Enter') act('/api/force', true); });
      button('Force', 'force', () => act('/api/force', true));
      button('Unforce', 'unforce', () => act('/api/unforce', false));
      const write = button('Write', 'write', () => act('/api/write', true));
      write.hidden = !(state.program && state.program.can_write);
    } else {
      input.disabled = true;
    }
    actions.append(error);
    const edit = el('td', { class: 'edit' });
    edit.append(input);
    const pickCell = el('td');
    pickCell.append(pick);
    tr.append(pickCell, el('td', { class: 'name', title: v.name }, v.short), el('td', null, v.type),
      el('td', null, v.direction), value, forced, edit, actions);
    body.append(tr);
    return { tr, value, forced, error, pick };
  });
  applyFilter();
}

function applyFilter() {
  const f = document.getElementById('filter').value.trim().toLowerCase();
  state.vars.forEach((v, i) => { state.rows[i].tr.hidden = f !== '' && !v.name.toLowerCase().includes(f); });
}

function onValues(msg) {
  const tMs = msg.t_ns / 1e6;
  if (state.t0 === null) state.t0 = tMs;
  state.now = (tMs - state.t0) / 1000;
  for (const [i, text, num, forced] of msg.c) {
    const row = state.rows[i];
    if (!row) continue;
    row.value.textContent = text;
    row.forced.textContent = forced ? 'forced' : '';
    row.tr.classList.toggle('is-forced', forced);
    const ds = state.trended.get(i);
    if (ds && num !== null) ds.data.push({ x: state.now, y: num });
  }
  // Points beyond what any window shows go, one kept as the left edge.
  for (const ds of state.trended.values()) {
    let drop = 0;
    while (drop + 1 < ds.data.length && ds.data[drop + 1].x < state.now - KEEP_S) drop++;
    if (drop) ds.data.splice(0, drop);
  }
}

// ---- Trend -----------------------------------------------------------------

let trendChart = null, histChart = null;

function makeCharts() {
  if (typeof Chart === 'undefined') return;
  trendChart = new Chart(document.getElementById('trend-chart'), {
    type: 'line',
    data: { datasets: [] },
    options: {
      animation: false, parsing: false, normalized: true, responsive: true, maintainAspectRatio: false,
      interaction: { mode: 'nearest', intersect: false },
      elements: { point: { radius: 0 }, line: { borderWidth: 1.5 } },
      scales: {
        x: { type: 'linear', ticks: { callback: (v) => (v - state.now).toFixed(0) + ' s' } },
        y: { type: 'linear', position: 'left' },
        bool: { type: 'linear', position: 'right', min: -0.1, max: 1.1, grid: { drawOnChartArea: false },
          ticks: { stepSize: 1, callback: (v) => (v === 1 ? 'TRUE' : v === 0 ? 'FALSE' : '') } },
      },
      plugins: { legend: { position: 'bottom' } },
    },
  });
  state.trendChart = trendChart;
  histChart = new Chart(document.getElementById('hist-chart'), {
    type: 'bar',
    data: { labels: [], datasets: [{ label: 'wake-up latency (cycles)', data: [], backgroundColor: '#1f6feb' }] },
    options: { animation: false, responsive: true, maintainAspectRatio: false,
      scales: { y: { type: 'logarithmic' } }, plugins: { legend: { display: false } } },
  });
  state.histChart = histChart;
}

async function setTrend(i, on) {
  if (!trendChart) return;
  const v = state.vars[i];
  if (on && !state.trended.has(i)) {
    const color = COLORS[state.trended.size % COLORS.length];
    const ds = { label: v.short, data: [], stepped: v.type === 'BOOL', borderColor: color, backgroundColor: color,
      yAxisID: v.type === 'BOOL' ? 'bool' : 'y' };
    state.trended.set(i, ds);
    trendChart.data.datasets.push(ds);
    trendChart.update();
    // The host's record of the last minute goes before what the stream brings.
    if (state.t0 === null) return;
    try {
      const h = await api('/api/history?name=' + encodeURIComponent(v.name));
      const firstLive = ds.data.length ? ds.data[0].x : Infinity;
      const past = h.t_ns.map((t, k) => ({ x: (t / 1e6 - state.t0) / 1000, y: h.y[k] }))
        .filter((p) => p.x < firstLive);
      ds.data.unshift(...past);
    } catch (e) { /* the stream's points alone */ }
  } else if (!on && state.trended.has(i)) {
    const ds = state.trended.get(i);
    state.trended.delete(i);
    trendChart.data.datasets = trendChart.data.datasets.filter((d) => d !== ds);
    trendChart.update();
  }
}

// zoom: only the window changed; a paused chart keeps its right edge.
function drawTrend(zoom) {
  if (!trendChart) return;
  const win = Number(document.getElementById('window').value);
  if (state.paused) {
    if (!zoom) return;
    const max = trendChart.options.scales.x.max ?? state.now;
    trendChart.options.scales.x.min = max - win;
    trendChart.update('none');
    return;
  }
  // Each line runs on to now with its last value.
  for (const ds of state.trended.values()) {
    const last = ds.data[ds.data.length - 1];
    if (last && last.hold) ds.data.pop();
    const prev = ds.data[ds.data.length - 1];
    if (prev && prev.x < state.now) ds.data.push({ x: state.now, y: prev.y, hold: true });
  }
  trendChart.options.scales.x.min = state.now - win;
  trendChart.options.scales.x.max = state.now;
  trendChart.update('none');
}

// ---- Statistics, log, program ------------------------------------------------

function onStats(s) {
  if (!s.available) {
    fillList(document.getElementById('stats-list'), [['statistics', 'this library keeps none'],
      ['samples', s.samples]]);
    return;
  }
  fillList(document.getElementById('stats-list'), [
    ['cycles', s.cycles], ['lost', s.lost], ['overruns', s.overruns], ['period', duration(s.period_ns)],
    ['wake p50', duration(s.wake.p50)], ['wake p99', duration(s.wake.p99)], ['wake max', duration(s.wake.max)],
    ['exec max', duration(s.exec.max)], ['samples', s.samples + ' (' + s.samples_missed + ' missed)'],
    ['browsers', s.streams],
  ]);
  if (histChart) {
    histChart.data.labels = s.wake_histogram.map(([lo]) => '\u2265 ' + duration(lo));
    histChart.data.datasets[0].data = s.wake_histogram.map(([, n]) => n);
    histChart.update('none');
  }
  if (state.program) {
    state.program.uptime_s = s.uptime_s;
    state.program.can_swap = s.can_swap;
  }
  showProgram();
}

function levelShown(level) {
  const box = document.getElementById('log-level-' + level);
  return !box || box.checked;
}

function logItem(r) {
  const t = new Date(r.time_ms), two = (n) => String(n).padStart(2, '0');
  const when = t.getFullYear() + '-' + two(t.getMonth() + 1) + '-' + two(t.getDate()) + ' ' + two(t.getHours()) +
    ':' + two(t.getMinutes()) + ':' + two(t.getSeconds()) + '.' + String(t.getMilliseconds()).padStart(3, '0');
  const li = el('li', { class: 'level-' + r.level },
    when + '  ' + LEVELS[r.level] + '  #' + r.index + (r.lost ? '' : '  tick ' + r.tick) + '  ' + r.message);
  li.dataset.level = r.level;
  li.hidden = !levelShown(r.level);
  return li;
}

function onLog(msg) {
  const list = document.getElementById('log-list');
  for (const r of msg.records) list.prepend(logItem(r));  // newest first
  while (list.children.length > 1000) list.lastChild.remove();
}

function buildLogLevels() {
  const bar = document.getElementById('log-levels');
  LEVELS.forEach((name, level) => {
    const box = el('input', { type: 'checkbox', id: 'log-level-' + level, checked: true });
    box.addEventListener('change', () => {
      for (const li of document.getElementById('log-list').children) li.hidden = !levelShown(Number(li.dataset.level));
    });
    const label = el('label');
    label.append(box, document.createTextNode(' ' + name));
    bar.append(label);
  });
}

function showProgram() {
  const p = state.program;
  if (!p) return;
  fillList(document.getElementById('program-list'), [
    ['library', p.library], ['version', p.version], ['identity', p.identity],
    ['variables', p.variables + ' (' + p.traced + ' traced)'], ['uptime', uptime(p.uptime_s)],
    ['state directory', p.state_dir],
  ]);
  document.getElementById('program-line').textContent = p.library + ' \u2014 ' + p.version;
  document.getElementById('swap').hidden = !p.can_swap;
}

// ---- Start -------------------------------------------------------------------

// After the stream was lost (a program swap, a restart of the host) the
// program and its variables are read again before the stream resumes, so
// its first event fills the table they make.
async function reloadProgram() {
  state.program = await api('/api/program');
  const vars = await api('/api/vars');
  const same = vars.length === state.vars.length &&
    vars.every((v, i) => v.name === state.vars[i].name && v.type === state.vars[i].type);
  if (!same) {
    for (const i of [...state.trended.keys()]) setTrend(i, false);
    state.vars = vars;
  }
  buildTable();  // anew either way: the Write buttons follow the program
  showProgram();
}

function connect() {
  const status = document.getElementById('connection');
  const events = new EventSource('/api/events');
  let lost = false;
  events.addEventListener('open', async () => {
    if (lost) {
      events.close();
      try { await reloadProgram(); } catch (e) { /* the next stream tries again */ }
      connect();
      return;
    }
    status.textContent = 'live';
    status.className = 'state live';
  });
  events.addEventListener('error', () => {
    lost = true;
    status.textContent = 'reconnecting';
    status.className = 'state down';
  });
  events.addEventListener('values', (e) => onValues(JSON.parse(e.data)));
  events.addEventListener('stats', (e) => onStats(JSON.parse(e.data)));
  events.addEventListener('log', (e) => onLog(JSON.parse(e.data)));
}

async function start() {
  // The token leaves the address bar; the cookie the host set carries it.
  if (new URLSearchParams(location.search).has('token')) history.replaceState(null, '', location.pathname);
  try {
    state.token = (await api('/api/session')).token;
    state.program = await api('/api/program');
    state.vars = await api('/api/vars');
  } catch (e) {
    document.getElementById('connection').textContent = e.message;
    document.getElementById('connection').className = 'state down';
    return;
  }
  makeCharts();
  buildTable();
  buildLogLevels();
  showProgram();
  document.getElementById('filter').addEventListener('input', applyFilter);
  document.getElementById('unforce-all').addEventListener('click', async () => {
    const error = document.getElementById('vars-error');
    error.textContent = '';
    try { await api('/api/unforce-all', {}); } catch (e) { error.textContent = e.message; }
  });
  const pause = document.getElementById('pause');
  pause.addEventListener('click', () => {
    state.paused = !state.paused;
    pause.textContent = state.paused ? 'Resume' : 'Pause';
  });
  const windowBox = document.getElementById('window');
  const redraw = () => drawTrend(true);
  windowBox.addEventListener('change', redraw);
  // The mouse wheel over the chart zooms: a shorter or a longer window.
  document.getElementById('trend-chart').addEventListener('wheel', (e) => {
    e.preventDefault();
    const i = windowBox.selectedIndex + (e.deltaY < 0 ? 1 : -1);
    if (i < 0 || i >= windowBox.options.length) return;
    windowBox.selectedIndex = i;
    redraw();
  }, { passive: false });
  document.getElementById('swap').addEventListener('click', async () => {
    const out = document.getElementById('swap-result');
    out.textContent = 'swapping...';
    try { out.textContent = (await api('/api/swap', {})).message || 'swapped'; } catch (e) { out.textContent = e.message; }
  });
  setInterval(() => drawTrend(false), 200);
  connect();
}

start();
