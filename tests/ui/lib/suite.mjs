// How suites hold apps: one per describe block, or one around a single body. Each gets a fresh
// data folder that is removed afterwards, and the app is always ended.
import { after, before } from 'node:test';

import { makeDataDir, removeDataDir, startApp } from './app.mjs';

// In a describe block: ctx.app and ctx.dataDir are there from the first test on. `prepare`
// (dataDir) runs before the app starts and may put fixtures into the folder.
export function appPerSuite({ prepare, ...options } = {}) {
  const ctx = {};
  before(async () => {
    ctx.dataDir = makeDataDir();
    ctx.prepared = prepare ? await prepare(ctx.dataDir) : undefined;
    ctx.app = await startApp({ ...options, dataDir: ctx.dataDir });
  });
  after(async () => {
    await ctx.app?.quit();
    if (ctx.dataDir) removeDataDir(ctx.dataDir);
  });
  return ctx;
}

// Runs body(app, dataDir) with an app over `dataDir` (a fresh one unless given; only a fresh one
// is removed afterwards).
export async function withApp(options, body) {
  const fresh = !options.dataDir;
  const dataDir = options.dataDir || makeDataDir();
  try {
    const app = await startApp({ ...options, dataDir });
    try {
      return await body(app, dataDir);
    } finally {
      await app.quit();
    }
  } finally {
    if (fresh) removeDataDir(dataDir);
  }
}
