"""The page watched from a moment until a while after a condition holds: the longest gap
between two frames it drew (a chain of animation frames) and the longest stretch in which its
thread ran no timer (a chain of zero-delay timers)."""


def watch_script(ready, after_ms, name, each_frame=""):
    """A script that starts the watch as `window[name]`: {ready (ms from the start, or null),
    at (the epoch ms at which `ready`, a JavaScript expression, first held), gap, longest, done
    (set `after_ms` after it held)}. Arguments given to the script are `arguments` in `ready`.
    `each_frame`, a JavaScript statement, runs at each frame until `ready` holds."""
    return f"""
const m = window.{name} = {{start: performance.now(), ready: null, at: null, gap: 0, longest: 0, done: false}};
const holds = () => ({ready});
let lastFrame = performance.now(), lastTick = performance.now();
const frame = (now) => {{
  m.gap = Math.max(m.gap, now - lastFrame);
  lastFrame = now;
  if (m.ready === null && holds()) {{
    m.ready = performance.now() - m.start;
    m.at = performance.timeOrigin + performance.now();
  }}
  if (m.ready !== null && performance.now() - m.start >= m.ready + {after_ms}) {{ m.done = true; return; }}
  if (m.ready === null) {{ {each_frame} }}
  requestAnimationFrame(frame);
}};
const tick = () => {{
  const now = performance.now();
  m.longest = Math.max(m.longest, now - lastTick);
  lastTick = now;
  if (!m.done) setTimeout(tick, 0);
}};
requestAnimationFrame(frame);
setTimeout(tick, 0);
"""
