// The live preview: draws a take into #glcanvas as the export will compose it, with one
// full-screen triangle and one fragment shader. Layout, zoom, cursor, ripple and camera values are
// computed here once per frame, with the export's own rules, and handed to the shader.
(function () {
  'use strict';

  // ---- per-frame maths (pure; also loaded by node for the parity tests) ----

  // Halves away from zero, as the export rounds (Math.round sends -2.5 to -2).
  function roundHalfAway(v) {
    return v < 0 ? -Math.round(-v) : Math.round(v);
  }

  function clamp(v, lo, hi) {
    return Math.min(Math.max(v, lo), hi);
  }

  // The layout names a camera mode only when the take has a camera, as in the export.
  function camMode(info) {
    if (!info.camera) return 'none';
    const m = info.cam_layout;
    return m === 'overlay' || m === 'split' || m === 'full' ? m : 'none';
  }

  // The screen rectangle in canvas pixels.
  function layout(info) {
    const cw = info.canvas_w;
    const ch = info.canvas_h;
    const mode = camMode(info);
    const split = mode === 'split';
    const pad = roundHalfAway(cw * info.padding);
    const aw = split ? cw / 2 - 1.5 * pad : cw - 2 * pad;
    const ah = ch - 2 * pad;
    const k0 = Math.min(aw / info.src_width, ah / info.src_height);
    const rw = roundHalfAway(info.src_width * k0);
    const rh = roundHalfAway(info.src_height * k0);
    const x0 = split ? pad : roundHalfAway((cw - rw) / 2);
    const y0 = roundHalfAway((ch - rh) / 2);
    return { cw, ch, pad, split, screenOn: mode !== 'full', rw, rh, x0, y0, k: rw / info.src_width };
  }

  // The camera box, its corner radius, shadow and centre crop (fractions of the camera frame);
  // null without a camera layer.
  function camRect(info, lay) {
    const mode = camMode(info);
    if (mode === 'none') return null;
    const cw = lay.cw;
    const ch = lay.ch;
    const pad = lay.pad;
    const ar = info.camera.width / info.camera.height;
    let r;
    if (mode === 'overlay') {
      let w = 0.24 * cw;
      let h = w / ar;
      if (h > 0.32 * ch) {
        h = 0.32 * ch;
        w = h * ar;
      }
      const m = 0.8 * pad;
      r = {
        x: roundHalfAway(cw - m - w),
        y: roundHalfAway(ch - m - h),
        w: Math.max(8, roundHalfAway(w)),
        h: Math.max(8, roundHalfAway(h)),
        radius: Math.max(6, roundHalfAway(0.07 * Math.min(w, h))),
        shadow: 1,
      };
    } else if (mode === 'split') {
      const w = Math.max(8, roundHalfAway(cw / 2 - 1.5 * pad));
      const h = Math.max(8, ch - 2 * pad);
      r = {
        x: roundHalfAway(cw / 2 + pad / 2),
        y: pad,
        w,
        h,
        radius: Math.max(6, roundHalfAway(0.07 * Math.min(w, h))),
        shadow: 1,
      };
    } else {
      r = { x: 0, y: 0, w: cw, h: ch, radius: 0, shadow: 0 };
    }
    const car = info.camera.width / info.camera.height;
    const dar = r.w / r.h;
    let fw = 1;
    let fh = 1;
    if (car > dar) fw = (info.camera.height * dar) / info.camera.width;
    else fh = info.camera.width / dar / info.camera.height;
    r.crop = [(1 - fw) / 2, (1 - fh) / 2, fw, fh];
    return r;
  }

  // The same expressions, in the same order, as the core's zoom track, so both agree to the bit.
  function easeInOutCubic(p) {
    if (p < 0.5) return 4 * p * p * p;
    const q = 2 - 2 * p;
    return 1 - (q * q * q) / 2;
  }

  function blendKeyframes(a, b, t) {
    const span = Math.max(b[0] - a[0], 1e-6);
    const p = clamp((t - a[0]) / span, 0, 1);
    const e = easeInOutCubic(p);
    return { cx: a[1] + (b[1] - a[1]) * e, cy: a[2] + (b[2] - a[2]) * e, scale: a[3] + (b[3] - a[3]) * e };
  }

  // The zoom state at source time t from keyframes [t, cx, cy, scale].
  function evalCamera(info, t) {
    const kf = info.keyframes || [];
    if (kf.length === 0) return { cx: info.src_width * 0.5, cy: info.src_height * 0.5, scale: 1 };
    const at = (k) => ({ cx: k[1], cy: k[2], scale: k[3] });
    if (t <= kf[0][0]) return at(kf[0]);
    // First keyframe not before t, by bisection; the walk below covers anything else.
    let lo = 1;
    let hi = kf.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (kf[mid][0] < t) lo = mid + 1;
      else hi = mid;
    }
    if (lo < kf.length && kf[lo - 1][0] <= t && t <= kf[lo][0]) return blendKeyframes(kf[lo - 1], kf[lo], t);
    for (let i = 0; i + 1 < kf.length; i++) {
      if (kf[i][0] <= t && t <= kf[i + 1][0]) return blendKeyframes(kf[i], kf[i + 1], t);
    }
    return at(kf[kf.length - 1]);
  }

  // Cursor position [x, y] in source pixels at t, or null without samples.
  function cursorAt(cursor, t) {
    const n = cursor ? cursor.length : 0;
    if (n === 0) return null;
    if (t <= cursor[0][0]) return [cursor[0][1], cursor[0][2]];
    if (t >= cursor[n - 1][0]) return [cursor[n - 1][1], cursor[n - 1][2]];
    let lo = 0;
    let hi = n - 1;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (t >= cursor[mid][0]) lo = mid;
      else hi = mid;
    }
    const a = cursor[lo];
    const b = cursor[hi];
    const p = (t - a[0]) / Math.max(b[0] - a[0], 1e-6);
    return [a[1] + (b[1] - a[1]) * p, a[2] + (b[2] - a[2]) * p];
  }

  // The ripple of the first click at most half a second old: {x, y, age 0..1}, or null.
  function rippleAt(clicks, t) {
    for (const c of clicks || []) {
      const d = t - c[0];
      if (d >= 0 && d <= 0.5) return { x: c[1], y: c[2], age: d / 0.5 };
    }
    return null;
  }

  // Source pixels to canvas pixels through the zoom.
  function toCanvas(lay, cam, x, y) {
    const s = lay.k * cam.scale;
    return [lay.x0 + (x - cam.cx) * s + lay.rw / 2, lay.y0 + (y - cam.cy) * s + lay.rh / 2];
  }

  // Screen time to camera-file time: pauses resumed by t are added back, then the offset removed.
  function camTime(camera, t) {
    let wall = t;
    for (const p of camera.pauses || []) {
      if (p[0] > t) break;
      wall += p[1];
    }
    return wall - (camera.offset || 0);
  }

  // Keeps the camera video near `target` seconds; seeks only past the drift it tolerates.
  function syncCamVideo(video, target) {
    if (video.readyState < 1) return;
    const d = video.duration;
    const end = Number.isFinite(d) ? Math.max(0, d - 0.02) : Math.max(0, target || 0);
    const want = clamp(target, 0, end);
    const playing = !video.paused && !video.ended;
    if (Math.abs(video.currentTime - want) > (playing ? 0.3 : 0.04)) video.currentTime = want;
  }

  function shadowStrength(info) {
    return info.shadow === undefined || info.shadow === null ? 1.0 : 2 * info.shadow;
  }

  function clampRate(r) {
    return !r ? 1 : clamp(r, 0.25, 4);
  }

  // Drawing-buffer height for a width, keeping the canvas aspect.
  function bufferHeight(info, width) {
    return roundHalfAway((width * info.canvas_h) / info.canvas_w);
  }

  const pure = {
    roundHalfAway,
    layout,
    camRect,
    easeInOutCubic,
    evalCamera,
    cursorAt,
    rippleAt,
    toCanvas,
    camTime,
    syncCamVideo,
    shadowStrength,
    clampRate,
    bufferHeight,
  };

  if (typeof module === 'object' && module.exports) module.exports = pure;
  if (typeof window === 'undefined') return;

  // ---- GL ----

  const VERTEX = `#version 300 es
in vec2 aPos;
void main() { gl_Position = vec4(aPos, 0.0, 1.0); }`;

  const FRAGMENT = `#version 300 es
precision highp float;
uniform vec2 uBuf;
uniform vec2 uCanvas;
uniform vec2 uSrc;
uniform vec4 uRect;
uniform float uRadius;
uniform vec3 uBgTop;
uniform vec3 uBgBottom;
uniform float uShadow;
uniform bool uScreenOn;
uniform vec3 uZoom;
uniform float uK;
uniform bool uCamOn;
uniform vec4 uCamRect;
uniform float uCamRadius;
uniform float uCamShadow;
uniform vec4 uCamCrop;
uniform vec2 uCursor;
uniform bool uCursorOn;
uniform vec3 uRipple;
uniform sampler2D uScreenTex;
uniform sampler2D uCamTex;
out vec4 outColor;

float sdRoundRect(vec2 q, vec2 size, float r) {
  vec2 d = abs(q - size * 0.5) - (size * 0.5 - r);
  return length(max(d, 0.0)) + min(max(d.x, d.y), 0.0) - r;
}

const vec2 ARROW[7] = vec2[7](vec2(0.0, 0.0), vec2(0.0, 1.0), vec2(0.26, 0.76), vec2(0.42, 1.0),
                              vec2(0.56, 0.92), vec2(0.40, 0.68), vec2(0.66, 0.68));

bool inArrow(vec2 q, float h) {
  vec2 uv = q / vec2(0.66 * h, h);
  if (uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0) return false;
  bool inside = false;
  for (int i = 0; i < 7; i++) {
    vec2 a = ARROW[i];
    vec2 b = ARROW[(i + 1) % 7];
    if ((a.y > uv.y) != (b.y > uv.y) && uv.x < a.x + (b.x - a.x) * (uv.y - a.y) / (b.y - a.y)) inside = !inside;
  }
  return inside;
}

float arrowCoverage(vec2 p, vec2 tip, float h) {
  float c = 0.0;
  if (inArrow(p - tip, h)) c += 0.25;
  if (inArrow(p + vec2(0.5, 0.0) - tip, h)) c += 0.25;
  if (inArrow(p + vec2(0.0, 0.5) - tip, h)) c += 0.25;
  if (inArrow(p + vec2(0.5, 0.5) - tip, h)) c += 0.25;
  return c;
}

void main() {
  // Canvas pixels at this pixel's centre, origin top-left.
  vec2 f = vec2(gl_FragCoord.x / uBuf.x, 1.0 - gl_FragCoord.y / uBuf.y);
  vec2 p = f * uCanvas;
  vec3 col = mix(uBgTop, uBgBottom, f.y);

  if (uScreenOn) {
    vec2 size = uRect.zw;
    float sd = sdRoundRect(p - uRect.xy - vec2(0.0, 14.0), size, uRadius);
    col *= 1.0 - (1.0 - smoothstep(-36.0, 6.0, sd)) * 0.42 * uShadow;

    vec2 local = p - uRect.xy;
    if (all(greaterThanEqual(local, vec2(-1.0))) && all(lessThanEqual(local, size + 1.0))) {
      float mask = 1.0 - smoothstep(-0.75, 0.75, sdRoundRect(local, size, uRadius));
      // The source point under this pixel's centre, as the export's taps place it.
      vec2 src = uZoom.xy + (local - size * 0.5) / (uK * uZoom.z);
      vec3 tex = texture(uScreenTex, clamp(src / uSrc, 0.0, 1.0)).rgb;
      col = mix(col, tex, mask);
    }

    float age = uRipple.z;
    if (age >= 0.0 && age <= 1.0) {
      float radius = uCanvas.x * (0.006 + 0.024 * age);
      float half_t = max(0.0012 * uCanvas.x, 1.6);
      float d = abs(distance(p, uRipple.xy) - radius);
      float a = (1.0 - smoothstep(0.0, half_t, d)) * (1.0 - age) * 0.8;
      col = mix(col, vec3(1.0), a);
    }

    // Only pixels near the tip can be covered; the rest skip the polygon tests.
    float h = 0.0102 * uCanvas.x;
    vec2 q = p - uCursor;
    if (uCursorOn && q.x >= -1.0 && q.y >= -1.0 && q.x <= 0.66 * (h + 2.4) + 2.0 && q.y <= h + 4.0) {
      float outline = arrowCoverage(p - vec2(1.2), uCursor, h + 2.4);
      col = mix(col, vec3(0.05, 0.06, 0.08), 0.55 * outline);
      col = mix(col, vec3(1.0), arrowCoverage(p, uCursor, h));
    }
  }

  if (uCamOn) {
    vec2 size = uCamRect.zw;
    vec2 cl = p - uCamRect.xy;
    if (all(greaterThanEqual(cl, vec2(-1.0))) && all(lessThanEqual(cl, size + 1.0))) {
      if (uCamShadow > 0.0) {
        float sd = sdRoundRect(cl - vec2(0.0, 10.0), size, uCamRadius);
        col *= 1.0 - (1.0 - smoothstep(-24.0, 4.0, sd)) * 0.35 * uCamShadow;
      }
      float mask = uCamRadius <= 0.5 ? 1.0 : 1.0 - smoothstep(-0.75, 0.75, sdRoundRect(cl, size, uCamRadius));
      vec2 tc = uCamCrop.xy + cl / size * uCamCrop.zw;
      col = mix(col, texture(uCamTex, clamp(tc, 0.0, 1.0)).rgb, mask);
    }
  }

  outColor = vec4(col, 1.0);
}`;

  const MSG = {
    noBackend: '后端未连接',
    proxyDecode: 'proxy 解码失败',
    noWebGL: 'WebGL2 不可用',
    shader: 'shader: ',
    link: 'link: ',
  };

  // Rejection of a load that a later load overtook; the editor ignores it.
  const OVERTAKEN = Object.freeze({ overtaken: true });

  const BUFFER_WIDTH = 1600;

  const st = {
    info: null,
    gl: null,
    prog: null,
    uni: null,
    screenTex: null,
    camTex: null,
    proxy: null,
    cam: null,
    proxyUrl: null,
    camUrl: null,
    loop: 0,
    gen: 0,
    lastT: 0,
  };

  function shell() {
    const s = window.morvixShell;
    return s && typeof s.invoke === 'function' ? s : null;
  }

  function makeVideo(role) {
    const v = document.createElement('video');
    v.dataset.morvixPreview = role;
    v.muted = true;
    v.playsInline = true;
    v.preload = 'auto';
    v.setAttribute('muted', '');
    v.setAttribute('playsinline', '');
    // In the document (some engines stop painting detached videos), but never seen.
    v.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0;pointer-events:none';
    document.body.appendChild(v);
    return v;
  }

  // Resolves true once `video` shows its first frame from `url`, false when it fails to decode,
  // null when a later source replaced it first.
  function firstFrame(video, url) {
    if (video.cancelWait) video.cancelWait();
    return new Promise((resolve) => {
      const done = (ok) => {
        video.removeEventListener('loadeddata', onData);
        video.removeEventListener('error', onError);
        if (video.cancelWait === cancel) video.cancelWait = null;
        resolve(ok);
      };
      const onData = () => {
        if (video.src === url) done(true);
      };
      const onError = () => {
        if (video.src === url) done(false);
      };
      const cancel = () => done(null);
      video.cancelWait = cancel;
      video.addEventListener('loadeddata', onData);
      video.addEventListener('error', onError);
      video.src = url;
    });
  }

  function blobUrl(bytes) {
    return URL.createObjectURL(new Blob([bytes], { type: 'video/mp4' }));
  }

  function dropCamera() {
    if (st.cam) {
      if (st.cam.cancelWait) st.cam.cancelWait();
      st.cam.pause();
      st.cam.removeAttribute('src');
      st.cam.load();
      st.cam.remove();
      st.cam = null;
    }
    if (st.camUrl) URL.revokeObjectURL(st.camUrl);
    st.camUrl = null;
  }

  function compile(gl, type, text) {
    const s = gl.createShader(type);
    gl.shaderSource(s, text);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw MSG.shader + gl.getShaderInfoLog(s);
    return s;
  }

  function makeTexture(gl, unit) {
    const tex = gl.createTexture();
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array([0, 0, 0, 255]));
    return tex;
  }

  function setupGl(canvas) {
    const gl = canvas.getContext('webgl2', { alpha: false, antialias: false });
    if (!gl) throw MSG.noWebGL;
    const prog = gl.createProgram();
    gl.attachShader(prog, compile(gl, gl.VERTEX_SHADER, VERTEX));
    gl.attachShader(prog, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT));
    gl.linkProgram(prog);
    if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) throw MSG.link + gl.getProgramInfoLog(prog);
    gl.useProgram(prog);

    const buf = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buf);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
    const loc = gl.getAttribLocation(prog, 'aPos');
    gl.enableVertexAttribArray(loc);
    gl.vertexAttribPointer(loc, 2, gl.FLOAT, false, 0, 0);

    const uni = {};
    const n = gl.getProgramParameter(prog, gl.ACTIVE_UNIFORMS);
    for (let i = 0; i < n; i++) {
      const name = gl.getActiveUniform(prog, i).name;
      uni[name] = gl.getUniformLocation(prog, name);
    }
    st.screenTex = makeTexture(gl, 0);
    st.camTex = makeTexture(gl, 1);
    gl.uniform1i(uni.uScreenTex, 0);
    gl.uniform1i(uni.uCamTex, 1);
    st.gl = gl;
    st.prog = prog;
    st.uni = uni;
  }

  function hasFrame(video) {
    return !!video && video.readyState >= 2;
  }

  function upload(unit, tex, video) {
    const gl = st.gl;
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, video);
  }

  function draw(t) {
    const info = st.info;
    const gl = st.gl;
    if (!info || !gl) return;
    st.lastT = t;
    const lay = layout(info);
    const zoom = evalCamera(info, t);
    const rect = camRect(info, lay);
    const camOn = !!rect && hasFrame(st.cam);

    if (hasFrame(st.proxy)) upload(0, st.screenTex, st.proxy);
    if (camOn) {
      syncCamVideo(st.cam, camTime(info.camera, t));
      upload(1, st.camTex, st.cam);
    }

    const bw = gl.drawingBufferWidth;
    const bh = gl.drawingBufferHeight;
    gl.viewport(0, 0, bw, bh);
    const s = Math.min(bw / info.canvas_w, bh / info.canvas_h);
    const u = st.uni;
    gl.uniform2f(u.uBuf, bw, bh);
    gl.uniform2f(u.uCanvas, bw / s, bh / s);
    gl.uniform2f(u.uSrc, info.src_width, info.src_height);
    gl.uniform4f(u.uRect, lay.x0, lay.y0, lay.rw, lay.rh);
    gl.uniform1f(u.uRadius, info.radius);
    const top = info.bg_top;
    const bottom = info.bg_bottom;
    gl.uniform3f(u.uBgTop, top[0] / 255, top[1] / 255, top[2] / 255);
    gl.uniform3f(u.uBgBottom, bottom[0] / 255, bottom[1] / 255, bottom[2] / 255);
    gl.uniform1f(u.uShadow, shadowStrength(info));
    gl.uniform1i(u.uScreenOn, lay.screenOn ? 1 : 0);
    gl.uniform3f(u.uZoom, zoom.cx, zoom.cy, zoom.scale);
    gl.uniform1f(u.uK, lay.k);
    gl.uniform1i(u.uCamOn, camOn ? 1 : 0);
    if (rect) {
      gl.uniform4f(u.uCamRect, rect.x, rect.y, rect.w, rect.h);
      gl.uniform1f(u.uCamRadius, rect.radius);
      gl.uniform1f(u.uCamShadow, rect.shadow);
      gl.uniform4f(u.uCamCrop, rect.crop[0], rect.crop[1], rect.crop[2], rect.crop[3]);
    }
    const cur = cursorAt(info.cursor, t);
    gl.uniform1i(u.uCursorOn, cur ? 1 : 0);
    if (cur) {
      const c = toCanvas(lay, zoom, cur[0], cur[1]);
      gl.uniform2f(u.uCursor, c[0], c[1]);
    }
    const rip = rippleAt(info.clicks, t);
    if (rip) {
      const c = toCanvas(lay, zoom, rip.x, rip.y);
      gl.uniform3f(u.uRipple, c[0], c[1], rip.age);
    } else {
      gl.uniform3f(u.uRipple, 0, 0, -1);
    }
    gl.drawArrays(gl.TRIANGLES, 0, 3);
  }

  function currentTime() {
    return st.proxy ? st.proxy.currentTime : 0;
  }

  function stopLoop() {
    if (st.loop) cancelAnimationFrame(st.loop);
    st.loop = 0;
  }

  function startVideos() {
    for (const v of [st.proxy, st.cam]) if (v) v.play().catch(() => {});
  }

  async function load(path) {
    const gen = ++st.gen;
    const check = () => {
      if (gen !== st.gen) throw OVERTAKEN;
    };
    const sh = shell();
    if (!sh) throw MSG.noBackend;
    let info;
    try {
      info = await sh.invoke('prepare_preview', { source: path });
    } catch (e) {
      check();
      throw String(e);
    }
    check();
    if (typeof info === 'string') info = JSON.parse(info);

    let proxyBytes;
    try {
      proxyBytes = await sh.invoke('read_file_bytes', { path: info.proxy_path });
    } catch (e) {
      check();
      throw String(e);
    }
    check();
    if (!st.proxy) {
      st.proxy = makeVideo('proxy');
      // The video may still hold the old picture when a seek is asked for; draw again once it has moved.
      st.proxy.addEventListener('seeked', () => draw(st.lastT));
    }
    stopLoop();
    const url = blobUrl(proxyBytes);
    if (st.proxyUrl) URL.revokeObjectURL(st.proxyUrl);
    st.proxyUrl = url;
    const ok = await firstFrame(st.proxy, url);
    check();
    if (!ok) throw MSG.proxyDecode;

    if (info.camera) {
      let camBytes = null;
      try {
        camBytes = await sh.invoke('read_file_bytes', { path: info.camera.path });
      } catch (e) {
        camBytes = null;
      }
      check();
      if (camBytes === null) {
        dropCamera();
      } else {
        if (!st.cam) st.cam = makeVideo('camera');
        const camUrl = blobUrl(camBytes);
        if (st.camUrl) URL.revokeObjectURL(st.camUrl);
        st.camUrl = camUrl;
        // A camera that cannot be decoded only leaves its layer off.
        await firstFrame(st.cam, camUrl);
        check();
      }
    } else {
      dropCamera();
    }

    const canvas = document.getElementById('glcanvas');
    if (!canvas) throw MSG.noWebGL;
    canvas.style.display = '';
    canvas.hidden = false;
    const img = document.getElementById('previewImg');
    if (img) img.style.display = 'none';
    canvas.width = BUFFER_WIDTH;
    canvas.height = bufferHeight(info, BUFFER_WIDTH);
    if (!st.gl) setupGl(canvas);

    st.info = info;
    draw(0);
    return info;
  }

  window.MorvixPreview = {
    OVERTAKEN,
    load,
    seek(t) {
      if (!st.info || !st.proxy) return;
      const v = st.proxy;
      if (Math.abs(v.currentTime - t) > 0.05) {
        v.currentTime = Number.isFinite(v.duration) ? Math.min(t, v.duration) : t;
      }
      draw(t);
    },
    play() {
      if (!st.info) return;
      startVideos();
      stopLoop();
      const tick = () => {
        const v = st.proxy;
        if (!v || v.paused || v.ended) {
          st.loop = 0;
          return;
        }
        draw(v.currentTime);
        st.loop = requestAnimationFrame(tick);
      };
      st.loop = requestAnimationFrame(tick);
    },
    resume() {
      if (st.info) startVideos();
    },
    pause() {
      if (!st.info) return;
      for (const v of [st.proxy, st.cam]) if (v) v.pause();
      stopLoop();
    },
    duration() {
      return st.info ? st.info.duration : 0;
    },
    redraw(t) {
      draw(t);
    },
    time() {
      return st.info ? currentTime() : 0;
    },
    setMuted(m) {
      if (st.info && st.proxy) st.proxy.muted = !!m;
    },
    setStyle(fields) {
      if (!st.info) return;
      Object.assign(st.info, fields);
      draw(currentTime());
    },
    setRate(r) {
      if (!st.info) return;
      const rate = clampRate(r);
      for (const v of [st.proxy, st.cam]) if (v) v.playbackRate = rate;
    },
    setCamLayout(name) {
      if (!st.info) return;
      st.info.cam_layout = name;
      draw(currentTime());
    },
  };
})();
