// The update of an installed release, run by scripts/package-test: the program installed from its
// package on a fresh Debian 12 root runs there as root (MORVIX_APP enters the root), its update
// endpoint a loopback HTTPS server, its key one made for the run (the automation settings). A
// package signed with another key, a cut download and an older package leave the installed
// version in place and say why; the signed next release installs, the program ends, and the
// next start runs the new version.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { alive, startApp } from '../lib/app.mjs';
import { startLoopbackHttps } from '../lib/loopback_https.mjs';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: scripts/package-test runs this test`);
  return v;
};
const root = env('MORVIX_PACKAGE_ROOT');
const version = env('MORVIX_VERSION');
const next = env('MORVIX_NEXT_VERSION');
const nextDeb = fs.readFileSync(env('MORVIX_NEXT_DEB'));
const thisDeb = fs.readFileSync(env('MORVIX_DEB'));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'morvix-update-e2e-'));

const inRoot = (...argv) => execFileSync('chroot', [root, ...argv], { encoding: 'utf8' }).trim();
const installed = () => ({
  package: inRoot('dpkg-query', '-W', '-f=${Version}', 'morvix'),
  program: inRoot('/usr/bin/morvix', '--version'),
});

function minisignKey(name) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  execFileSync('minisign', ['-G', '-W', '-p', path.join(dir, 'pub'), '-s', path.join(dir, 'sec')], { stdio: 'ignore' });
  return {
    pubkey: fs.readFileSync(path.join(dir, 'pub')).toString('base64'),
    sign(bytes, v) {
      const pkg = path.join(dir, 'pkg');
      fs.writeFileSync(pkg, bytes);
      const args = ['-S', '-W', '-s', path.join(dir, 'sec'), '-m', pkg, '-t', `timestamp:1 version:${v}`];
      execFileSync('minisign', args, { stdio: 'ignore' });
      return fs.readFileSync(pkg + '.minisig').toString('base64');
    },
  };
}

describe('the update of the installed package', () => {
  const ctx = {};
  const publish = (v, pkgPath, signature) =>
    ctx.server.serve(
      '/morvix/latest.json',
      JSON.stringify({
        version: v,
        notes: '',
        pub_date: '2026-12-18T00:00:00Z',
        platforms: { 'linux-x86_64': { url: ctx.server.url(pkgPath), signature } },
      }),
    );
  const start = () => startApp({ env: { MORVIX_AUTOMATION_SETTINGS: ctx.settings } });

  before(async () => {
    ctx.server = await startLoopbackHttps();
    ctx.key = minisignKey('key');
    ctx.other = minisignKey('other');
    ctx.settings = path.join(work, 'settings.json');
    fs.writeFileSync(
      ctx.settings,
      JSON.stringify({
        ca_file: ctx.server.caFile,
        update: { endpoints: [ctx.server.url('/morvix/latest.json')], pubkey: ctx.key.pubkey },
      }),
    );
    ctx.app = await start();
  });
  after(async () => {
    await ctx.app?.quit();
    await ctx.server?.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test('refused updates leave the installed version and say why', async () => {
    const { app, server, key, other } = ctx;
    const name = `/morvix/morvix_${next}_amd64.deb`;
    const cases = [
      {
        what: 'signed with another key',
        setup: () => {
          server.serve(name, nextDeb);
          publish(next, name, other.sign(nextDeb, next));
        },
        error: '下载或安装失败：the signature was made with another key',
      },
      {
        what: 'download cut off halfway',
        setup: () => {
          server.route(name, (req, res) => {
            res.writeHead(200, { 'Content-Length': nextDeb.length, 'Content-Type': 'application/octet-stream' });
            res.write(nextDeb.subarray(0, nextDeb.length >> 1));
            setTimeout(() => res.socket.destroy(), 200);
          });
          publish(next, name, key.sign(nextDeb, next));
        },
        error: `下载或安装失败：The download ended after ${nextDeb.length >> 1} of ${nextDeb.length} bytes.`,
      },
      {
        // The package of the running version, signed as if it were the next one.
        what: 'an older package under the next version',
        setup: () => {
          server.serve(name, thisDeb);
          publish(next, name, key.sign(thisDeb, next));
        },
        error:
          `下载或安装失败：The update package is morvix version ${version} for amd64, ` +
          `not the announced morvix version ${next} for amd64.`,
      },
      {
        what: 'an older release announced',
        setup: () => {
          const older = `/morvix/morvix_${version}_amd64.deb`;
          server.serve(older, thisDeb);
          publish('0.0.1', older, key.sign(thisDeb, '0.0.1'));
        },
        error: '没有可用的更新',
      },
    ];
    for (const c of cases) {
      c.setup();
      assert.deepEqual(await app.invoke('install_update'), { error: c.error }, c.what);
      assert.deepEqual(installed(), { package: version, program: `Morvix ${version}` }, c.what);
      assert.ok(alive(app.appPid), `${c.what}: the program keeps running`);
    }
  });

  test('a desktop user is asked through pkexec; where it cannot ask, the install says so', async (t) => {
    const { server, key } = ctx;
    const name = `/morvix/morvix_${next}_amd64.deb`;
    server.serve(name, nextDeb);
    publish(next, name, key.sign(nextDeb, next));
    // The root has no polkit daemon or agent running: pkexec refuses, as with a cancelled prompt.
    // The user reads the settings and the server's certificate, and writes its own data folder.
    for (const dir of [work, path.dirname(ctx.server.caFile)]) fs.chmodSync(dir, 0o755);
    const dataDir = fs.mkdtempSync(path.join(work, 'user-data-'));
    fs.chownSync(dataDir, Number(env('MORVIX_USER_UID')), Number(env('MORVIX_USER_UID')));
    // One program at a time: each holds the global hot key.
    await ctx.app.quit();
    const app = await startApp({
      dataDir,
      env: { MORVIX_AUTOMATION_SETTINGS: ctx.settings, MORVIX_TEST_AS_USER: '1' },
    });
    try {
      const answer = await app.invoke('install_update');
      t.diagnostic(`as the desktop user: ${JSON.stringify(answer)}`);
      assert.match(answer.error ?? '', /^下载或安装失败：pkexec ended with \d+: ./);
      assert.deepEqual(installed(), { package: version, program: `Morvix ${version}` });
      assert.ok(alive(app.appPid), 'the program keeps running');
    } finally {
      await app.quit();
      ctx.app = await start();
    }
  });

  test('the signed next release installs and the next start runs it', async () => {
    const { server, key } = ctx;
    const name = `/morvix/morvix_${next}_amd64.deb`;
    server.serve(name, nextDeb);
    publish(next, name, key.sign(nextDeb, next));
    assert.deepEqual(await ctx.app.invoke('check_update'), { value: next });
    const pid = ctx.app.appPid;
    // The call never answers: the program ends once the package is installed.
    ctx.app.invoke('install_update').catch(() => {});
    for (let i = 0; i < 600 && alive(pid); i++) await sleep(200);
    assert.ok(!alive(pid), 'the program ended after the install');
    assert.deepEqual(installed(), { package: next, program: `Morvix ${next}` });
    await ctx.app.quit();

    ctx.app = await start();
    const shown = await ctx.app.driver.findElement(By.id('verText')).getText();
    assert.equal(shown, `v${next}`);
    assert.deepEqual(await ctx.app.invoke('check_update'), { value: null });
  });
});
