// The page of tessaron serve: plain script, no libraries. Every request goes to the server that served
// the page (the token, when one is needed, is in a cookie set by the first address).
'use strict';

const $ = (id) => document.getElementById(id);

function message(text) { $('message').textContent = text || ''; }

async function api(path, options) {
  const response = await fetch(path, Object.assign({ credentials: 'same-origin', cache: 'no-store' }, options || {}));
  let body = null;
  try { body = await response.json(); } catch (e) { body = null; }
  if (!response.ok) throw new Error((body && body.error) || (response.status + ' ' + response.statusText));
  return body;
}

function post(path, object) {
  return api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(object) });
}

function bytes(n) {
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(1) + ' KiB';
  return (n / 1048576).toFixed(1) + ' MiB';
}

// ---- Live picture and status

let lastState = '';
let liveBroken = false;

function restartLive() {
  $('live').src = 'stream.mjpg?t=' + Date.now();
  liveBroken = false;
}

$('live').addEventListener('error', () => { liveBroken = true; });

async function refreshStatus() {
  try {
    const s = await api('api/status');
    const state = $('state');
    state.textContent = s.state + (s.error ? ': ' + s.error : '');
    state.className = 'state ' + s.state;
    $('live-info').textContent = s.width + '\u00d7' + s.height + ', ' + s.fps.toFixed(2) + ' fps, ' +
        s.frames + ' frames, ' + s.stream_clients + ' viewer(s)';
    // The stream comes back by itself when the camera returns; a broken <img> is reopened.
    if ((s.state === 'streaming' && lastState !== 'streaming' && lastState !== '') || (liveBroken && s.state === 'streaming'))
      restartLive();
    lastState = s.state;
    const r = s.recording;
    $('record').textContent = r.active ? 'Stop recording' : 'Record';
    $('record').dataset.active = r.active ? '1' : '';
    $('record-status').textContent = r.name ? (r.active ? 'recording ' : 'recorded ') + r.name + ': ' +
        r.seconds.toFixed(1) + ' s, ' + r.frames + ' frames, ' + r.drops + ' dropped, ' + bytes(r.bytes) +
        (r.error ? ' (' + r.error + ')' : '') : '';
  } catch (e) {
    $('state').textContent = 'no answer: ' + e.message;
    $('state').className = 'state lost';
  }
}

// ---- Formats

async function loadFormats() {
  try {
    const f = await api('api/formats');
    const sizes = $('sizes');
    const rates = $('rates');
    sizes.textContent = '';
    const seen = new Set();
    for (const format of f.formats) {
      if (!format.capturable) continue;
      for (const size of format.sizes) {
        const key = size.width + 'x' + size.height;
        if (seen.has(key)) continue;
        seen.add(key);
        const o = new Option(key, key, false, !!f.current && size.width === f.current.width && size.height === f.current.height);
        o.dataset.rates = JSON.stringify(size.intervals.map((i) => Math.round(i.fps)).filter((r) => r > 0));
        sizes.add(o);
      }
    }
    const fillRates = () => {
      rates.textContent = '';
      const o = sizes.selectedOptions[0];
      const list = o ? JSON.parse(o.dataset.rates) : [];
      const current = f.current && f.current.fps ? Math.round(f.current.fps) : 0;
      for (const r of [...new Set(list)]) rates.add(new Option(r + ' fps', String(r), false, r === current));
    };
    sizes.onchange = fillRates;
    fillRates();
    $('format-info').textContent = f.current ? 'Now ' + f.current.fourcc_text + ' ' + f.current.width + '\u00d7' +
        f.current.height : '';
  } catch (e) {
    $('format-info').textContent = 'formats: ' + e.message;
  }
}

$('apply-format').addEventListener('click', async () => {
  const [w, h] = ($('sizes').value || '0x0').split('x').map(Number);
  const body = { width: w, height: h };
  if ($('rates').value) body.fps = Number($('rates').value);
  try {
    await post('api/format', body);
    message('');
    restartLive();
    loadFormats();
  } catch (e) { message('format: ' + e.message); }
});

// ---- Controls

async function setControl(name, value) {
  try {
    const c = await post('api/controls', { name: name, value: value });
    message('');
    showControls(c.controls);
  } catch (e) { message(name + ': ' + e.message); }
}

