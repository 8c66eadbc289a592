// The ground station's page: state pushed by the station (server-sent events on /events),
// drawn into the status table, the field chart, the image, the plots and the counters, and
// the command box (POST /command with the run's token).
'use strict';

const TOKEN = document.querySelector('meta[name="zq4m-token"]').content;
const KEEP = 1800;        // plot points kept (a minute of status packets at 30 a second)
const REPLIES_KEPT = 300; // reply lines kept in the log
const HISTORY_KEPT = 50;  // commands kept in the history

const $ = (id) => document.getElementById(id);
const fix = (v, d) => (v === null || v === undefined || Number.isNaN(v)) ? '--' : Number(v).toFixed(d);

// ---- plots: fixed-length columns, trimmed after every update ---------------------------------

function makePlot(el, title, names, opts = {}) {
  const colours = ['#2980b9', '#c0392b', '#27ae60', '#8e44ad', '#d35400', '#16a085', '#7f8c8d', '#2c3e50'];
  const series = [{}];
  const scales = { x: { time: false } };
  const axes = [{ label: 's' }];
  names.forEach((n, i) => {
    const scale = opts.scales ? opts.scales[i] : 'y';
    series.push({ label: n, stroke: colours[i % colours.length], scale, width: 1, spanGaps: false });
    if (!scales[scale]) {
      scales[scale] = {};
      axes.push({ scale, side: axes.length === 1 ? 3 : 1, label: opts.units ? opts.units[i] : '',
                  stroke: opts.scales ? colours[i % colours.length] : '#333', size: 60 });
    }
  });
  const cols = [[], ...names.map(() => [])];
  const width = Math.max(300, el.clientWidth || 420);
  const plot = new uPlot({ title, width, height: 200, series, scales, axes, legend: { live: false } }, cols, el);
  return { plot, cols, el };
}

function plotAppend(p, rows) {
  for (const r of rows)
    for (let i = 0; i < p.cols.length; i++)
      p.cols[i].push(r[i] === null ? null : r[i]);
  const extra = p.cols[0].length - KEEP;
  if (extra > 0)
    for (const c of p.cols)
      c.splice(0, extra);
}

const plots = {
  att: makePlot($('plot-att'), 'attitude (ACS)', ['RA', 'Dec', 'roll'],
                { scales: ['ra', 'dec', 'roll'], units: ['RA deg', 'Dec deg', 'roll deg'] }),
  dac: makePlot($('plot-dac'), 'DAC errors (arcsec)', ['DAC1 pitch', 'DAC2 yaw', 'DAC3 roll']),
  mag: makePlot($('plot-mag'), 'lead magnitude', ['magnitude']),
  hk: makePlot($('plot-hk'), 'housekeeping', ['ain5 C', 'ain6 C', 'ain7 C', 'ain8 C (cpu)', 'ain0 V', 'ain2 V'],
               { scales: ['c', 'c', 'c', 'c', 'v', 'v'], units: ['C', '', '', '', 'V', ''] }),
  err: makePlot($('plot-err'), 'attitude error against truth (arcsec)', ['x', 'y', 'z (boresight)']),
};

function resizePlots() {
  for (const p of Object.values(plots))
    p.plot.setSize({ width: Math.max(300, p.el.clientWidth), height: 200 });
}
window.addEventListener('resize', resizePlots);

// ---- the field chart and the image ---------------------------------------------------------

const W = 740, H = 460;
let state = null;

function drawMarks(ctx, s, withCatalogue) {
  if (withCatalogue && s.truth_stars) {
    ctx.font = '10px sans-serif';
    for (const [hip, x, y, mag] of s.truth_stars) {
      const r = Math.max(2, 9 - mag);
      ctx.strokeStyle = '#888';
      ctx.beginPath(); ctx.arc(x, y, r, 0, 2 * Math.PI); ctx.stroke();
      if (mag < 6.5) { ctx.fillStyle = '#aaa'; ctx.fillText('HIP ' + hip, x + r + 2, y - r); }
    }
  }
  if (s.identified) {
    ctx.font = 'bold 11px sans-serif';
    for (const st of s.identified) {
      ctx.strokeStyle = '#f39c12';
      ctx.beginPath(); ctx.arc(st.x, st.y, 8, 0, 2 * Math.PI); ctx.stroke();
      ctx.fillStyle = '#f39c12';
      ctx.fillText(st.star !== null ? 'HIP ' + st.star : '#' + st.entry, st.x + 10, st.y + 12);
    }
  }
  ctx.strokeStyle = '#3498db';
  for (const t of s.candidates || [])
    ctx.strokeRect(t.x - 5, t.y - 5, 10, 10);
  ctx.font = '11px sans-serif';
  for (const t of s.targets || []) {
    ctx.strokeStyle = t.state === 1 ? '#2ecc71' : '#e67e22';
    ctx.beginPath();
    ctx.moveTo(t.x - 9, t.y); ctx.lineTo(t.x - 3, t.y); ctx.moveTo(t.x + 3, t.y); ctx.lineTo(t.x + 9, t.y);
    ctx.moveTo(t.x, t.y - 9); ctx.lineTo(t.x, t.y - 3); ctx.moveTo(t.x, t.y + 3); ctx.lineTo(t.x, t.y + 9);
    ctx.stroke();
    ctx.fillStyle = ctx.strokeStyle; ctx.fillText(String(t.i), t.x + 6, t.y - 6);
  }
}

