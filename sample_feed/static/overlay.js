// Sample overlay feed: six panels placed in a 1920 x 1080 reference frame, a layout API for
// the host, a demo mode with sample content and a live mode fed over the overlay socket.
(() => {
  'use strict';

  const REF_W = 1920;
  const REF_H = 1080;
  const GRID = 10;
  const SCALE_MIN = 0.5;
  const SCALE_MAX = 1.5;
  const NAMES = ['fuel', 'coach', 'inputs', 'timing', 'session', 'standings'];
  const DEFAULTS = {
    session: { x: 40, y: 40, scale: 1 },
    standings: { x: 40, y: 250, scale: 1 },
    coach: { x: 840, y: 40, scale: 1 },
    timing: { x: 840, y: 900, scale: 1 },
    inputs: { x: 1640, y: 640, scale: 1 },
    fuel: { x: 1640, y: 850, scale: 1 },
  };
  const RANGES = { x: [0, REF_W], y: [0, REF_H], scale: [SCALE_MIN, SCALE_MAX] };

  const params = new URLSearchParams(location.search);
  const demo = params.get('demo') === '1';
  const imperial = params.get('units') === 'imperial';
  const panels = new Map();
  for (const el of document.querySelectorAll('.panel[data-panel]')) panels.set(el.dataset.panel, el);

  let positions = copyDefaults();
  let editing = false;

  function copyDefaults() {
    const out = {};
    for (const name of NAMES) out[name] = { ...DEFAULTS[name] };
    return out;
  }

  function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function hasExactly(object, keys) {
    const own = Object.keys(object);
    return own.length === keys.length && keys.every((k) => Object.prototype.hasOwnProperty.call(object, k));
  }

  // Same shape rules as the host applies: anything else is refused as a whole.
  function validLayout(doc) {
    if (!isPlainObject(doc) || !hasExactly(doc, ['version', 'widgets'])) return false;
    if (doc.version !== 1 || !isPlainObject(doc.widgets)) return false;
    for (const [name, place] of Object.entries(doc.widgets)) {
      if (!NAMES.includes(name) || !isPlainObject(place) || !hasExactly(place, ['x', 'y', 'scale'])) return false;
      for (const key of ['x', 'y', 'scale']) {
        const v = place[key];
        if (typeof v !== 'number' || !Number.isFinite(v) || v < RANGES[key][0] || v > RANGES[key][1]) return false;
      }
    }
    return true;
  }

  function frame() {
    const sx = window.innerWidth / REF_W;
    const sy = window.innerHeight / REF_H;
    return { sx, sy, s: Math.min(sx, sy) };
  }

  function place(name) {
    const el = panels.get(name);
    if (!el) return;
    const { sx, sy, s } = frame();
    const p = positions[name];
    el.style.transform = `translate(${p.x * sx}px, ${p.y * sy}px) scale(${s * p.scale})`;
  }

  function placeAll() {
    for (const name of NAMES) place(name);
  }

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  // Editing: drag by the label, scale by the corner handle, both snapped.
  function startGesture(event, name, kind) {
    if (!editing || event.button !== 0) return;
    const el = panels.get(name);
    const start = { ...positions[name] };
    const origin = { x: event.clientX, y: event.clientY };
    const { sx, sy, s } = frame();
    const width = el.offsetWidth;
    const height = el.offsetHeight;
    event.preventDefault();
    try {
      event.target.setPointerCapture(event.pointerId);
    } catch (e) {
      // a pointer the browser does not track: follow it without capture
    }
    el.classList.add('dragging');

    const move = (e) => {
      const dx = e.clientX - origin.x;
      const dy = e.clientY - origin.y;
      const p = positions[name];
      if (kind === 'move') {
        const visibleW = (width * s * p.scale) / sx;
        const visibleH = (height * s * p.scale) / sy;
        p.x = clamp(Math.round((start.x + dx / sx) / GRID) * GRID, 0, Math.max(0, REF_W - visibleW));
        p.y = clamp(Math.round((start.y + dy / sy) / GRID) * GRID, 0, Math.max(0, REF_H - visibleH));
        p.x = Math.round(p.x);
        p.y = Math.round(p.y);
      } else {
        const startWidth = width * s * start.scale;
        const wanted = (start.scale * (startWidth + dx)) / startWidth;
        p.scale = clamp(Math.round(wanted * 20) / 20, SCALE_MIN, SCALE_MAX);
      }
      place(name);
    };
    const end = (e) => {
      event.target.removeEventListener('pointermove', move);
      event.target.removeEventListener('pointerup', end);
      event.target.removeEventListener('pointercancel', end);
      if (event.target.hasPointerCapture && event.target.hasPointerCapture(e.pointerId)) {
        event.target.releasePointerCapture(e.pointerId);
      }
      el.classList.remove('dragging');
    };
    event.target.addEventListener('pointermove', move);
    event.target.addEventListener('pointerup', end);
    event.target.addEventListener('pointercancel', end);
  }

  for (const [name, el] of panels) {
    const label = el.querySelector('.panel-label');
    const handle = el.querySelector('.panel-resize');
    if (label) label.addEventListener('pointerdown', (e) => startGesture(e, name, 'move'));
    if (handle) handle.addEventListener('pointerdown', (e) => startGesture(e, name, 'scale'));
  }

  window.PelmoraOverlayLayout = Object.freeze({
    setLayout(doc) {
      if (!validLayout(doc)) return false;
      positions = copyDefaults();
      for (const [name, p] of Object.entries(doc.widgets)) positions[name] = { x: p.x, y: p.y, scale: p.scale };
      placeAll();
      return true;
    },
    setEditing(flag) {
      editing = Boolean(flag);
      document.body.classList.toggle('editing', editing);
    },
    reset() {
      positions = copyDefaults();
      placeAll();
    },
    getLayout() {
      const widgets = {};
      for (const name of NAMES) {
        const p = positions[name];
        widgets[name] = { x: p.x, y: p.y, scale: p.scale };
      }
      return { version: 1, widgets };
    },
  });

  // Query options of the feed link.
  const chosen = (params.get('widgets') || '').split(',').map((s) => s.trim()).filter((s) => NAMES.includes(s));
  if (chosen.length) for (const [name, el] of panels) el.hidden = !chosen.includes(name);
  const opacity = Number.parseInt(params.get('opacity') || '', 10);
  if (Number.isFinite(opacity)) {
    document.body.style.setProperty('--panel-alpha', String(clamp(opacity, 10, 100) / 100));
  }

  // Content.
  const fmt = {
    fuel: (l) => (imperial ? (l * 0.264172).toFixed(2) : l.toFixed(1)),
    fuelUnit: () => (imperial ? 'gal' : 'L'),
    speed: (kph) => (imperial ? `${Math.round(kph * 0.621371)} mph` : `${Math.round(kph)} km/h`),
    temp: (c) => (imperial ? `${Math.round(c * 1.8 + 32)} °F` : `${c.toFixed(1)} °C`),
    lap: (s) => {
      if (!(s > 0)) return '—';
      const m = Math.floor(s / 60);
      return `${m}:${(s - m * 60).toFixed(3).padStart(6, '0')}`;
    },
    clock: (s) => {
      const t = Math.max(0, Math.round(s));
      return `${Math.floor(t / 60)}:${String(t % 60).padStart(2, '0')}`;
    },
  };

  function setField(path, text) {
    for (const el of document.querySelectorAll(`[data-field="${path}"]`)) el.textContent = text;
  }

  function setBar(path, fraction, low) {
    for (const el of document.querySelectorAll(`[data-bar="${path}"]`)) {
      const pct = `${clamp(fraction, 0, 1) * 100}%`;
      if (el.parentElement.classList.contains('pedal')) el.style.height = pct;
      else el.style.width = pct;
      el.classList.toggle('low', Boolean(low));
    }
  }

  function num(v) {
    return typeof v === 'number' && Number.isFinite(v) ? v : NaN;
  }

  function text(v) {
    return typeof v === 'string' ? v : '';
  }

  // Every value comes from outside the page: numbers are checked, text goes in as text only.
  function render(d) {
    if (!isPlainObject(d)) return;
    if (isPlainObject(d.fuel)) {
      const level = num(d.fuel.level_l);
      const perLap = num(d.fuel.per_lap_l);
      const capacity = num(d.fuel.capacity_l);
      if (level >= 0) setField('fuel.level', fmt.fuel(level));
      setField('fuel.unit', fmt.fuelUnit());
      if (perLap > 0) setField('fuel.per_lap', fmt.fuel(perLap));
      if (level >= 0 && perLap > 0) setField('fuel.laps_left', (level / perLap).toFixed(1));
      if (level >= 0 && capacity > 0) setBar('fuel.fill', level / capacity, perLap > 0 && level / perLap < 3);
    }
    if (isPlainObject(d.inputs)) {
      setBar('inputs.throttle', num(d.inputs.throttle) || 0);
      setBar('inputs.brake', num(d.inputs.brake) || 0);
      setBar('inputs.clutch', num(d.inputs.clutch) || 0);
      const gear = num(d.inputs.gear);
      setField('inputs.gear', gear === 0 ? 'N' : gear < 0 ? 'R' : Number.isFinite(gear) ? String(gear) : '—');
      const speed = num(d.inputs.speed_kph);
      if (speed >= 0) setField('inputs.speed', fmt.speed(speed));
    }
    if (isPlainObject(d.timing)) {
      const delta = num(d.timing.delta_s);
      if (Number.isFinite(delta)) {
        setField('timing.delta', `${delta > 0 ? '+' : delta < 0 ? '−' : '±'}${Math.abs(delta).toFixed(3)}`);
        for (const el of document.querySelectorAll('[data-field="timing.delta"]')) {
          el.classList.toggle('gain', delta < 0);
          el.classList.toggle('loss', delta > 0);
        }
      }
      setField('timing.last', fmt.lap(num(d.timing.last_s)));
      setField('timing.best', fmt.lap(num(d.timing.best_s)));
    }
    if (isPlainObject(d.session)) {
      if (text(d.session.name)) setField('session.name', text(d.session.name));
      const remaining = num(d.session.remaining_s);
      if (remaining >= 0) setField('session.remaining', fmt.clock(remaining));
      const lap = num(d.session.lap);
      const laps = num(d.session.laps);
      if (lap >= 0) setField('session.lap', laps > 0 ? `${lap} / ${laps}` : String(lap));
      const temp = num(d.session.track_temp_c);
      if (Number.isFinite(temp)) setField('session.track_temp', fmt.temp(temp));
    }
    if (isPlainObject(d.coach)) {
      if (text(d.coach.line)) setField('coach.line', text(d.coach.line));
      if (text(d.coach.next)) setField('coach.next', text(d.coach.next));
    }
    if (Array.isArray(d.standings)) {
      for (const list of document.querySelectorAll('[data-list="standings.rows"]')) {
        list.replaceChildren(...d.standings.slice(0, 8).filter(isPlainObject).map((row) => {
          const li = document.createElement('li');
          if (row.me === true) li.className = 'me';
          const pos = document.createElement('span');
          pos.className = 'pos';
          pos.textContent = Number.isFinite(num(row.pos)) ? String(row.pos) : '';
          const name = document.createElement('span');
          name.className = 'name';
          name.textContent = text(row.name);
          const gap = document.createElement('span');
          const g = num(row.gap_s);
          gap.textContent = Number.isFinite(g) ? (g === 0 ? 'leader' : `+${g.toFixed(1)}`) : '';
          li.append(pos, name, gap);
          return li;
        }));
      }
    }
  }

  const connection = () => document.getElementById('connection');

  function setState(state, label) {
    const el = connection();
    if (!el) return;
    el.dataset.state = state;
    el.textContent = label || state;
  }

  // Sample content for the layout preview: a car lapping a 1:32 circuit.
  function sample(t) {
    const lapTime = 92.4;
    const phase = (t % lapTime) / lapTime;
    const corner = Math.sin(phase * Math.PI * 12);
    const lap = 7 + Math.floor(t / lapTime);
    const level = Math.max(0, 38.6 - (t / lapTime) * 2.31);
    return {
      fuel: { level_l: level, per_lap_l: 2.31, capacity_l: 60 },
      inputs: {
        throttle: corner > -0.2 ? Math.min(1, 0.4 + corner) : 0,
        brake: corner < -0.5 ? Math.min(1, -corner) : 0,
        clutch: 0,
        gear: Math.max(2, Math.min(6, Math.round(4 + corner * 2))),
        speed_kph: 180 + corner * 70,
      },
      timing: { delta_s: Math.sin(t / 9) * 0.42, last_s: 92.871, best_s: 92.402 },
      session: { name: 'Race', remaining_s: 1800 - t, lap, laps: 24, track_temp_c: 31.5 },
      coach: {
        line: ['Brake at the 100 board', 'Carry more speed through T4', 'Short-shift out of the hairpin'][
          Math.floor(t / 6) % 3],
        next: 'T1 · heavy braking',
      },
      standings: [
        { pos: 1, name: 'A. Moreau', gap_s: 0 },
        { pos: 2, name: 'J. Lindqvist', gap_s: 1.8 },
        { pos: 3, name: 'You', gap_s: 2.4, me: true },
        { pos: 4, name: 'K. Tanaka', gap_s: 4.1 },
        { pos: 5, name: 'R. Alves', gap_s: 7.9 },
      ],
    };
  }

  function startDemo() {
    setState('live', 'sample');
    const t0 = performance.now();
    const tick = () => render(sample((performance.now() - t0) / 1000 + 30));
    tick();
    setInterval(tick, 250);
  }

  function startLive() {
    const key = new URLSearchParams(location.hash.slice(1)).get('key');
    if (!key) {
      setState('unauthorized', 'no key');
      return;
    }
    const address = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws/overlay`;
    let delay = 1000;
    const connect = () => {
      setState('connecting');
      let socket;
      try {
        socket = new WebSocket(address);
      } catch (e) {
        setState('disconnected');
        return;
      }
      // The key travels inside the socket, never in its address.
      socket.onopen = () => {
        delay = 1000;
        socket.send(JSON.stringify({ type: 'hello', key }));
      };
      socket.onmessage = (event) => {
        let msg;
        try {
          msg = JSON.parse(event.data);
        } catch (e) {
          return;
        }
        if (!isPlainObject(msg)) return;
        if (typeof msg.state === 'string') setState(msg.state);
        if (isPlainObject(msg.data)) render(msg.data);
      };
      socket.onclose = (event) => {
        if (event.code === 4401) {
          setState('unauthorized', 'key refused');
          return;
        }
        setState('disconnected');
        setTimeout(connect, delay);
        delay = Math.min(delay * 2, 15000);
      };
    };
    connect();
  }

  window.addEventListener('resize', placeAll);
  placeAll();
  if (demo) startDemo();
  else startLive();
})();
