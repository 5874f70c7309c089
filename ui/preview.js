// The live preview: draws a take into #glcanvas as the export will compose it, with one
// full-screen triangle and one fragment shader. The per-frame values come from preview_math.js.
//
// Pictures reach the shader as the decoder's own planes (a VideoFrame copied out as Y'CbCr and
// converted in the shader): the web view's upload of a playing video element as RGB costs it
// hundreds of milliseconds a picture on a software GL. The buffer is drawn at the size the
// canvas is shown, and only when a new picture, time or style is there to draw.
import {
  bufferSize,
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
  yuvToRgb,
} from './preview_math.js';

// ---- GL ----

// The picture is drawn in passes, each with a shader of its own over the pixels it can change: the
// screen's inside (the picture alone), the rest of the buffer (background, shadow, the picture's
// rounded edge), then ripple, cursor and camera blended over it. A software GL runs every branch
// of a shader for every pixel, so one shader with all the layers costs each pixel all of them.

const VERTEX = `#version 300 es
// A rectangle in clip space: x0, y0, x1, y1.
uniform vec4 uQuad;
void main() {
  int i = gl_VertexID;
  vec2 c = vec2(i == 1 || i == 2 || i == 4 ? 1.0 : 0.0, i == 2 || i == 4 || i == 5 ? 1.0 : 0.0);
  gl_Position = vec4(mix(uQuad.xy, uQuad.zw, c), 0.0, 1.0);
}`;

// How a layer's planes make its colour, by the source's mode (1 RGBA, 2 BGRA, 3 I420 as Y, U and
// V, 4 Y and interleaved UV), built into the shader: a branch on it would cost every pixel all four.
function pictureFn(name, mode) {
  const read = {
    1: `return texture(${name}0, uv).rgb;`,
    2: `return texture(${name}0, uv).bgr;`,
    3: `return clamp(${name}Mat * (vec3(texture(${name}0, uv).r, texture(${name}1, uv).r, texture(${name}2, uv).r) - ${name}Off), 0.0, 1.0);`,
    4: `return clamp(${name}Mat * (vec3(texture(${name}0, uv).r, texture(${name}1, uv).rg) - ${name}Off), 0.0, 1.0);`,
  }[mode || 1];
  return `vec3 ${name}Picture(vec2 uv) { ${read} }\n`;
}

const COMMON = `precision highp float;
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
uniform vec4 uCamRect;
uniform float uCamRadius;
uniform float uCamShadow;
uniform vec4 uCamCrop;
uniform vec2 uCursor;
uniform vec3 uRipple;
// Each layer's picture is up to three planes; Y'CbCr becomes R'G'B' by the frame's own matrix.
uniform mat3 uScreenMat;
uniform vec3 uScreenOff;
uniform sampler2D uScreen0;
uniform sampler2D uScreen1;
uniform sampler2D uScreen2;
uniform mat3 uCamMat;
uniform vec3 uCamOff;
uniform sampler2D uCam0;
uniform sampler2D uCam1;
uniform sampler2D uCam2;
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

@PICTURES@
// The screen picture at a point of the content rectangle: the source point under this pixel's
// centre, as the export's taps place it.
vec3 screenAt(vec2 local, vec2 size) {
  vec2 src = uZoom.xy + (local - size * 0.5) / (uK * uZoom.z);
  return uScreenPicture(clamp(src / uSrc, 0.0, 1.0));
}


// This pixel's centre as a fraction of the buffer, origin top-left.
vec2 frac() {
  return vec2(gl_FragCoord.x / uBuf.x, 1.0 - gl_FragCoord.y / uBuf.y);
}
`;

