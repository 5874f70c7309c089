// Screenshots for a person to look at, and the image helpers the checks use: the app window
// through WebDriver and the whole X screen through ffmpeg's x11grab, both as PNG under
// build/ui-shots/<suite>/.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(process.env.MORVIX_BUILD_DIR || path.join(here, '../../../build'));
export const shotsDir = path.join(buildDir, 'ui-shots');

// One frame of the whole X screen ($DISPLAY) as PNG.
export async function grabScreen(file) {
  await run(
    'ffmpeg',
    [
      '-hide_banner',
      '-v',
      'error',
      '-y',
      '-f',
      'x11grab',
      '-i',
      process.env.DISPLAY || ':0',
      '-frames:v',
      '1',
      '-update',
      '1',
      file,
    ],
    { timeout: 20_000 },
  );
  return file;
}

export function readPng(fileOrBuffer) {
  const buf = Buffer.isBuffer(fileOrBuffer) ? fileOrBuffer : fs.readFileSync(fileOrBuffer);
  return PNG.sync.read(buf);
}

// [r, g, b, a] of one pixel of a decoded PNG.
export function pixel(png, x, y) {
  const i = (png.width * y + x) * 4;
  return [png.data[i], png.data[i + 1], png.data[i + 2], png.data[i + 3]];
}

// Pixels that differ between two decoded PNGs of the same size (pixelmatch's own threshold);
// `diffFile` receives the difference picture when given.
export function differingPixels(a, b, { threshold = 0.1, diffFile } = {}) {
  if (a.width !== b.width || a.height !== b.height) {
    throw new Error(`sizes differ: ${a.width}x${a.height} and ${b.width}x${b.height}`);
  }
  const diff = diffFile ? new PNG({ width: a.width, height: a.height }) : null;
  const n = pixelmatch(a.data, b.data, diff ? diff.data : null, a.width, a.height, { threshold });
  if (diff) fs.writeFileSync(diffFile, PNG.sync.write(diff));
  return n;
}

// shot(name): waits two animation frames (the first screenshot after a change can be stale),
// then writes <name>.png (the window) and <name>.screen.png (the X screen). Answers both paths
// and the decoded window picture.
export function shooter(driver, suite, nextFrames) {
  return async function shot(name) {
    const dir = path.join(shotsDir, suite);
    fs.mkdirSync(dir, { recursive: true });
    await nextFrames(2);
    const windowFile = path.join(dir, `${name}.png`);
    const screenFile = path.join(dir, `${name}.screen.png`);
    const data = Buffer.from(await driver.takeScreenshot(), 'base64');
    fs.writeFileSync(windowFile, data);
    await grabScreen(screenFile);
    return { window: windowFile, screen: screenFile, png: readPng(data) };
  };
}
