// Morvo's pet page: the state table and timelines, the pet model with its
// bubble, meter and mark, roaming and the toy, the frame loop, the link to
// the host (or the fixture replay in a plain browser), the user's gestures
// and the page start. Classic script after sprites.js and text.js; its top-level names
// are shared with the page's other script by the one global scope.
'use strict';

// A timeline entry is [frame name, hold in ms, lift in sprite pixels?].
/** The dog's twelve states, in order, each with its timeline and modifiers. */
const STATES = {
  patrolling: {
    timeline: [['idle_a', 2600], ['blink', 130], ['idle_a', 1500], ['idle_b', 1900], ['blink', 120]],
    roams: true,
  },
  sniffing: { timeline: [['sniff_a', 320], ['sniff_b', 300]] },
  narrating: { timeline: [['tilt_a', 900], ['tilt_b', 950]] },
  barking: {
    timeline: [['alert_a', 150], ['alert_b', 170, 3.4]],
    collar: 'r',
    shake: true,
    shout: '!',
  },
  scribbling: { timeline: [['scribble_a', 260], ['scribble_b', 280]] },
  tugging: { timeline: [['tug_a', 220], ['tug_b', 240]] },
  asleep: { timeline: [['sleep_a', 1500], ['sleep_b', 1600]], shout: 'z', shoutDrift: true },
  recovered: { timeline: [['wag_a', 150], ['wag_b', 160]] },
  unchecked: { timeline: [['search_a', 750], ['search_b', 800]], shout: '?' },
  muted: { timeline: [['sit', 2400], ['blink', 140]], dim: true },
  sick: { timeline: [['idle_a', 1800], ['blink', 220]], dim: true },
  ghost: { timeline: [['idle_a', 1200], ['idle_b', 1200]], alpha: 0.35 },
};

/** The state at start and the one played for any name the table lacks. */
const DEFAULT_STATE = 'patrolling';

const WALK_CYCLE = [['walk_a', 110], ['walk_b', 110], ['walk_c', 110], ['walk_d', 110]];
const FETCH_CYCLE = [['sniff_b', 200], ['tug_a', 190], ['tug_b', 190], ['wag_a', 140], ['wag_b', 150]];
const PET_CYCLE = [['wag_a', 120], ['wag_b', 130]];

const BUBBLE_MS = 9000;
const PET_MS = 1800;
const FETCH_MS = 1500;
/** Walking speed, CSS px per second. */
const ROAM_SPEED = 26;
/** Mouth x within the 128 px dog canvas, facing right and facing left. */
const MOUTH_X_RIGHT = 116;
const MOUTH_X_LEFT = 12;
/** Bottom edge of a held toy, px above the floor strip's bottom. */
const MOUTH_Y_BOTTOM = 72;

/** The toy, in palette letters. */
const BALL_ART = ['..kk..', '.kwwk.', 'kwbbbk', 'kbbbdk', '.kbdk.', '..kk..'];

/** Interval of the fixture replay in a plain browser. */
const REPLAY_MS = 4200;
/** A press on the dog becomes a window drag only after this long... */
const DRAG_HOLD_MS = 120;
/** ...and this far (px) from the press point. */
const DRAG_DISTANCE = 10;

/** A uniformly random number in [min, max). */
function between(min, max) {
  return min + Math.random() * (max - min);
}

/** Text that stands in HTML mark-up and shows exactly as `text` (made text first). */
function escapeHtml(text) {
  return String(text).replace(/[&<>\u00a0]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '\u00a0': '&nbsp;' })[c]);
}

/** Paints the toy into its canvas; done once, at start. */
function drawBall() {
  const canvas = document.getElementById('ball');
  MorvoSprites.drawFrame(canvas.getContext('2d'), BALL_ART, canvas.width / BALL_ART.length);
}

// An event's title, severity, band or entity counts as missing for these.
function isMissing(value) {
  return value === undefined || value === null || value === false || value === 0 || value === '';
}

