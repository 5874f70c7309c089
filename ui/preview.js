// The live preview: draws a take into #glcanvas as the export will compose it, with one
// full-screen triangle and one fragment shader. The per-frame values come from preview_math.js.
import {
  bufferHeight,
  camRect,
  camTime,
  clampRate,
  cursorAt,
  evalCamera,
  layout,
  rippleAt,
  shadowStrength,
  syncCamVideo,
  toCanvas,
} from './preview_math.js';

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

// The address a video plays `path` from: a blob of the file's bytes, which the caller owns. The
// web view's media player cannot read the app's own scheme, so the bytes come through a fetch of
// the scheme's streamed URL when the shell gives one (read off the UI thread, with no size bound),
// else through read_file_bytes. Rejects when the bytes cannot be read.
async function mediaSource(sh, url, path) {
  let bytes;
  if (typeof url === 'string' && url.startsWith('morvix://')) {
    const res = await fetch(url);
    if (!res.ok) throw new Error(await res.text());
    bytes = await res.arrayBuffer();
  } else {
    bytes = await sh.invoke('read_file_bytes', { path });
  }
  return { url: blobUrl(bytes), blob: true };
}

function forgetBlob(url) {
  if (url) URL.revokeObjectURL(url);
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
  forgetBlob(st.camUrl);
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

  let proxySrc;
  try {
    proxySrc = await mediaSource(sh, info.proxy_url, info.proxy_path);
  } catch (e) {
    check();
    throw String(e);
  }
  if (gen !== st.gen) {
    if (proxySrc.blob) forgetBlob(proxySrc.url);
    throw OVERTAKEN;
  }
  if (!st.proxy) {
    st.proxy = makeVideo('proxy');
    // The video may still hold the old picture when a seek is asked for; draw again once it has moved.
    st.proxy.addEventListener('seeked', () => draw(st.lastT));
  }
  stopLoop();
  forgetBlob(st.proxyUrl);
  st.proxyUrl = proxySrc.blob ? proxySrc.url : null;
  const ok = await firstFrame(st.proxy, proxySrc.url);
  check();
  if (!ok) throw MSG.proxyDecode;

  if (info.camera) {
    let camSrc = null;
    try {
      camSrc = await mediaSource(sh, info.camera.url, info.camera.path);
    } catch (e) {
      camSrc = null;
    }
    if (gen !== st.gen) {
      if (camSrc && camSrc.blob) forgetBlob(camSrc.url);
      throw OVERTAKEN;
    }
    if (camSrc === null) {
      dropCamera();
    } else {
      if (!st.cam) st.cam = makeVideo('camera');
      forgetBlob(st.camUrl);
      st.camUrl = camSrc.blob ? camSrc.url : null;
      // A camera that cannot be decoded only leaves its layer off.
      await firstFrame(st.cam, camSrc.url);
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