function drawField(s) {
  const ctx = $('field').getContext('2d');
  ctx.fillStyle = '#05070d'; ctx.fillRect(0, 0, W, H);
  ctx.strokeStyle = '#1c2233';
  for (let x = 0; x <= W; x += 100) { ctx.beginPath(); ctx.moveTo(x, 0); ctx.lineTo(x, H); ctx.stroke(); }
  for (let y = 0; y <= H; y += 100) { ctx.beginPath(); ctx.moveTo(0, y); ctx.lineTo(W, y); ctx.stroke(); }
  drawMarks(ctx, s, true);
}

const image = { version: -1, pixels: null, busy: false, fetched: 0, planes: [] };

function drawImage(s) {
  const ctx = $('image').getContext('2d');
  if (!image.pixels) {
    ctx.fillStyle = '#111'; ctx.fillRect(0, 0, W, H);
    ctx.fillStyle = '#888'; ctx.font = '14px sans-serif';
    ctx.fillText('no image received yet', 20, 30);
    return;
  }
  // A stretch that shows the sky background and the stars: 2nd..99.9th percentile.
  const px = image.pixels, hist = new Uint32Array(256);
  for (let i = 0; i < px.length; i++) hist[px[i]]++;
  let lo = 0, hi = 255, acc = 0;
  for (let v = 0; v < 256; v++) { acc += hist[v]; if (acc >= px.length * 0.02) { lo = v; break; } }
  acc = 0;
  for (let v = 255; v >= 0; v--) { acc += hist[v]; if (acc >= px.length * 0.001) { hi = v; break; } }
  const k = 255 / Math.max(1, hi - lo);
  const img = ctx.createImageData(W, H);
  for (let i = 0; i < px.length; i++) {
    const g = Math.max(0, Math.min(255, (px[i] - lo) * k));
    img.data[4 * i] = img.data[4 * i + 1] = img.data[4 * i + 2] = g;
    img.data[4 * i + 3] = 255;
  }
  ctx.putImageData(img, 0, 0);
  drawMarks(ctx, s, false);
}

// The grey levels of a PNG picture (the compressed image as decoded so far), W x H.
async function pngGrey(blob) {
  const bmp = await createImageBitmap(blob);
  const c = document.createElement('canvas');
  c.width = W; c.height = H;
  const g = c.getContext('2d', { willReadFrequently: true });
  g.drawImage(bmp, 0, 0);
  bmp.close();
  const d = g.getImageData(0, 0, W, H).data, px = new Uint8Array(W * H);
  for (let i = 0; i < px.length; i++) px[i] = d[4 * i];
  return px;
}

// Fetches the image when it changed: the picture of a compressed image (a PNG, refining as
// planes arrive) or the frame of image lines (raw bytes).
async function fetchImage(s) {
  const now = performance.now();
  if (image.busy || s.image.version === image.version || now - image.fetched < 500)
    return;
  image.busy = true;
  image.fetched = now;
  try {
    const r = await fetch(s.image.url || 'image', { cache: 'no-store' });
    if (r.ok) {
      const png = (r.headers.get('Content-Type') || '').startsWith('image/png');
      image.pixels = png ? await pngGrey(await r.blob()) : new Uint8Array(await r.arrayBuffer());
      image.version = Number(r.headers.get('X-Image-Version'));
      // The planes of every picture drawn, for a look at how the image refined.
      if (png) {
        const planes = Number(r.headers.get('X-Image-Planes'));
        if (image.planes[image.planes.length - 1] !== planes) image.planes.push(planes);
        if (image.planes.length > 64) image.planes.shift();
        $('image').dataset.planes = JSON.stringify(image.planes);
        $('image').dataset.version = String(image.version);
      }
      drawImage(state);
    }
  } catch (e) { /* the stream's state shows the connection */ }
  image.busy = false;
}