// Events come from outside; a JSON null or a bare value reads as an event
// without fields instead of throwing wherever a field is read.
function fieldOf(event, name) {
  return event !== null && typeof event === 'object' ? event[name] : undefined;
}

function clamp(value, low, high) {
  return Math.min(Math.max(value, low), high);
}

// Calls into the host bridge, a synchronous throw turned into a rejection.
function attempt(call) {
  return new Promise((resolve) => resolve(call()));
}

function ignore() {}

// Sets the fetch leg of the pet model `app`: it brings the mouth, not the
// centre, onto the toy.
function aimAtToy(app, facingRight) {
  const mouth = facingRight ? MOUTH_X_RIGHT : MOUTH_X_LEFT;
  app.target = clamp(app.ballX - mouth, 0, app.span);
  app.facing = facingRight ? 1 : -1;
}

// A toy on the floor, not in the mouth: every leg set meanwhile is a fetch leg.
function toyLying(app) {
  return app.ballX !== null && !app.ballHeld;
}

/** The pet model: state, stored event, timeline, bubble and the dog's place. */
class Morvo {
  /** `canvas`: the dog canvas; `frames`: the parsed character file. */
  constructor(canvas, frames) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.frames = frames;
    this.size = canvas.width;
    // The canvas is taller than the sprite's square, which stands on its
    // bottom: the room above lets a lifted frame show whole.
    this.height = canvas.height;
    this.scale = this.size / MorvoSprites.PIXELS;
    this.state = DEFAULT_STATE;
    this.event = { v: 1, state: DEFAULT_STATE };
    this.step = 0;
    this.stepAt = 0;
    this.enteredAt = 0;
    this.timeline = null;
    this.lastTick = null;
    this.bubble = document.getElementById('bubble');
    this.bubbleText = this.bubble.querySelector('.text');
    this.trust = document.getElementById('trust');
    this.menu = document.getElementById('menu');
    this.floor = document.getElementById('floor');
    this.shout = document.getElementById('shout');
    this.ball = document.getElementById('ball');
    this.hideAt = 0;
    this.x = 0;
    this.facing = 1;
    this.target = null;
    this.restUntil = 0;
    this.pointer = null;
    this.petUntil = 0;
    this.ballX = null;
    this.ballHeld = false;
    this.fetchUntil = 0;
    this.span = 0;
    for (let i = 0; i < 10; i++) this.trust.appendChild(document.createElement('i'));
    this.layout();
    this.x = between(0, Math.max(1, this.span));
  }

  /** Re-reads the range of `x` from the floor strip's width. */
  layout() {
    this.span = Math.max(0, this.floor.clientWidth - this.size);
  }

  /**
   * Applies one event. Throws (from the bubble step) on a severity or band
   * that is not text; the steps before stay done.
   */
  apply(event) {
    this.event = event;
    const name = fieldOf(event, 'state');
    const next = typeof name === 'string' && Object.prototype.hasOwnProperty.call(STATES, name) ? name : DEFAULT_STATE;
    if (next !== this.state) {
      this.state = next;
      this.step = 0;
      this.stepAt = 0;
      this.target = null;
      this.restUntil = 0;
      this.dropToy();
      this.enteredAt = performance.now();
    }
    this.showBubble();
    this.showShout(STATES[this.state]);
  }

  /** Restarts the mark of a `STATES` row (hidden when it has none). */
  showShout(spec) {
    this.shout.className = '';
    if (!spec.shout) return;
    this.shout.textContent = spec.shout;
    // The layout read applies the emptied class, so the class set next
    // starts its animation again even when it is the one just removed.
    void this.shout.offsetWidth;
    this.shout.className = spec.shoutDrift ? 'shown drift' : 'shown';
  }

  /** Fills the bubble from the stored event and shows it for `BUBBLE_MS`; nothing without a title. */
  showBubble() {
    const rawTitle = fieldOf(this.event, 'title');
    if (isMissing(rawTitle)) return;
    const rawSeverity = fieldOf(this.event, 'severity');
    if (!isMissing(rawSeverity) && typeof rawSeverity !== 'string') {
      throw new TypeError('severity is not text');
    }
    // Cut before it is lower-cased, and after, before it is set as classes and laid out.
    const severity = isMissing(rawSeverity) ? '' : MorvoText.lowerHead(rawSeverity);
    // A title that cannot be made text fails here, before anything changed.
    const title = escapeHtml(MorvoText.head(String(rawTitle)));
    this.bubbleText.textContent = '';
    if (severity !== '') {
      const chip = document.createElement('span');
      chip.setAttribute('class', 'chip ' + severity);
      chip.textContent = severity;
      this.bubbleText.appendChild(chip);
    }
    this.bubbleText.insertAdjacentHTML('beforeend', title);
    const trust = fieldOf(this.event, 'trust');
    const score = typeof trust === 'number' ? trust : null;
    const rawBand = fieldOf(this.event, 'band');
    if (!isMissing(rawBand) && typeof rawBand !== 'string') {
      throw new TypeError('band is not text');
    }
    const band = isMissing(rawBand) ? '' : MorvoText.lowerHead(rawBand);
    if (score === null) {
      this.trust.className = '';
    } else {
      this.trust.className = band === 'at-risk' ? 'shown risk' : band === 'watch' ? 'shown watch' : 'shown';
      const lit = Math.round(score / 10);
      const segments = this.trust.children;
      for (let i = 0; i < segments.length; i++) segments[i].className = i < lit ? 'on' : '';
    }
    this.bubble.classList.add('shown');
    this.hideAt = performance.now() + BUBBLE_MS;
  }

  /** A click on the dog: hides a shown bubble, else shows it again. */
  toggleBubble() {
    if (this.bubble.classList.contains('shown')) {
      this.bubble.classList.remove('shown');
      this.hideAt = 0;
    } else {
      this.showBubble();
    }
  }

  /** Starts (or restarts) the petting reaction and ends the leg under way. */
  pet() {
    this.petUntil = performance.now() + PET_MS;
    this.target = null;
  }

  petting(now) {
    return now < this.petUntil;
  }

  /** Throws the toy at floor x `x` and aims the fetch leg; refused unless roaming and not petted. */
  throwToy(x) {
    if (!STATES[this.state].roams || this.petting(performance.now())) return;
    const facingRight = x > this.x + this.size / 2;
    this.ballX = clamp(x, MOUTH_X_LEFT, this.span + MOUTH_X_RIGHT);
    this.ball.className = '';
    // Without the layout read a toy already "shown" would not toss again.
    void this.ball.offsetWidth;
    this.ball.style.left = Math.round(this.ballX) + 'px';
    this.ball.style.bottom = '';
    this.ball.className = 'shown';
    aimAtToy(this, facingRight);
    this.restUntil = 0;
    this.fetchUntil = 0;
    this.ballHeld = false;
  }

  /** Removes the toy; its inline place stays for the next throw to rewrite. */
  dropToy() {
    this.ballX = null;
    this.fetchUntil = 0;
    this.ballHeld = false;
    this.ball.className = '';
  }

  /** Keeps the held toy at the mouth. */
  carryToy() {
    const mouth = this.facing === 1 ? MOUTH_X_RIGHT : MOUTH_X_LEFT;
    this.ball.style.left = Math.round(this.x + mouth) + 'px';
    this.ball.style.bottom = MOUTH_Y_BOTTOM + 'px';
  }

  /** One frame of the patrol; true only when a leg is under way and the dog stepped. */
  roam(now, delta) {
    if (this.target === null) {
      if (now < this.restUntil) return false;
      // A petting reaction ended the fetch leg early: go back for the toy.
      if (toyLying(this)) {
        aimAtToy(this, this.ballX > this.x + this.size / 2);
        return false;
      }
      if (this.span < 8) return false;
      const span = this.span;
      let next = between(0, span);
      if (Math.abs(next - this.x) < 0.25 * span) {
        next = this.x < span / 2 ? between(0.55 * span, span) : between(0, 0.45 * span);
      }
      this.target = next;
      this.facing = next > this.x ? 1 : -1;
      return false;
    }
    const remaining = this.target - this.x;
    const stride = ROAM_SPEED * delta;
    if (Math.abs(remaining) <= stride) {
      this.x = this.target;
      this.target = null;
      if (toyLying(this)) {
        this.ballHeld = true;
        this.ball.className = 'held';
        this.fetchUntil = now + FETCH_MS;
        this.restUntil = this.fetchUntil;
      } else {
        this.restUntil = now + between(1400, 5200);
      }
      return false;
    }
    this.x += Math.sign(remaining) * stride;
    return true;
  }

  /** Turns toward the pointer while standing, outside a dead band round the centre. */
  watchPointer() {
    if (this.pointer === null || this.target !== null) return;
    const centre = this.x + this.size / 2;
    if (Math.abs(this.pointer - centre) > 0.22 * this.size) {
      this.facing = this.pointer > centre ? 1 : -1;
    }
  }

  /** One display frame at page-clock time `now`: advance the model, place and draw the dog. */
  tick(now) {
    const delta = this.lastTick ? Math.min((now - this.lastTick) / 1000, 0.05) : 0;
    this.lastTick = now;

    const spec = STATES[this.state];
    const petting = this.petting(now);
    const moving = Boolean(spec.roams) && !petting && this.roam(now, delta);
    if (!moving) this.watchPointer();

    const fetching = now < this.fetchUntil;
    if (this.ballHeld) {
      if (fetching) this.carryToy();
      else this.dropToy();
    }

    const timeline = moving ? WALK_CYCLE : fetching ? FETCH_CYCLE : petting ? PET_CYCLE : spec.timeline;
    if (timeline !== this.timeline) {
      this.timeline = timeline;
      this.step = 0;
      this.stepAt = now;
    }
    if (now - this.stepAt >= timeline[this.step][1]) {
      // Restart from this frame: the overshoot is dropped, one step at most.
      this.stepAt = now;
      this.step = (this.step + 1) % timeline.length;
    }

    if (this.hideAt !== 0 && now > this.hideAt) {
      this.bubble.classList.remove('shown');
      this.hideAt = 0;
    }

    const centre = Math.round(this.x + this.size / 2);
    this.canvas.style.transform = 'translateX(' + Math.round(this.x) + 'px)';
    this.bubble.style.setProperty('--tail', centre + 'px');
    this.shout.style.left = Math.round(centre - this.facing * this.size * 0.31) + 'px';

    const entry = timeline[this.step];
    const lift = entry[2] || 0;
    this.ctx.clearRect(0, 0, this.size, this.height);
    this.drawShadow(spec, now, moving, lift);

    // enteredAt is read from performance.now(), which can run ahead of the
    // frame's timestamp: a frame stamped before it shows no squash yet.
    const since = Math.max(0, now - this.enteredAt);
    const squash = since < 180 ? Math.sin((since / 180) * Math.PI) * 0.09 : 0;
    const shake = spec.shake ? Math.round(Math.sin(now / 45) * 1.2) : 0;
    let bob = 0 - lift;
    if (moving) bob += Math.abs(Math.sin(now / 110)) * -0.35;
    else if (petting || fetching) bob += Math.abs(Math.sin(now / 90)) * -0.5;

    const ctx = this.ctx;
    const half = this.size / 2;
    ctx.save();
    ctx.translate(half + shake, this.height);
    ctx.scale(1 + squash, 1 - squash);
    ctx.translate(-half, -this.size);
    MorvoSprites.drawFrame(ctx, this.frames[entry[0]], this.scale, {
      alpha: spec.alpha,
      dim: spec.dim,
      collar: spec.collar,
      flip: this.facing === -1,
      bob,
    });
    ctx.restore();
  }

  /** The shadow ellipse under the dog: fainter and smaller under a lift, never mirrored or squashed. */
  drawShadow(spec, now, moving, lift) {
    const pulse = moving ? 1 + Math.sin(now / 110) * 0.06 : 1 + Math.sin(now / 900) * 0.03;
    const ctx = this.ctx;
    ctx.save();
    const grounded = 1 - Math.min(lift / 6, 0.6);
    ctx.globalAlpha = (spec.alpha === undefined ? 1 : spec.alpha) * 0.22 * grounded;
    ctx.fillStyle = '#000';
    ctx.beginPath();
    ctx.ellipse(this.size / 2, this.height - this.scale * 1.6, this.size * 0.3 * pulse * grounded, this.scale * 0.9, 0, 0, 2 * Math.PI);
    ctx.fill();
    ctx.restore();
  }

  /** Hands the current event's blast-radius path to the overlay (two hops or more). */
  walk() {
    const path = fieldOf(this.event, 'path');
    if (!Array.isArray(path) || path.length < 2) return;
    const bridge = window.hostBridge;
    if (bridge) {
      // The event is read when the host has shown the overlay, not before.
      attempt(() => bridge.invoke('set_walk_overlay', { visible: true }))
        .then(() => bridge.emit('morvo://walk', this.event))
        .catch(ignore);
    } else {
      window.location.assign('walk.html#' + encodeURIComponent(JSON.stringify(this.event)));
    }
  }
}

