// The live page of ozra-host --http: one map per radar with its live targets, the device
// table and the last events, kept up to date by the event stream of /api/v1/events.
'use strict';

const SVG = 'http://www.w3.org/2000/svg';
const SIZE = 600;                 // the map's side in pixels
const EARTH = 6378137;            // metres
const COLOURS = { HUMAN: '#1f6fd1', TRANSPORT: '#d6402b', UNKNOWN: '#8a4fbf' };
const MAX_EVENTS = 50;

let devices = [];                 // the table, as /api/v1/devices gives it
const radars = new Map();         // objid -> { position: [lat, lng] | null, targets: Map(context -> target) }
let recent = [];                  // the last event lines, oldest first
let stream = null;
let drawPending = false;

function el(name, attrs, text) {
  const node = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
  if (text !== undefined) node.textContent = text;
  return node;
}

function html(name, text, cls) {
  const node = document.createElement(name);
  if (text !== undefined) node.textContent = text;
  if (cls) node.className = cls;
  return node;
}

function colour(type) {
  return COLOURS[type] || '#6b6b6b';
}

function radarOf(objid) {
  let r = radars.get(objid);
  if (!r) {
    r = { position: null, targets: new Map() };
    radars.set(objid, r);
  }
  return r;
}

// The geo fields of an event line, or null when it has no position.
function geoOf(ev) {
  const words = {};
  for (const c of ev.classifiers || []) {
    if (c && c.value && c.value.value !== undefined) words[c.name] = c.value.value;
  }
  const lat = parseFloat(words['GEO-lat']);
  const lng = parseFloat(words['GEO-lng']);
  if (!isFinite(lat) || !isFinite(lng) || typeof ev.context !== 'string') return null;
  const num = (k) => (words[k] === undefined || !isFinite(parseFloat(words[k])) ? null : parseFloat(words[k]));
  return {
    id: ev.context.substring(0, 8), context: ev.context, lat: lat, lng: lng,
    type: words['GEO-Elta-type'] || '', target: words['GEO-Elta-target'] || '',
    type_confidence: words['GEO-Elta-type-confidence'] || '',
    confidence: num('GEO-Elta-target-confidence'), speed: num('GEO-speed'), heading: num('GEO-heading'),
    time: ev.created ? ev.created.sec + ev.created.usec / 1e6 : 0, trail: [[lat, lng]],
  };
}

function takeEvent(ev) {
  recent.push(ev);
  if (recent.length > MAX_EVENTS) recent.shift();
  const g = geoOf(ev);
  if (!g) return;
  const r = radarOf(ev.objid);
  const old = r.targets.get(g.context);
  if (old) {
    g.trail = old.trail.concat([[g.lat, g.lng]]).slice(-30);
  }
  r.targets.set(g.context, g);
}

function takeHello(data) {
  devices = data.devices || [];
  radars.clear();
  for (const d of data.targets || []) {
    const r = radarOf(d.objid);
    r.position = d.position;
    for (const t of d.targets) r.targets.set(t.context, t);
  }
  recent = (data.events || []).slice(-MAX_EVENTS);
}

function schedule() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    drawMaps();
    drawDevices();
    drawEvents();
  });
}

// A length that reads well: 1, 2 or 5 times a power of ten, at least x.
function niceStep(x) {
  const p = Math.pow(10, Math.floor(Math.log10(x)));
  for (const m of [1, 2, 5, 10]) if (m * p >= x) return m * p;
  return 10 * p;
}

function distanceText(m) {
  return m >= 1000 ? (m / 1000) + ' km' : m + ' m';
}

// A free spot for a label of w by h beside the marker at x, y: [x0, y0, x1, y1], or null when
// every spot would cover another label or leave the map (the marker's title still names it).
function placeLabel(taken, x, y, w, h) {
  const spots = [[x + 8, y - 6 - h], [x + 8, y + 6], [x - 8 - w, y - 6 - h], [x - 8 - w, y + 6]];
  for (const [x0, y0] of spots) {
    const b = [x0, y0, x0 + w, y0 + h];
    if (b[0] < 0 || b[2] > SIZE || b[1] < 0 || b[3] > SIZE) continue;
    if (taken.some((o) => b[0] < o[2] && o[0] < b[2] && b[1] < o[3] && o[1] < b[3])) continue;
    taken.push(b);
    return b;
  }
  return null;
}