// ---- tables -----------------------------------------------------------------------------------

function showStatus(s) {
  const t = s.tlm, a = s.acs;
  $('uptime').textContent = 'up ' + fix(s.t, 1) + ' s';
  if (t) {
    $('seq').textContent = t.seq_state + ' (' + t.seq_name + ')';
    $('lock').textContent = t.locked ? 'LOCKED' : 'not locked';
    $('lock').className = 'badge ' + (t.locked ? 'on' : 'off');
    $('lock').dataset.locked = t.locked ? '1' : '0';
    let id = 'lis_stage ' + t.lis_stage + (t.lis_busy ? ', running' : '');
    if (t.ngood !== null) id += ', ngood ' + t.ngood;
    id += t.lis_stage === 2 ? ', attitude inertial (identified)' : ', attitude since acquisition';
    if (t.inertial) id += ', inertial pointing on';
    $('ident').textContent = id;
    $('tlm-count').textContent = t.tlm_count + '  (' + fix(t.age, 1) + ' s ago)';
    $('tlm-count').dataset.tlm = t.tlm_count;
    $('mag').textContent = fix(t.magnitude, 2);
    $('results').textContent = 'acq_result ' + t.acq_result + '  track_result ' + t.track_result +
                               '  pit_pending ' + t.pit_pending + '  status 0x' + t.status.toString(16).padStart(8, '0');
    $('busy').textContent = t.busy.length ? t.busy.join(' ') : 'none';
  } else {
    $('seq').textContent = 'no status packet yet';
  }
  if (a) {
    $('ra').textContent = fix(a.ra, 5);
    $('dec').textContent = fix(a.dec, 5);
    $('roll').textContent = fix(a.roll, 5);
    $('q').textContent = a.q.map((v) => v.toFixed(9)).join(' ');
    $('acs-info').textContent = 'ser' + a.line + ', tlm_count ' + a.tlm_count + ', ' + fix(a.age, 1) + ' s ago';
    $('acs-info').dataset.tlm = a.tlm_count;
    $('acs-info').dataset.q = JSON.stringify(a.q);
  }
  if (s.truth) {
    $('truth-err').textContent = s.error ? s.error.map((v) => fix(v, 1)).join(' / ') + ' arcsec (x/y/z), ' + s.error_of
                                         : 'truth at hand, no match yet';
  }
}

function showLines(s) {
  const body = $('lines').tBodies[0];
  const keys = ['bytes', 'packets', 'acs', 'gml2', 'hrtb', 'image', 'pit', 'text', 'bad', 'crc'];
  if (body.rows.length !== s.lines.length) {
    body.textContent = '';
    for (const l of s.lines) {
      const tr = body.insertRow();
      tr.insertCell().textContent = 'ser' + l.line;
      for (const k of keys) { const td = tr.insertCell(); td.dataset.key = k; }
    }
  }
  const errs = [];
  s.lines.forEach((l, i) => {
    const tr = body.rows[i];
    for (let c = 0; c < keys.length; c++) {
      const td = tr.cells[c + 1];
      td.textContent = l[keys[c]];
      td.className = (keys[c] === 'bad' || keys[c] === 'crc') && l[keys[c]] > 0 ? 'bad' : '';
    }
    if (l.last_error) errs.push('ser' + l.line + ': ' + l.last_error);
  });
  $('line-errors').textContent = errs.join('\n');
  const hk = $('hk').tBodies[0];
  if (!hk.rows.length)
    for (let r = 0; r < 4; r++) { const tr = hk.insertRow(); for (let c = 0; c < 4; c++) tr.insertCell(); }
  s.hk.forEach((h, ain) => {
    hk.rows[ain >> 2].cells[ain & 3].textContent = 'ain' + ain + ' ' + (h ? h.value.toFixed(2) + ' ' + h.unit : '--');
  });
}