/** Sends one compact command line to the producer (or logs it without the host). */
function sendCommand(cmd, args = {}) {
  const line = JSON.stringify({ cmd, args });
  const bridge = window.hostBridge;
  if (bridge) {
    attempt(() => bridge.invoke('send_command', { line })).catch(ignore);
  } else {
    console.info('morvo: no producer attached, dropped', line);
  }
}

/**
 * Brings the events in, each passed to `onEvent`. Resolves once the source
 * runs: the host subscription registered, or the first fixture event applied
 * and the replay timer started; rejects when that fails.
 */
function connect(onEvent) {
  const bridge = window.hostBridge;
  if (bridge) {
    return attempt(() => bridge.listen('morvo://event', (message) => {
      try {
        onEvent(JSON.parse(message.payload));
      } catch (error) {
        console.warn('morvo: unparseable event', error);
      }
    })).then(ignore);
  }
  return fetch('fixture.jsonl')
    .then((response) => response.text())
    .then((text) => {
      const lines = text.split('\n').map((line) => line.trim()).filter((line) => line !== '' && !line.startsWith('//'));
      if (lines.length === 0) throw new Error('morvo: the fixture holds no event');
      let position = 0;
      // A failing line keeps the position, so every later step fails on it too.
      const replay = () => {
        onEvent(JSON.parse(lines[position % lines.length]));
        position += 1;
      };
      replay();
      setInterval(replay, REPLAY_MS);
    });
}

