// The preview's media path in the real web view: the proxy that prepare_preview encodes, read
// back through read_file_bytes, played from a blob URL and drawn into WebGL2. Its colours come
// out right only with the H.264 decoder installed and the proxy's colour tags honoured.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { fixtureTake } from '../lib/fixtures.mjs';
import { appPerSuite } from '../lib/suite.mjs';

// Plays the proxy from a blob URL, pauses it once it has played a while, draws the frame with a
// WebGL2 shader and reads the centre pixel back. Answers {width, height, time, rgb, uploads} or
// {error}.
const PLAY_AND_READ = `
const [proxyPath, done] = arguments;
(async () => {
  const bytes = await window.morvixShell.invoke('read_file_bytes', { path: proxyPath });
  const url = URL.createObjectURL(new Blob([bytes], { type: 'video/mp4' }));
  const video = document.createElement('video');
  video.muted = true;
  video.playsInline = true;
  video.style.cssText = 'position:fixed;left:0;top:0;width:640px;height:360px;z-index:10';
  document.body.appendChild(video);
  video.src = url;
  await video.play();
  await new Promise((resolve) => {
    const check = () => (video.currentTime >= 0.5 ? resolve() : requestAnimationFrame(check));
    check();
  });
  video.pause();
  // What is drawn next is the paused frame only once one has been presented at that time (a loaded
  // machine may have none yet): seek onto it and wait for the presentation, not for a time.
  if (!video.requestVideoFrameCallback) throw 'no requestVideoFrameCallback';
  const presented = new Promise((resolve) => video.requestVideoFrameCallback(() => resolve()));
  video.currentTime = video.currentTime;
  await presented;

  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 180;
  canvas.style.cssText = 'position:fixed;left:660px;top:0;z-index:10';
  document.body.appendChild(canvas);
  const gl = canvas.getContext('webgl2', { preserveDrawingBuffer: true });
  if (!gl) throw 'no WebGL2 context';
  const shader = (type, text) => {
    const s = gl.createShader(type);
    gl.shaderSource(s, text);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw gl.getShaderInfoLog(s);
    return s;
  };
  const prog = gl.createProgram();
  gl.attachShader(prog, shader(gl.VERTEX_SHADER, \`#version 300 es
    out vec2 uv;
    void main() {
      vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
      uv = vec2((p.x + 1.0) / 2.0, (1.0 - p.y) / 2.0);
      gl_Position = vec4(p, 0.0, 1.0);
    }\`));
  gl.attachShader(prog, shader(gl.FRAGMENT_SHADER, \`#version 300 es
    precision mediump float;
    uniform sampler2D frame;
    in vec2 uv;
    out vec4 color;
    void main() { color = texture(frame, uv); }\`));
  gl.linkProgram(prog);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) throw gl.getProgramInfoLog(prog);
  gl.useProgram(prog);
  const tex = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, tex);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  gl.viewport(0, 0, canvas.width, canvas.height);
  const px = new Uint8Array(4);
  // A loaded machine's media player may hand over no picture for a frame it has just presented:
  // the upload then stays empty (black, which no block is). Upload again on later frames until
  // the picture is there, and when a second has passed without one, ask the player for it again
  // by a seek onto the same time, as the preview itself does with a seek that brings nothing (on
  // two busy cores the page saw about one animation frame a second, and the picture never came
  // without being asked again).
  const deadline = performance.now() + 20000;
  let uploads = 0;
  let asked = 0;
  let askedAt = performance.now();
  for (;;) {
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, video);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    gl.readPixels(canvas.width / 2, canvas.height / 2, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
    const err = gl.getError();
    if (err) throw 'WebGL error ' + err;
    ++uploads;
    if (px[0] + px[1] + px[2] > 0 || performance.now() > deadline) break;
    if (performance.now() - askedAt >= 1000) {
      ++asked;
      const again = new Promise((resolve) => video.requestVideoFrameCallback(() => resolve()));
      video.currentTime = video.currentTime;
      await Promise.race([again, new Promise((resolve) => setTimeout(resolve, 2000))]);
      askedAt = performance.now();
    } else {
      await new Promise((resolve) => requestAnimationFrame(resolve));
    }
  }
  return { width: video.videoWidth, height: video.videoHeight, time: video.currentTime, rgb: [px[0], px[1], px[2]], uploads, asked };
})().then(done, (e) => done({ error: String(e && e.message ? e.message : e) }));
`;