function showReplies(s) {
  const log = $('replies');
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  for (const r of s.replies) {
    const d = document.createElement('div');
    d.className = r.kind === '*' ? 'note' : (r.line === 2 ? 'l2' : '');
    d.textContent = (r.line ? 'ser' + r.line + r.kind + ' ' : '* ') + r.text;
    log.appendChild(d);
  }
  while (log.childElementCount > REPLIES_KEPT) log.firstElementChild.remove();
  if (atEnd) log.scrollTop = log.scrollHeight;
}

function showFramings(s) {
  const sel = $('cmd-framing');
  if (sel.options.length === s.framings.length) return;
  const keep = sel.value;
  sel.textContent = '';
  for (const f of s.framings) { const o = document.createElement('option'); o.textContent = f; sel.appendChild(o); }
  if (s.framings.includes(keep)) sel.value = keep;
}

function update(s) {
  state = s;
  showStatus(s);
  showLines(s);
  showReplies(s);
  showFramings(s);
  if (s.samples.length) {
    plotAppend(plots.att, s.samples.map((r) => [r[0], r[1], r[2], r[3]]));
    plotAppend(plots.dac, s.samples.map((r) => [r[0], r[4], r[5], r[6]]));
    plotAppend(plots.mag, s.samples.map((r) => [r[0], r[8]]));
    plotAppend(plots.hk, s.samples.map((r) => [r[0], r[9 + 5], r[9 + 6], r[9 + 7], r[9 + 8], r[9 + 0], r[9 + 2]]));
    for (const k of ['att', 'dac', 'mag', 'hk']) plots[k].plot.setData(plots[k].cols);
  }
  if (s.errors.length) {
    plotAppend(plots.err, s.errors);
    plots.err.plot.setData(plots.err.cols);
  }
  drawField(s);
  $('ident-from').textContent = s.identified.length ? 'identified: ' + s.identified_from : 'no identified star';
  $('field').dataset.identified = JSON.stringify(s.identified);
  const im = s.image;
  $('image-info').textContent = im.version <= 0 ? ''
    : im.source === 'compressed'
      ? 'compressed: ' + im.planes + ' planes' + (im.planes ? ' (down to bit ' + im.lowest_bit + ')' : '') +
        (im.done ? ', whole' : im.cut ? ', cut' : ', arriving')
      : im.source + ': ' + im.lines + ' lines' + (im.done ? ', whole' : ', arriving');
  if (s.image.version > 0) fetchImage(s);
  else if (!image.pixels) drawImage(s);
  $('conn').dataset.updates = String(Number($('conn').dataset.updates || 0) + 1);
}

// ---- the stream ---------------------------------------------------------------------------------

function connect() {
  const es = new EventSource('events');
  es.onopen = () => { $('conn').textContent = 'live'; $('conn').className = 'badge on'; };
  es.onmessage = (e) => { try { update(JSON.parse(e.data)); } catch (err) { console.error(err); } };
  es.onerror = () => { $('conn').textContent = 'reconnecting'; $('conn').className = 'badge wait'; };
}

// ---- commands -----------------------------------------------------------------------------------

const history = [];
let histAt = 0;

function showHistory() {
  const ol = $('cmd-history');
  ol.textContent = '';
  for (const h of history) {
    const li = document.createElement('li');
    li.textContent = '[ser' + h.line + ' ' + h.framing + '] ' + h.text;
    li.onclick = () => { $('cmd-text').value = h.text; $('cmd-line').value = h.line; $('cmd-framing').value = h.framing; };
    ol.appendChild(li);
  }
  ol.scrollTop = ol.scrollHeight;
}

$('cmd-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const text = $('cmd-text').value.trim();
  if (!text) return;
  const cmd = { line: Number($('cmd-line').value), framing: $('cmd-framing').value, text };
  history.push(cmd);
  if (history.length > HISTORY_KEPT) history.shift();
  histAt = history.length;
  showHistory();
  $('cmd-text').value = '';
  try {
    const r = await fetch('command', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Zq4m-Token': TOKEN },
      body: JSON.stringify(cmd),
    });
    const body = await r.json();
    $('cmd-status').textContent = r.ok ? 'queued (' + body.queued + ')' : 'refused: ' + body.error;
  } catch (err) {
    $('cmd-status').textContent = 'not sent: ' + err;
  }
});

$('cmd-text').addEventListener('keydown', (e) => {
  if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
  e.preventDefault();
  histAt = Math.max(0, Math.min(history.length, histAt + (e.key === 'ArrowUp' ? -1 : 1)));
  $('cmd-text').value = histAt < history.length ? history[histAt].text : '';
});

drawImage({});
connect();