function drawMap(objid, r) {
  let box = document.getElementById('map-' + objid);
  if (!box) {
    box = html('div', undefined, 'radar');
    box.id = 'map-' + objid;
    box.appendChild(html('h2', 'Radar ' + objid));
    const svg = el('svg', { viewBox: '0 0 ' + SIZE + ' ' + SIZE, 'data-objid': objid });
    box.appendChild(svg);
    const legend = html('div', undefined, 'legend');
    for (const t of ['HUMAN', 'TRANSPORT', 'UNKNOWN', 'other']) {
      const s = html('span', t);
      s.prepend(html('i', undefined, t));
      legend.appendChild(s);
    }
    box.appendChild(legend);
    document.getElementById('maps').appendChild(box);
  }
  const svg = box.querySelector('svg');
  svg.replaceChildren();
  const targets = Array.from(r.targets.values());
  let centre = r.position;
  if (!centre && targets.length > 0) {
    centre = [targets.reduce((a, t) => a + t.lat, 0) / targets.length,
              targets.reduce((a, t) => a + t.lng, 0) / targets.length];
  }
  if (!centre) {
    svg.appendChild(el('text', { x: SIZE / 2, y: SIZE / 2, 'text-anchor': 'middle' }, 'no position yet'));
    return;
  }
  const k = Math.cos(centre[0] * Math.PI / 180);
  const metres = (lat, lng) => [(lng - centre[1]) * Math.PI / 180 * EARTH * k, (lat - centre[0]) * Math.PI / 180 * EARTH];
  let reach = 200;
  for (const t of targets) {
    for (const p of t.trail || [[t.lat, t.lng]]) {
      const [e, n] = metres(p[0], p[1]);
      reach = Math.max(reach, Math.hypot(e, n));
    }
  }
  const step = niceStep(reach / 3);
  const range = step * Math.ceil(reach * 1.1 / step);
  const scale = (SIZE / 2 - 20) / range;
  const px = (lat, lng) => {
    const [e, n] = metres(lat, lng);
    return [SIZE / 2 + e * scale, SIZE / 2 - n * scale];
  };
  for (let d = step; d <= range + 1e-6; d += step) {
    svg.appendChild(el('circle', { cx: SIZE / 2, cy: SIZE / 2, r: d * scale, class: 'ring' }));
    svg.appendChild(el('text', { x: SIZE / 2 + d * scale * 0.707 + 3, y: SIZE / 2 - d * scale * 0.707 - 3,
      class: 'ring-label' }, distanceText(d)));
  }
  svg.appendChild(el('path', { d: `M${SIZE / 2},${SIZE / 2 - 7} L${SIZE / 2 - 5},${SIZE / 2 + 5} L${SIZE / 2 + 5},${SIZE / 2 + 5} Z`,
    class: 'radar-mark' }));
  // North up, and a scale bar of one ring's step.
  svg.appendChild(el('path', { d: `M${SIZE - 30},40 L${SIZE - 36},56 L${SIZE - 30},52 L${SIZE - 24},56 Z`, fill: '#222' }));
  svg.appendChild(el('text', { x: SIZE - 30, y: 34, 'text-anchor': 'middle' }, 'N'));
  svg.appendChild(el('path', { d: `M20,${SIZE - 20} v-5 M20,${SIZE - 20} h${step * scale} v-5`, stroke: '#222', fill: 'none' }));
  svg.appendChild(el('text', { x: 20, y: SIZE - 28 }, distanceText(step)));

  const taken = [];                     // label boxes placed so far
  const labelPx = parseFloat(getComputedStyle(svg).getPropertyValue('--label-px')) || 11;
  for (const t of targets) {
    const g = el('g', { class: 'target', 'data-id': t.id, 'data-context': t.context });
    const points = (t.trail || []).map((p) => px(p[0], p[1]));
    for (let i = 1; i < points.length; i++) {
      g.appendChild(el('line', { x1: points[i - 1][0], y1: points[i - 1][1], x2: points[i][0], y2: points[i][1],
        class: 'trail', stroke: colour(t.type), 'stroke-opacity': (0.1 + 0.6 * i / points.length).toFixed(2) }));
    }
    const [x, y] = px(t.lat, t.lng);
    if (t.heading !== null && t.heading !== undefined) {
      const a = t.heading * Math.PI / 180;
      g.appendChild(el('line', { x1: x, y1: y, x2: x + 16 * Math.sin(a), y2: y - 16 * Math.cos(a),
        class: 'heading', stroke: colour(t.type) }));
    }
    g.appendChild(el('circle', { cx: x, cy: y, r: 5, fill: colour(t.type), stroke: '#fff', 'stroke-width': 1.5 }));
    let text = t.id;
    if (t.speed !== null && t.speed !== undefined) text += ' ' + t.speed.toFixed(1) + ' m/s';
    const box = placeLabel(taken, x, y, text.length * labelPx * 0.57, labelPx + 1);
    if (box) {
      g.appendChild(el('text', { x: box[0], y: box[3] - 2, class: 'label' }, text));
    }
    g.appendChild(el('title', {}, `${t.context}\n${t.type}/${t.target} ${t.type_confidence}\n` +
      `${t.lat.toFixed(6)}, ${t.lng.toFixed(6)}`));
    svg.appendChild(g);
  }
}