// The command argument for the current event's entity.
function entityOf(event) {
  const entity = fieldOf(event, 'entity');
  return isMissing(entity) ? null : entity;
}

// Whether a pointer event on the dog canvas lies on the sprite's square: the
// room above it, for the hop, is no more the dog's than the air was before.
function onSprite(app, event) {
  const box = app.canvas.getBoundingClientRect();
  return event.clientY - box.top >= (box.height * (app.height - app.size)) / app.height;
}

/** Wires every input of the page to the pet model `app`, once. */
function bindInteractions(app) {
  const dog = app.canvas;
  const menu = app.menu;
  const floorX = (clientX) => clientX - app.floor.getBoundingClientRect().left;
  // What the latest first click found. Menu shown: a double-click that began
  // by dismissing it throws no toy. Inside the menu: its entry sent its
  // command and closed the menu, and the rest of the double-click lands on
  // the dog beneath, which must neither pet nor walk.
  let menuAtFirstClick = false;
  let firstClickInMenu = false;

  dog.addEventListener('click', (event) => {
    if (!onSprite(app, event)) return;
    if (event.detail >= 2 && firstClickInMenu) return;
    app.pet();
    app.toggleBubble();
  });
  dog.addEventListener('dblclick', (event) => {
    if (!onSprite(app, event) || firstClickInMenu) return;
    app.walk();
  });
  app.floor.addEventListener('dblclick', (event) => {
    if (event.target === dog || menuAtFirstClick) return;
    app.throwToy(floorX(event.clientX));
  });
  document.addEventListener('mousemove', (event) => {
    app.pointer = floorX(event.clientX);
  });
  // WebKitGTK fires the pointer's leaving on the <html> element alone, never
  // on the document; Chromium fires it on both.
  document.documentElement.addEventListener('mouseleave', () => {
    app.pointer = null;
  });
  window.addEventListener('resize', () => {
    app.layout();
    app.x = Math.min(app.x, app.span);
  });
  document.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    menu.classList.add('shown');
  });
  menu.addEventListener('click', (event) => {
    const button = event.target.closest('button');
    if (!button || !menu.contains(button)) return;
    menu.classList.remove('shown');
    sendCommand(button.dataset.cmd, { entity: entityOf(app.event) });
  });
  document.addEventListener('click', (event) => {
    const inMenu = menu.contains(event.target);
    // A click inside the menu found it shown even when the button's own
    // listener has closed it already: its double-click ends on what lies
    // beneath, the floor or the dog.
    if (event.detail <= 1) {
      firstClickInMenu = inMenu;
      menuAtFirstClick = inMenu || menu.classList.contains('shown');
    }
    if (inMenu) return;
    menu.classList.remove('shown');
  });
  dog.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !window.hostBridge || !onSprite(app, event)) return;
    armDragGate(event);
  });
  const bridge = window.hostBridge;
  if (bridge) {
    try {
      const subscribed = bridge.onFileDrop((message) => {
        const payload = (message && message.payload) || {};
        if (payload.type === 'drop' && Array.isArray(payload.paths) && payload.paths.length > 0) {
          sendCommand('drop', { path: payload.paths[0] });
        }
      });
      // Only a throw at once is reported; a later failure is not watched.
      Promise.resolve(subscribed).catch(ignore);
    } catch (error) {
      console.warn('morvo: drag and drop unavailable', error);
    }
  }
}