function showControls(list) {
  const box = $('controls');
  box.textContent = '';
  for (const c of list) {
    const label = document.createElement('label');
    const title = document.createElement('span');
    title.textContent = c.label || c.name;
    label.appendChild(title);
    let input;
    const shown = document.createElement('span');
    if (c.type === 'boolean') {
      input = document.createElement('input');
      input.type = 'checkbox';
      input.checked = c.value !== 0;
      input.onchange = () => setControl(c.name, input.checked ? 1 : 0);
    } else if (c.type === 'menu' || c.type === 'integer_menu') {
      input = document.createElement('select');
      for (const m of c.menu || []) input.add(new Option(m.name, String(m.value), false, m.value === c.value));
      input.onchange = () => setControl(c.name, Number(input.value));
    } else if (c.type === 'button') {
      input = document.createElement('button');
      input.type = 'button';
      input.textContent = 'Press';
      input.onclick = () => setControl(c.name, 1);
    } else {
      input = document.createElement('input');
      input.type = 'range';
      input.min = c.minimum;
      input.max = c.maximum;
      input.step = c.step || 1;
      input.value = c.value;
      shown.textContent = c.value;
      input.oninput = () => { shown.textContent = input.value; };
      input.onchange = () => setControl(c.name, Number(input.value));
    }
    input.id = 'control-' + c.name;
    const flags = c.flag_names || [];
    input.disabled = flags.includes('read_only') || flags.includes('disabled');
    label.appendChild(input);
    label.appendChild(shown);
    box.appendChild(label);
  }
}

async function loadControls() {
  try {
    showControls((await api('api/controls')).controls);
  } catch (e) { $('controls').textContent = 'controls: ' + e.message; }
}

// ---- Recording

$('record').addEventListener('click', async () => {
  const active = $('record').dataset.active === '1';
  try {
    await post('api/record', { action: active ? 'stop' : 'start' });
    message('');
  } catch (e) { message('record: ' + e.message); }
  await refreshStatus();
  loadRecordings();
});

// ---- Recordings and the player

async function loadRecordings() {
  try {
    const list = (await api('api/recordings')).recordings;
    const body = $('recordings').tBodies[0];
    body.textContent = '';
    for (const r of list) {
      const row = body.insertRow();
      row.dataset.name = r.name;
      const link = document.createElement('a');
      link.href = 'recordings/' + encodeURIComponent(r.name);
      link.download = r.name;
      link.textContent = r.name;
      row.insertCell().appendChild(link);
      row.insertCell().textContent = bytes(r.bytes) + (r.recording ? ' (recording)' : '');
      const actions = row.insertCell();
      const play = document.createElement('button');
      play.type = 'button';
      play.textContent = 'Play';
      play.className = 'play';
      play.disabled = r.recording;
      play.onclick = () => openPlayer(r.name);
      const del = document.createElement('button');
      del.type = 'button';
      del.textContent = 'Delete';
      del.className = 'delete';
      del.disabled = r.recording;
      del.onclick = async () => {
        if (!window.confirm('Delete ' + r.name + '?')) return;
        try {
          await api('recordings/' + encodeURIComponent(r.name), { method: 'DELETE' });
          if (player.name === r.name) $('player').hidden = true;
        } catch (e) { message('delete: ' + e.message); }
        loadRecordings();
      };
      actions.appendChild(play);
      actions.appendChild(del);
    }
  } catch (e) { message('recordings: ' + e.message); }
}

const player = { name: '', frames: 0, fps: 0, frame: 0, loading: false, wanted: -1 };

async function openPlayer(name) {
  try {
    const info = await api('api/recordings/' + encodeURIComponent(name));
    player.name = name;
    player.frames = info.length;
    player.fps = info.fps || 0;
    $('player-name').textContent = name + ' (' + info.width + '\u00d7' + info.height + ', ' + info.codec + ', ' +
        player.fps.toFixed(3) + ' fps)';
    $('frame-count').textContent = info.length;
    $('slider').max = Math.max(0, info.length - 1);
    $('player').hidden = false;
    showFrame(0);
  } catch (e) { message('play: ' + e.message); }
}

// Shows frame n; a step asked for while one loads is taken when it is done (the newest wins).
function showFrame(n) {
  if (!player.name || player.frames === 0) return;
  n = Math.max(0, Math.min(player.frames - 1, n));
  if (player.loading) { player.wanted = n; return; }
  player.loading = true;
  player.frame = n;
  const img = $('player-img');
  img.onload = img.onerror = () => {
    player.loading = false;
    $('frame-number').textContent = n;
    $('frame-time').textContent = (player.fps > 0 ? n / player.fps : 0).toFixed(3);
    $('slider').value = n;
    img.dataset.frame = String(n);
    if (player.wanted >= 0 && player.wanted !== n) {
      const next = player.wanted;
      player.wanted = -1;
      showFrame(next);
    } else {
      player.wanted = -1;
    }
  };
  img.src = 'recordings/' + encodeURIComponent(player.name) + '/frames/' + n + '.jpg';
}

$('rewind').addEventListener('click', () => showFrame(0));
$('back').addEventListener('click', () => showFrame(player.frame - 1));
$('next').addEventListener('click', () => showFrame(player.frame + 1));
$('slider').addEventListener('input', () => showFrame(Number($('slider').value)));

// ---- Start

async function start() {
  try {
    const d = await api('api/drivers');
    const s = await api('api/status');
    const mine = d.drivers.find((x) => x.index === s.driver);
    $('device').textContent = mine ? mine.name + (mine.device_path ? ' (' + mine.device_path + ')' : '') : '';
  } catch (e) { message(e.message); }
  refreshStatus();
  loadFormats();
  loadControls();
  loadRecordings();
  setInterval(refreshStatus, 1000);
}

start();