function drawMaps() {
  for (const [objid, r] of radars) drawMap(objid, r);
}

// Each cell also carries its column's name (data-label), which a narrow window shows beside the
// value in place of the table's head.
function drawDevices() {
  const body = document.querySelector('#devices tbody');
  const labels = Array.from(document.querySelectorAll('#devices thead th'), (th) => th.textContent);
  body.replaceChildren();
  for (const d of devices) {
    const row = html('tr', undefined, d.state === 'running' ? 'good' : 'bad');
    row.id = 'device-' + d.objid;
    let state = d.state;
    if (d.restart_in !== undefined) state += ' (in ' + d.restart_in + ' s)';
    if (d.reason) state += ': ' + d.reason;
    row.appendChild(html('td', d.objid, 'objid'));
    row.appendChild(html('td', d.interface, 'interface'));
    row.appendChild(html('td', state, 'state'));
    row.appendChild(html('td', String(d.restarts), 'num'));
    row.appendChild(html('td', d.events_per_second.toFixed(1), 'num'));
    row.appendChild(html('td', d.frames_per_second.toFixed(1), 'num'));
    row.appendChild(html('td', d.since_last === null ? '-' : d.since_last.toFixed(1) + ' s ago', 'num last'));
    row.childNodes.forEach((td, i) => { if (labels[i]) td.dataset.label = labels[i]; });
    body.appendChild(row);
  }
}

function eventText(ev) {
  const t = ev.created ? new Date(ev.created.sec * 1000 + ev.created.usec / 1000).toISOString().substring(11, 23) : '';
  const g = geoOf(ev);
  let text = `${t}  ${ev.objid}  code ${ev.code}`;
  if (g) {
    text += `  ${g.id}  ${g.type}/${g.target}  ${g.lat.toFixed(6)} ${g.lng.toFixed(6)}`;
    if (g.speed !== null) text += `  ${g.speed.toFixed(2)} m/s`;
    if (g.heading !== null) text += ` ${g.heading.toFixed(1)}\u00b0`;
  }
  return text;
}

function drawEvents() {
  const list = document.getElementById('events');
  list.replaceChildren();
  for (let i = recent.length - 1; i >= 0; i--) {
    const item = html('li', eventText(recent[i]));
    item.title = item.textContent;       // the whole line, where the list cuts it short
    list.appendChild(item);
  }
}

function setLink(up, text) {
  const link = document.getElementById('link');
  link.textContent = text;
  link.className = 'link ' + (up ? 'up' : 'down');
}

function on(kind, handler) {
  stream.addEventListener(kind, (m) => {
    try {
      handler(JSON.parse(m.data));
    } catch (e) {
      return;
    }
    schedule();
  });
}

// The stream starts with the whole picture ("hello"); the browser reconnects by itself, and a
// stream that the server ended for good is opened again after two seconds.
function connect() {
  stream = new EventSource('/api/v1/events');
  stream.onopen = () => setLink(true, 'live');
  stream.onerror = () => {
    setLink(false, 'reconnecting');
    if (stream.readyState === EventSource.CLOSED) {
      setTimeout(connect, 2000);
    }
  };
  on('hello', takeHello);
  on('event', takeEvent);
  on('devices', (d) => { devices = d; });
  on('state', (s) => {
    for (const d of devices) if (d.objid === s.objid) { d.state = s.state; d.restarts = s.restarts; }
  });
  on('remove', (g) => {
    const r = radars.get(g.objid);
    if (r) r.targets.delete(g.context);
  });
}

document.addEventListener('DOMContentLoaded', connect);