// A press on the dog drags the window only once it is both held and moved:
// a native move can swallow the release, which would eat every click.
function armDragGate(press) {
  const startX = press.clientX;
  const startY = press.clientY;
  const startAt = performance.now();
  const disarm = () => {
    window.removeEventListener('mousemove', move);
    window.removeEventListener('mouseup', disarm);
  };
  const move = (event) => {
    if (performance.now() - startAt < DRAG_HOLD_MS) return;
    if (Math.hypot(event.clientX - startX, event.clientY - startY) < DRAG_DISTANCE) return;
    disarm();
    const bridge = window.hostBridge;
    if (bridge) attempt(() => bridge.beginWindowDrag()).catch(ignore);
  };
  window.addEventListener('mousemove', move);
  window.addEventListener('mouseup', disarm);
}

/** Starts the page: frames, model, toy, listeners, transport, then the frame loop. */
async function main() {
  const frames = await MorvoSprites.load();
  const app = new Morvo(document.getElementById('dog'), frames);
  drawBall();
  bindInteractions(app);
  await connect((event) => app.apply(event));
  // One failing frame must not freeze the dog: the loop goes on, and only
  // the first failure is logged, so a fault in every frame does not flood.
  let frameFailed = false;
  const frame = (now) => {
    try {
      app.tick(now);
    } catch (error) {
      // It may have thrown between a save and its restore, leaving its
      // transform and saved states on the context: giving the canvas its
      // size again resets the context whole, so the next frame starts clean.
      app.canvas.width = app.size;
      if (!frameFailed) {
        frameFailed = true;
        console.error('morvo: frame failed', error);
      }
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

main();