const REMOVE_MEDIA = `
for (const el of document.querySelectorAll('video, canvas')) {
  if (el.tagName === 'VIDEO') { el.pause(); URL.revokeObjectURL(el.src); el.removeAttribute('src'); el.load(); }
  el.remove();
}`;

describe('proxy video in the web view', () => {
  const ctx = appPerSuite();

  const colours = [
    { hex: '00c060', rgb: [0, 192, 96] },
    { hex: 'c84020', rgb: [200, 64, 32] },
  ];
  for (const { hex, rgb } of colours) {
    test(`a block of #${hex} reads back within ±4 through <video> and WebGL2`, async () => {
      const { app, dataDir } = ctx;
      const take = fixtureTake(dataDir, { color: hex });
      const info = await app.invoke('prepare_preview', { source: take });
      assert.ok(info.value, JSON.stringify(info));
      assert.deepEqual([info.value.src_width, info.value.src_height], [640, 360]);
      const got = await app.driver.executeAsyncScript(PLAY_AND_READ, info.value.proxy_path);
      try {
        await app.shot(`proxy-${hex}`);
      } finally {
        await app.driver.executeScript(REMOVE_MEDIA);
      }
      assert.equal(got.error, undefined, got.error);
      assert.deepEqual([got.width, got.height], [1280, 720]);
      assert.ok(got.time >= 0.5, `paused at ${got.time}`);
      const off = got.rgb.map((v, i) => Math.abs(v - rgb[i]));
      assert.ok(
        Math.max(...off) <= 4,
        `read ${got.rgb} after ${got.uploads} uploads and ${got.asked} seeks asking again, made ${rgb}`,
      );
    });
  }
});

// An export played in the same web view: its colour tags say how it was converted, so the
// browser's decoder gives back the take's colours, not a BT.709 guess at them.
describe('exported video in the web view', () => {
  const ctx = appPerSuite();

  const colours = [
    { hex: '00ff00', rgb: [0, 255, 0] },
    { hex: 'ff00ff', rgb: [255, 0, 255] },
    { hex: 'c84020', rgb: [200, 64, 32] },
  ];
  for (const { hex, rgb } of colours) {
    test(`an export of a #${hex} take reads back within ±4 at the centre of its screen`, async () => {
      const { app, dataDir } = ctx;
      const take = fixtureTake(dataDir, { color: hex });
      await app.recordEvents('render-done');
      const count = (await app.events('render-done')).length;
      const answer = await app.invoke('export', { source: take, presets: ['slack'] });
      assert.equal(answer.error, undefined, JSON.stringify(answer));
      await app.waitEvent('render-done', { count: count + 1, timeoutMs: 120_000 });
      const done = (await app.events('render-done'))[count];
      assert.equal(done.ok, true, JSON.stringify(done));
      const got = await app.driver.executeAsyncScript(PLAY_AND_READ, done.path);
      try {
        await app.shot(`export-${hex}`);
      } finally {
        await app.driver.executeScript(REMOVE_MEDIA);
      }
      assert.equal(got.error, undefined, got.error);
      assert.deepEqual([got.width, got.height], [1280, 720]);
      const off = got.rgb.map((v, i) => Math.abs(v - rgb[i]));
      assert.ok(
        Math.max(...off) <= 4,
        `read ${got.rgb} after ${got.uploads} uploads and ${got.asked} seeks asking again, made ${rgb}`,
      );
    });
  }
});