const PASSES = {
  // Pixels wholly within the rounded picture, which covers the background and its shadow.
  picture: `
void main() {
  vec2 p = frac() * uCanvas;
  outColor = vec4(screenAt(p - uRect.xy, uRect.zw), 1.0);
}`,
  frame: `
void main() {
  vec2 f = frac();
  vec2 p = f * uCanvas;
  vec3 col = mix(uBgTop, uBgBottom, f.y);
  if (uScreenOn) {
    vec2 size = uRect.zw;
    vec2 local = p - uRect.xy;
    float sd = sdRoundRect(local - vec2(0.0, 14.0), size, uRadius);
    col *= 1.0 - (1.0 - smoothstep(-36.0, 6.0, sd)) * 0.42 * uShadow;
    if (all(greaterThanEqual(local, vec2(-1.0))) && all(lessThanEqual(local, size + 1.0))) {
      float mask = 1.0 - smoothstep(-0.75, 0.75, sdRoundRect(local, size, uRadius));
      col = mix(col, screenAt(local, size), mask);
    }
  }
  outColor = vec4(col, 1.0);
}`,
  // The passes below give premultiplied colour: what they add, and in alpha how much of the
  // pixel below they cover.
  ripple: `
void main() {
  vec2 p = frac() * uCanvas;
  float age = uRipple.z;
  float radius = uCanvas.x * (0.006 + 0.024 * age);
  float half_t = max(0.0012 * uCanvas.x, 1.6);
  float d = abs(distance(p, uRipple.xy) - radius);
  float a = (1.0 - smoothstep(0.0, half_t, d)) * (1.0 - age) * 0.8;
  outColor = vec4(vec3(a), a);
}`,
  // A dark outline 2.4 px taller, then the white arrow over it.
  cursor: `
void main() {
  vec2 p = frac() * uCanvas;
  float h = 0.0102 * uCanvas.x;
  float outline = 0.55 * arrowCoverage(p - vec2(1.2), uCursor, h + 2.4);
  float arrow = arrowCoverage(p, uCursor, h);
  outColor = vec4(vec3(0.05, 0.06, 0.08) * outline * (1.0 - arrow) + vec3(arrow), 1.0 - (1.0 - outline) * (1.0 - arrow));
}`,
  camera: `
void main() {
  vec2 p = frac() * uCanvas;
  vec2 size = uCamRect.zw;
  vec2 cl = p - uCamRect.xy;
  if (any(lessThan(cl, vec2(-1.0))) || any(greaterThan(cl, size + 1.0))) {
    outColor = vec4(0.0);
    return;
  }
  float shade = 0.0;
  if (uCamShadow > 0.0) {
    float sd = sdRoundRect(cl - vec2(0.0, 10.0), size, uCamRadius);
    shade = (1.0 - smoothstep(-24.0, 4.0, sd)) * 0.35 * uCamShadow;
  }
  float mask = uCamRadius <= 0.5 ? 1.0 : 1.0 - smoothstep(-0.75, 0.75, sdRoundRect(cl, size, uCamRadius));
  vec2 tc = uCamCrop.xy + cl / size * uCamCrop.zw;
  vec3 cam = uCamPicture(clamp(tc, 0.0, 1.0));
  outColor = vec4(cam * mask, 1.0 - (1.0 - shade) * (1.0 - mask));
}`,
};

const MSG = {
  noBackend: '后端未连接',
  proxyDecode: 'proxy 解码失败',
  noWebGL: 'WebGL2 不可用',
  shader: 'shader: ',
  link: 'link: ',
};

// Rejection of a load that a later load overtook; the editor ignores it.
const OVERTAKEN = Object.freeze({ overtaken: true });

// A seek the media player has not finished by then is asked again, and after that the video is
// reloaded at the wanted time; each later try waits twice as long.
const SEEK_BOUND_MS = 1000;
// A video that says it has a picture but gives none yet is asked again this often, a few times.
const RETRY_MS = 40;
const RETRIES = 25;
// A streamed video can end its seek before the picture at the new time is decodable: until one
// within this of the time it reached is taken, the picture is looked for on every animation frame,
// for at most this long.
const SEEK_PICTURE_NEAR_S = 0.1;
const SEEK_PICTURE_MS = 10000;
// A draw waits this long at most for a picture being taken, which draws when it is in.
const TAKING_WAIT_MS = 100;

const st = {
  info: null,
  gl: null,
  programs: null,
  vertex: null,
  canvas: null,
  proxy: null,
  cam: null,
  proxyUrl: null,
  camUrl: null,
  screen: null,
  camera: null,
  loop: 0,
  gen: 0,
  lastT: 0,
  // What the buffer shows, to skip a draw that would change nothing.
  styleGen: 0,
  drawnKey: '',
  paintedAt: 0,
  // The canvas element's size on the page (CSS px).
  css: null,
  seek: null,
  seekTimer: 0,
  stopAt: null,
  rate: 1,
  // The take loaded last (its capture.mp4 path), and the proxies `preview-ready` announced.
  source: null,
  readyProxies: new Map(),
  listening: false,
};

function shell() {
  const s = window.morvixShell;
  return s && typeof s.invoke === 'function' ? s : null;
}

function makeVideo(role) {
  const v = document.createElement('video');
  v.dataset.morvixPreview = role;
  v.muted = true;
  // The pictures are uploaded as textures: a file streamed from the media server must come with
  // its leave to be read.
  v.crossOrigin = 'anonymous';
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

// The address a video plays `path` from. The shell's loopback media server streams it in ranges
// when it runs; otherwise a blob of the file's bytes, which the caller owns: the web view's media
// player cannot read the app's own scheme, so the bytes come through a fetch of the scheme's URL
// when the shell gives one, else through read_file_bytes. Rejects when the bytes cannot be read.
async function mediaSource(sh, url, path) {
  if (typeof url === 'string' && url.startsWith('http://127.0.0.1:')) return { url, blob: false };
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

// ---- pictures ----

// One video's pictures on three texture units. `serial` counts the pictures taken, `fresh` says
// one of the current source is in; `mode` says how the shader reads the textures (0: nothing
// taken yet). Until the current source gives its first picture the textures keep the last one.
//
// Each picture goes into the other of two sets of textures, which is bound once it is in: a
// texture that a draw not yet finished reads cannot change until that draw is done (on a
// software GL the upload waited for the last picture's draw), and the set the draw before it
// read is done with by then.
function frameSource(gl, firstUnit, name) {
  const units = [firstUnit, firstUnit + 1, firstUnit + 2];
  const set = () => ({ tex: units.map((u) => makeTexture(gl, u)), sizes: ['', '', ''] });
  const sets = [set(), set()];
  // The first set is the one bound.
  sets[0].tex.forEach((tex, i) => {
    gl.activeTexture(gl.TEXTURE0 + units[i]);
    gl.bindTexture(gl.TEXTURE_2D, tex);
  });
  return {
    name,
    units,
    sets,
    bound: 0,
    video: null,
    gen: 0,
    ts: null,
    busy: false,
    busySince: 0,
    // The video's frame callbacks so far, when the last came, and how many had come at the last take.
    presented: 0,
    presentedAt: 0,
    takenAt: -1,
    again: false,
    retries: 0,
    retryTimer: 0,
    awaitAt: null,
    awaitUntil: 0,
    awaitLoop: null, // the video looked at after its seek
    serial: 0,
    fresh: false,
    onPicture: null,
    mode: 0,
    conv: yuvToRgb(null),
    buf: null,
    uv: null,
  };
}

function taken(src) {
  src.serial++;
  src.fresh = true;
  if (src.onPicture) src.onPicture();
}

// Resolves once the source's current video has given a picture, or after `ms` regardless.
function picture(src, ms) {
  if (!src.video) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      src.onPicture = null;
      resolve();
    }
    src.onPicture = done;
    pull(src);
  });
}

// The source now plays another file (or none): its pictures so far no longer count.
function resetSource(src, video) {
  src.video = video;
  src.gen++;
  src.ts = null;
  src.fresh = false;
  src.onPicture = null;
  src.retries = 0;
  clearTimeout(src.retryTimer);
  src.retryTimer = 0;
  src.awaitAt = null;
  src.takenAt = -1;
}

// Uploads plane i into the set of textures not bound (and binds that texture on the plane's unit).
function plane(src, i, format, type, w, h, rowLength, data) {
  const gl = st.gl;
  const set = src.sets[src.bound ^ 1];
  gl.activeTexture(gl.TEXTURE0 + src.units[i]);
  gl.bindTexture(gl.TEXTURE_2D, set.tex[i]);
  gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  gl.pixelStorei(gl.UNPACK_ROW_LENGTH, rowLength);
  const size = `${format}:${w}x${h}`;
  if (set.sizes[i] !== size) {
    gl.texImage2D(gl.TEXTURE_2D, 0, type, w, h, 0, format, gl.UNSIGNED_BYTE, data);
    set.sizes[i] = size;
  } else {
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, w, h, format, gl.UNSIGNED_BYTE, data);
  }
  gl.pixelStorei(gl.UNPACK_ROW_LENGTH, 0);
  gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
}

const PLANAR = { I420: 3, I420A: 3, NV12: 4, RGBA: 1, RGBX: 1, BGRA: 2, BGRX: 2 };

// Copies `frame` out of the decoder into the source's textures. Answers false when the frame is
// of a kind read otherwise (the element is then uploaded as it is).
async function takeFrame(src, frame) {
  const mode = PLANAR[frame.format];
  if (!mode) return false;
  const gl = st.gl;
  const w = frame.visibleRect ? frame.visibleRect.width : frame.codedWidth;
  const h = frame.visibleRect ? frame.visibleRect.height : frame.codedHeight;
  const size = frame.allocationSize();
  if (!src.buf || src.buf.byteLength < size) src.buf = new Uint8Array(size);
  const gen = src.gen;
  const layout = await frame.copyTo(src.buf);
  if (gen !== src.gen || !st.gl) return true;
  const buf = src.buf;
  const at = (i) => buf.subarray(layout[i].offset);
  const cw = (w + 1) >> 1;
  const ch = (h + 1) >> 1;
  if (mode === 3) {
    // U and V side by side in one plane: one texture read a pixel fewer in the shader.
    plane(src, 0, gl.RED, gl.R8, w, h, layout[0].stride, at(0));
    if (!src.uv || src.uv.length !== cw * ch * 2) src.uv = new Uint8Array(cw * ch * 2);
    const uv = src.uv;
    const [pu, pv] = [layout[1], layout[2]];
    for (let y = 0, o = 0; y < ch; y++) {
      let iu = pu.offset + y * pu.stride;
      let iv = pv.offset + y * pv.stride;
      for (let x = 0; x < cw; x++, o += 2) {
        uv[o] = buf[iu++];
        uv[o + 1] = buf[iv++];
      }
    }
    plane(src, 1, gl.RG, gl.RG8, cw, ch, cw, uv);
  } else if (mode === 4) {
    plane(src, 0, gl.RED, gl.R8, w, h, layout[0].stride, at(0));
    plane(src, 1, gl.RG, gl.RG8, cw, ch, layout[1].stride >> 1, at(1));
  } else {
    plane(src, 0, gl.RGBA, gl.RGBA, w, h, layout[0].stride >> 2, at(0));
  }
  src.bound ^= 1;
  src.mode = mode === 3 ? 4 : mode;
  src.conv = yuvToRgb(frame.colorSpace);
  src.ts = frame.timestamp;
  if (src.awaitAt !== null && Math.abs(frame.timestamp / 1e6 - src.awaitAt) <= SEEK_PICTURE_NEAR_S) {
    src.awaitAt = null;
  }
  taken(src);
  return true;
}

// The element itself as RGBA, for pictures the decoder does not hand out as planes.
function takeElement(src) {
  const gl = st.gl;
  const set = src.sets[src.bound ^ 1];
  gl.activeTexture(gl.TEXTURE0 + src.units[0]);
  gl.bindTexture(gl.TEXTURE_2D, set.tex[0]);
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, src.video);
  set.sizes[0] = '';
  src.bound ^= 1;
  src.mode = 1;
  src.awaitAt = null;
  taken(src);
}

// Whether the proxy's picture at media time `at` may be shown: while a seek is under way only one
// near the time asked for (not the pictures the player passes on its way there), and while playing
// a slice none at or past its end (the cut that follows it).
function wanted(src, at) {
  if (src !== st.screen) return true;
  if (st.seek && Math.abs(at - st.seek.t) > 0.1) return false;
  return st.stopAt === null || at < st.stopAt - 1e-3;
}

function retryLater(src) {
  if (src.retryTimer || src.retries >= RETRIES) return;
  src.retries++;
  src.retryTimer = setTimeout(() => {
    src.retryTimer = 0;
    pull(src);
  }, RETRY_MS);
}

// Takes the video's current picture when it is a new one; the draw follows when it is in. The
// textures keep the last picture until then, so nothing black or half-made is ever drawn.
// Answers a promise of the copy (or undefined when there was nothing new to take).
function pull(src) {
  const v = src && src.video;
  if (!v || !st.gl || v.readyState < 2) return undefined;
  if (src.busy) {
    src.again = true;
    return undefined;
  }
  let frame = null;
  if (typeof VideoFrame === 'function') {
    try {
      frame = new VideoFrame(v);
    } catch (e) {
      // The element says it has data but has no picture to give yet.
      retryLater(src);
      return undefined;
    }
    if ((frame.timestamp === src.ts && src.fresh) || !wanted(src, frame.timestamp / 1e6)) {
      frame.close();
      return undefined;
    }
  } else if (src.fresh) {
    // Without frames to compare, every draw takes the element again.
    takeElement(src);
    return undefined;
  }
  src.retries = 0;
  src.busy = true;
  src.busySince = performance.now();
  src.takenAt = src.presented;
  const gen = src.gen;
  const copy = frame ? takeFrame(src, frame) : Promise.resolve(false);
  return copy
    .then(
      (planar) => {
        if (!planar && gen === src.gen && src.video && src.video.readyState >= 2) {
          takeElement(src);
          if (frame) src.ts = frame.timestamp;
        }
      },
      () => retryLater(src),
    )
    .finally(() => {
      if (frame) frame.close();
      src.busy = false;
      // Drawn at once: the page shows it at its next rendering. A newer picture is looked for
      // when the video presents one (its frame callback), or, when one was asked for meanwhile,
      // in a task of its own: the copy ends in a microtask, and taking the next picture straight
      // from it chains copy after copy without a return to the event loop whenever the video
      // moves on faster than a copy and a draw take (a busy machine), which stops the page's
      // rendering, timers and input for as long as the video plays.
      if (gen === src.gen) paint(src);
      const again = src.again;
      src.again = false;
      if (again) setTimeout(() => pull(src), 0);
    });
}

// After a seek, looks for the picture at the time reached on every animation frame until it is
// in: the element may report the seek done while that picture is still being fetched and decoded,
// and a paused video calls no frame callback once it is.
function awaitPicture(src, video) {
  src.awaitAt = video.currentTime;
  // The picture came before the seek's end was told: nothing to look for.
  if (src.fresh && src.ts !== null && Math.abs(src.ts / 1e6 - src.awaitAt) <= SEEK_PICTURE_NEAR_S) {
    src.awaitAt = null;
    return;
  }
  src.awaitUntil = performance.now() + SEEK_PICTURE_MS;
  if (src.awaitLoop === video) return;
  src.awaitLoop = video;
  const look = () => {
    if (src.awaitLoop !== video) return;
    if (src.video !== video || src.awaitAt === null || performance.now() > src.awaitUntil) {
      src.awaitLoop = null;
      if (src.video === video) src.awaitAt = null;
      return;
    }
    pull(src);
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}

// New pictures are taken as the video presents them: on its frame callbacks (which a paused,
// settled video never calls), after seeks and loads.
function watchVideo(src, video) {
  // Asked again whatever the source plays now: the source gets this video back after a load, and
  // a callback not asked again is never called again.
  const onFrame = () => {
    video.requestVideoFrameCallback(onFrame);
    if (src.video !== video) return;
    src.presented++;
    src.presentedAt = performance.now();
    pull(src);
  };
  if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(onFrame);
  video.addEventListener('loadeddata', () => src.video === video && pull(src));
  video.addEventListener('seeked', () => {
    if (src.video !== video) return;
    awaitPicture(src, video);
    pull(src);
  });
}

// The program of one pass for the layers' current modes, made on first use. Throws the compiler's
// or linker's log.
function program(pass, screenMode, camMode) {
  const key = `${pass}:${screenMode}:${camMode}`;
  let prog = st.programs.get(key);
  if (prog) return prog;
  const gl = st.gl;
  const text =
    '#version 300 es\n' +
    COMMON.replace('@PICTURES@', pictureFn('uScreen', screenMode) + pictureFn('uCam', camMode)) +
    PASSES[pass];
  const p = gl.createProgram();
  gl.attachShader(p, st.vertex);
  gl.attachShader(p, compile(gl, gl.FRAGMENT_SHADER, text));
  gl.linkProgram(p);
  if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw MSG.link + gl.getProgramInfoLog(p);
  const uni = new Map();
  const n = gl.getProgramParameter(p, gl.ACTIVE_UNIFORMS);
  for (let i = 0; i < n; i++) {
    const info = gl.getActiveUniform(p, i);
    uni.set(info.name, { loc: gl.getUniformLocation(p, info.name), type: info.type });
  }
  gl.useProgram(p);
  for (const src of [st.screen, st.camera]) {
    src.units.forEach((unit, i) => {
      const u = uni.get(src.name + i);
      if (u) gl.uniform1i(u.loc, unit);
    });
  }
  prog = { p, uni };
  st.programs.set(key, prog);
  return prog;
}

function setupGl(canvas) {
  // The buffer is kept after it is shown: a draw that would give the same picture is skipped.
  const gl = canvas.getContext('webgl2', { alpha: false, antialias: false, preserveDrawingBuffer: true });
  if (!gl) throw MSG.noWebGL;
  st.gl = gl;
  st.programs = new Map();
  st.vertex = compile(gl, gl.VERTEX_SHADER, VERTEX);
  st.screen = frameSource(gl, 0, 'uScreen');
  st.camera = frameSource(gl, 3, 'uCam');
  // The passes for the decoder's usual planes, so a shader that does not build fails the load.
  for (const pass of Object.keys(PASSES)) program(pass, 4, 4);
  gl.blendFuncSeparate(gl.ONE, gl.ONE_MINUS_SRC_ALPHA, gl.ZERO, gl.ONE);
}

const SETTERS = {
  0x1406: (gl, l, v) => gl.uniform1f(l, v), // FLOAT
  0x8b50: (gl, l, v) => gl.uniform2fv(l, v), // FLOAT_VEC2
  0x8b51: (gl, l, v) => gl.uniform3fv(l, v), // FLOAT_VEC3
  0x8b52: (gl, l, v) => gl.uniform4fv(l, v), // FLOAT_VEC4
  0x8b56: (gl, l, v) => gl.uniform1i(l, v ? 1 : 0), // BOOL
  0x1404: (gl, l, v) => gl.uniform1i(l, v), // INT
  0x8b5b: (gl, l, v) => gl.uniformMatrix3fv(l, false, v), // FLOAT_MAT3
};

// Draws one pass over buffer pixels [x0, x1) x [y0, y1) (origin top-left) with the frame's values.
function pass(name, vals, box) {
  const gl = st.gl;
  const bw = gl.drawingBufferWidth;
  const bh = gl.drawingBufferHeight;
  const x0 = Math.max(0, Math.floor(box[0]));
  const y0 = Math.max(0, Math.floor(box[1]));
  const x1 = Math.min(bw, Math.ceil(box[2]));
  const y1 = Math.min(bh, Math.ceil(box[3]));
  if (x1 <= x0 || y1 <= y0) return;
  let prog;
  try {
    prog = program(name, st.screen.mode, st.camera.mode);
  } catch (e) {
    console.warn('preview', name, e);
    return;
  }
  gl.useProgram(prog.p);
  for (const [uname, u] of prog.uni) {
    if (uname in vals) SETTERS[u.type](gl, u.loc, vals[uname]);
  }
  gl.uniform4f(prog.uni.get('uQuad').loc, (x0 / bw) * 2 - 1, 1 - (y1 / bh) * 2, (x1 / bw) * 2 - 1, 1 - (y0 / bh) * 2);
  gl.drawArrays(gl.TRIANGLES, 0, 6);
}

function sourceVals(vals, src) {
  vals[src.name + 'Mat'] = src.conv.m;
  vals[src.name + 'Off'] = src.conv.off;
}

// ---- the buffer's size ----

// Sizes the buffer to the canvas as shown (CSS px times the screen's pixel ratio); a new size is
// drawn at once, before the page shows the cleared buffer.
function fitBuffer() {
  const c = st.canvas;
  if (!c || !st.info || !st.css || st.css.w <= 0 || st.css.h <= 0) return;
  const { w, h } = bufferSize(st.info, st.css.w, st.css.h, window.devicePixelRatio);
  if (c.width === w && c.height === h) return;
  c.width = w;
  c.height = h;
  st.drawnKey = '';
  paint();
}

function measureCanvas() {
  const r = st.canvas.getBoundingClientRect();
  st.css = { w: r.width, h: r.height };
}

let dprQuery = null;
function watchPixelRatio() {
  if (dprQuery) dprQuery.removeEventListener('change', watchPixelRatio);
  dprQuery = window.matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`);
  dprQuery.addEventListener('change', watchPixelRatio);
  fitBuffer();
}

function watchCanvas(canvas) {
  st.canvas = canvas;
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver((entries) => {
      const box = entries[entries.length - 1].contentRect;
      st.css = { w: box.width, h: box.height };
      fitBuffer();
    }).observe(canvas);
  }
  watchPixelRatio();
}

// ---- drawing ----

// While the proxy plays, a draw waits for its next picture, which draws the latest time asked for
// (the pictures come at the video's rate, the asks at the page's): this long without one, the time
// is drawn on the last picture.
const PLAYING_WAIT_MS = 50;

// Draws source time t (the picture is the proxy video's current one once it is in).
function draw(t) {
  st.lastT = t;
  const v = st.proxy;
  const playing = v && !v.paused && !v.ended && !v.seeking;
  if (playing && performance.now() - st.paintedAt < PLAYING_WAIT_MS) return;
  paint();
}

// `taken`: the source whose picture just came in, drawn without looking for a newer one first.
function paint(taken = null) {
  const info = st.info;
  const gl = st.gl;
  if (!info || !gl) return;
  const t = st.lastT;
  const lay = layout(info);
  const rect = camRect(info, lay);
  if (taken !== st.screen) pull(st.screen);
  if (rect && st.cam) {
    syncCamVideo(st.cam, camTime(info.camera, t));
    if (taken !== st.camera) pull(st.camera);
  }
  // The picture being taken draws this time when it is in. A draw now would also hold its upload
  // up: the textures cannot change while a draw that reads them is unfinished.
  const taking = st.screen.busy && performance.now() - st.screen.busySince < TAKING_WAIT_MS;
  if (taking && st.drawnKey !== '') return;
  const camOn = !!rect && !!st.cam && st.camera.fresh;
  const bw = gl.drawingBufferWidth;
  const bh = gl.drawingBufferHeight;
  const key = [t, st.screen.serial, camOn && st.camera.serial, st.styleGen, bw, bh].join();
  if (key === st.drawnKey) return;
  st.drawnKey = key;
  st.paintedAt = performance.now();

  const zoom = evalCamera(info, t);
  gl.viewport(0, 0, bw, bh);
  const s = Math.min(bw / info.canvas_w, bh / info.canvas_h);
  const top = info.bg_top;
  const bottom = info.bg_bottom;
  const vals = {
    uBuf: [bw, bh],
    uCanvas: [bw / s, bh / s],
    uSrc: [info.src_width, info.src_height],
    uRect: [lay.x0, lay.y0, lay.rw, lay.rh],
    uRadius: info.radius,
    uBgTop: [top[0] / 255, top[1] / 255, top[2] / 255],
    uBgBottom: [bottom[0] / 255, bottom[1] / 255, bottom[2] / 255],
    uShadow: shadowStrength(info),
    uScreenOn: lay.screenOn,
    uZoom: [zoom.cx, zoom.cy, zoom.scale],
    uK: lay.k,
  };
  sourceVals(vals, st.screen);
  const whole = [0, 0, bw, bh];
  gl.disable(gl.BLEND);
  // Inside the rectangle by more than the corner radius the picture covers everything under it;
  // pixel edges there are whole buffer pixels, so each pixel is drawn by one pass.
  const m = info.radius + 1;
  const inner = [
    Math.ceil((lay.x0 + m) * s),
    Math.ceil((lay.y0 + m) * s),
    Math.floor((lay.x0 + lay.rw - m) * s),
    Math.floor((lay.y0 + lay.rh - m) * s),
  ];
  if (lay.screenOn && inner[2] > inner[0] && inner[3] > inner[1]) {
    pass('picture', vals, inner);
    pass('frame', vals, [0, 0, bw, inner[1]]);
    pass('frame', vals, [0, inner[3], bw, bh]);
    pass('frame', vals, [0, inner[1], inner[0], inner[3]]);
    pass('frame', vals, [inner[2], inner[1], bw, inner[3]]);
  } else {
    pass('frame', vals, whole);
  }
  gl.enable(gl.BLEND);
  if (lay.screenOn) {
    const rip = rippleAt(info.clicks, t);
    if (rip) {
      const c = toCanvas(lay, zoom, rip.x, rip.y);
      vals.uRipple = [c[0], c[1], rip.age];
      const r = info.canvas_w * (0.006 + 0.024 * rip.age) + Math.max(0.0012 * info.canvas_w, 1.6) + 2;
      pass('ripple', vals, [(c[0] - r) * s, (c[1] - r) * s, (c[0] + r) * s, (c[1] + r) * s]);
    }
    const cur = cursorAt(info.cursor, t);
    if (cur) {
      const c = toCanvas(lay, zoom, cur[0], cur[1]);
      const h = 0.0102 * (bw / s);
      vals.uCursor = c;
      pass('cursor', vals, [(c[0] - 2) * s, (c[1] - 2) * s, (c[0] + 0.66 * (h + 2.4) + 3) * s, (c[1] + h + 5) * s]);
    }
  }
  if (camOn) {
    vals.uCamRect = [rect.x, rect.y, rect.w, rect.h];
    vals.uCamRadius = rect.radius;
    vals.uCamShadow = rect.shadow;
    vals.uCamCrop = rect.crop;
    sourceVals(vals, st.camera);
    pass('camera', vals, [(rect.x - 2) * s, (rect.y - 2) * s, (rect.x + rect.w + 2) * s, (rect.y + rect.h + 2) * s]);
  }
  gl.disable(gl.BLEND);
}

// ---- seeking ----

// Asks the proxy for time t and watches the seek: one the media player leaves hanging is asked
// again, then the video is reloaded at t.
function seekProxy(t) {
  const v = st.proxy;
  v.currentTime = t;
  st.seek = { t, tries: 0 };
  armSeekWatch(SEEK_BOUND_MS);
}

function armSeekWatch(ms) {
  clearTimeout(st.seekTimer);
  st.seekTimer = setTimeout(checkSeek, ms);
}

function seekDone() {
  st.seek = null;
  clearTimeout(st.seekTimer);
  st.seekTimer = 0;
}

function checkSeek() {
  st.seekTimer = 0;
  const v = st.proxy;
  const s = st.seek;
  if (!v || !s) return;
  if (!v.seeking && v.readyState >= 2) return seekDone();
  s.tries++;
  if (s.tries === 1) {
    v.currentTime = s.t;
  } else {
    reloadProxy(s.t);
  }
  armSeekWatch(SEEK_BOUND_MS << s.tries);
}

// The same file again (or `url` in its place), at time t, with the rate and the playing state it
// had. A seek asked for meanwhile wins over t.
function reloadProxy(t, url = st.proxy.src) {
  const v = st.proxy;
  const playing = !v.paused;
  const back = () => {
    v.removeEventListener('loadedmetadata', back);
    if (v.src !== url) return;
    v.playbackRate = st.rate;
    v.currentTime = st.seek ? st.seek.t : t;
    if (playing) v.play().catch(() => {});
  };
  v.addEventListener('loadedmetadata', back);
  v.src = url;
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
  // No proxy of the take shown so far may take the video over while another one loads into it.
  st.source = null;
  const check = () => {
    if (gen !== st.gen) throw OVERTAKEN;
  };
  const sh = shell();
  if (!sh) throw MSG.noBackend;
  listenProxyReady(sh);
  let info;
  try {
    // A take without its proxy yet is answered at once and played itself until the proxy is made.
    info = await sh.invoke('prepare_preview', { source: path, interim: true });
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
    st.proxy.addEventListener('seeked', () => {
      if (st.seek && !st.proxy.seeking) seekDone();
    });
  }
  stopLoop();
  seekDone();
  st.stopAt = null;
  // Until this load is through, no picture of the new file is taken for the old description.
  if (st.screen) resetSource(st.screen, null);
  forgetBlob(st.proxyUrl);
  st.proxyUrl = proxySrc.blob ? proxySrc.url : null;
  const ok = await firstFrame(st.proxy, proxySrc.url);
  check();
  if (!ok) throw MSG.proxyDecode;

  let camDecodes = false;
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
      camDecodes = (await firstFrame(st.cam, camSrc.url)) === true;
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
  const note = document.getElementById('stageNote');
  if (note) note.hidden = true;
  if (!st.gl) {
    setupGl(canvas);
    watchCanvas(canvas);
  }
  attach(st.screen, st.proxy);
  attach(st.camera, st.cam);
  // The first pictures are in the textures before the first draw.
  await Promise.all([picture(st.screen, 3000), camDecodes ? picture(st.camera, 3000) : null]);
  check();

  st.info = info;
  st.source = path;
  st.rate = 1;
  st.styleGen++;
  measureCanvas();
  fitBuffer();
  draw(0);
  const ready = st.readyProxies.get(path);
  if (info.proxy_pending && ready) swapToProxy(ready);
  return info;
}

// The proxy made while the take itself played takes its place at the same time, playing on as it
// did; the pictures are the same, only lighter to decode.
async function swapToProxy(ready) {
  const info = st.info;
  const sh = shell();
  if (!info || !info.proxy_pending || !st.proxy || !sh || st.source !== ready.source) return;
  const gen = st.gen;
  let src;
  try {
    src = await mediaSource(sh, ready.proxy_url, ready.proxy_path);
  } catch (e) {
    return;
  }
  if (gen !== st.gen || st.info !== info) {
    if (src.blob) forgetBlob(src.url);
    return;
  }
  info.proxy_path = ready.proxy_path;
  info.proxy_url = ready.proxy_url;
  delete info.proxy_pending;
  st.readyProxies.delete(ready.source);
  const old = st.proxyUrl;
  st.proxyUrl = src.blob ? src.url : null;
  reloadProxy(currentTime(), src.url);
  forgetBlob(old);
}

function onProxyReady(p) {
  if (!p || !p.ok || typeof p.source !== 'string') return;
  st.readyProxies.set(p.source, p);
  if (st.info && st.source === p.source) swapToProxy(p);
}

function listenProxyReady(sh) {
  if (st.listening || typeof sh.listen !== 'function') return;
  st.listening = true;
  sh.listen('preview-ready', (e) => onProxyReady(e && e.payload));
}

const watched = new WeakSet();

function attach(src, video) {
  resetSource(src, video);
  if (video && !watched.has(video)) {
    watched.add(video);
    watchVideo(src, video);
  }
}

window.MorvixPreview = {
  OVERTAKEN,
  load,
  // True while the take itself plays because its proxy is still being made.
  interim() {
    return !!st.info && !!st.info.proxy_pending;
  },
  seek(t) {
    if (!st.info || !st.proxy) return;
    const v = st.proxy;
    if (Math.abs(v.currentTime - t) > 0.05) seekProxy(Number.isFinite(v.duration) ? Math.min(t, v.duration) : t);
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
  // The canvas in canvas pixels, [w, h], or null before a load.
  canvasSize() {
    return st.info ? [st.info.canvas_w, st.info.canvas_h] : null;
  },
  redraw(t) {
    draw(t);
  },
  time() {
    return st.info ? currentTime() : 0;
  },
  // True while the proxy moves to a new position (one asked for and not reached yet included).
  seeking() {
    return !!st.info && !!st.proxy && (st.proxy.seeking || !!st.seek);
  },
  ended() {
    return !!st.info && !!st.proxy && st.proxy.ended;
  },
  // Source time t (or null for none) whose pictures and later ones are not shown: the end of the
  // slice that plays.
  setStop(t) {
    st.stopAt = typeof t === 'number' ? t : null;
  },
  setMuted(m) {
    if (st.info && st.proxy) st.proxy.muted = !!m;
  },
  setStyle(fields) {
    if (!st.info) return;
    Object.assign(st.info, fields);
    st.styleGen++;
    // A new canvas size may change the buffer's shape.
    fitBuffer();
    draw(currentTime());
  },
  setRate(r) {
    if (!st.info) return;
    st.rate = clampRate(r);
    for (const v of [st.proxy, st.cam]) if (v && v.playbackRate !== st.rate) v.playbackRate = st.rate;
  },
  setCamLayout(name) {
    if (!st.info) return;
    st.info.cam_layout = name;
    st.styleGen++;
    draw(currentTime());
  },
};
