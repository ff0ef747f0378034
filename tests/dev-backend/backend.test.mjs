import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createBackend } from './backend.mjs';

const APP = 'com.ornix.chat';
let backend;
let base;

const webRoot = mkdtempSync(join(tmpdir(), 'ornix-web-'));
mkdirSync(join(webRoot, 'assets'));
writeFileSync(join(webRoot, 'index.html'), '<div id="root"></div>');
writeFileSync(join(webRoot, 'assets', 'a.js'), 'export {}');

before(async () => {
  backend = createBackend({ port: 0, quiet: true, chunkDelayMs: 0, webRoot });
  base = await backend.listen();
});
after(() => backend.close());

const pkce = () => {
  const verifier = randomBytes(32).toString('base64url');
  return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url') };
};

async function startGoogle(params) {
  const res = await fetch(`${base}/v1/user/auth/google/start?flow=login&${new URLSearchParams(params)}`, {
    redirect: 'manual',
  });
  return res;
}

async function signIn() {
  const { verifier, challenge } = pkce();
  const res = await startGoogle({ app: APP, code_challenge: challenge, app_state: 'st' });
  const code = new URL(res.headers.get('location')).searchParams.get('code');
  const ex = await fetch(`${base}/v1/user/auth/google/exchange`, {
    method: 'POST',
    body: JSON.stringify({ code, code_verifier: verifier }),
  });
  return (await ex.json()).access_token;
}

describe('sign-in', () => {
  it('ends the start on the app link with code and state', async () => {
    const res = await startGoogle({ app: APP, code_challenge: pkce().challenge, app_state: 'abc' });
    assert.equal(res.status, 302);
    const link = new URL(res.headers.get('location'));
    assert.equal(link.protocol, `${APP}:`);
    assert.equal(link.host, 'auth');
    assert.equal(link.pathname, '/google');
    assert.equal(link.searchParams.get('state'), 'abc');
    assert.match(link.searchParams.get('code'), /^c_/);
  });

  it('refuses to return to an app it does not know', async () => {
    const res = await startGoogle({ app: 'javascript', code_challenge: 'x', app_state: 'abc' });
    assert.equal(res.status, 400);
  });

  for (const [name, verifierOf, status] of [
    ['the matching verifier', (v) => v, 200],
    ['another verifier', () => pkce().verifier, 400],
    ['no verifier', () => undefined, 400],
  ]) {
    it(`exchanges an entra code with ${name}: ${status}`, async () => {
      const { verifier, challenge } = pkce();
      const start = await fetch(
        `${base}/v1/auth/entra/start/contoso?app=${APP}&code_challenge=${challenge}&app_state=s`,
        { redirect: 'manual' },
      );
      const link = new URL(start.headers.get('location'));
      assert.equal(link.pathname, '/entra');
      const body = { code: link.searchParams.get('code'), code_verifier: verifierOf(verifier) };
      const ex = await fetch(`${base}/v1/auth/entra/exchange`, { method: 'POST', body: JSON.stringify(body) });
      assert.equal(ex.status, status);
      if (status === 200) {
        const again = await fetch(`${base}/v1/auth/entra/exchange`, { method: 'POST', body: JSON.stringify(body) });
        assert.equal(again.status, 400, 'a code is good for one exchange only');
      }
    });
  }

  it('discovers the organisation and keeps the app parameters', async () => {
    const res = await fetch(`${base}/v1/auth/entra/discover`, {
      method: 'POST',
      body: JSON.stringify({ email: 'ann@contoso.example', app: APP, code_challenge: 'cc', app_state: 'st' }),
    });
    const url = new URL((await res.json()).authorize_url);
    assert.equal(url.pathname, '/v1/auth/entra/start/contoso');
    assert.equal(url.searchParams.get('app_state'), 'st');
  });
});

describe('CORS', () => {
  it('answers a preflight from the app origin and not from another', async () => {
    const pre = await fetch(`${base}/v1/user/me`, {
      method: 'OPTIONS',
      headers: { Origin: 'ornix://localhost', 'Access-Control-Request-Headers': 'authorization' },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), 'ornix://localhost');
    assert.match(pre.headers.get('access-control-allow-headers'), /Authorization/);
    const other = await fetch(`${base}/v1/user/me`, { method: 'OPTIONS', headers: { Origin: 'https://evil.example' } });
    assert.equal(other.headers.get('access-control-allow-origin'), null);
  });
});

describe('signed-in requests', () => {
  it('needs a bearer token', async () => {
    assert.equal((await fetch(`${base}/v1/user/privacy-settings`)).status, 401);
  });

  it('streams a chat answer as events', async () => {
    const token = await signIn();
    const auth = { Authorization: `Bearer ${token}` };
    const conv = await (await fetch(`${base}/v1/chat/conversations`, { method: 'POST', headers: auth, body: '{}' })).json();
    const res = await fetch(`${base}/v1/chat/conversations/${conv.id}/messages`, {
      method: 'POST',
      headers: auth,
      body: JSON.stringify({ content: 'hello' }),
    });
    assert.match(res.headers.get('content-type'), /text\/event-stream/);
    const text = await res.text();
    const deltas = [...text.matchAll(/event: delta\ndata: (.*)\n\n/g)].map((m) => JSON.parse(m[1]).text).join('');
    assert.match(deltas, /You wrote: "hello"/);
    assert.match(text, /event: done\n/);
  });

  it('registers a push device and answers 404 for a device it does not hold', async () => {
    const token = await signIn();
    const auth = { Authorization: `Bearer ${token}` };
    const reg = await fetch(`${base}/v1/notifications/native-push/devices`, {
      method: 'POST',
      headers: auth,
      body: JSON.stringify({ token: 'ab'.repeat(32), platform: 'linux' }),
    });
    const { id } = await reg.json();
    const del = (x) => fetch(`${base}/v1/notifications/native-push/devices/${x}`, { method: 'DELETE', headers: auth });
    assert.equal((await del(id)).status, 204);
    assert.equal((await del(id)).status, 404);
  });

  it('rejects bodies that are not JSON objects', async () => {
    const token = await signIn();
    const res = await fetch(`${base}/v1/user/privacy-settings`, {
      method: 'PUT',
      headers: { Authorization: `Bearer ${token}` },
      body: '[1,2]',
    });
    assert.equal(res.status, 400);
  });
});

describe('static web client', () => {
  it('serves files, falls back to index.html, and stays inside its root', async () => {
    assert.equal(await (await fetch(`${base}/assets/a.js`)).text(), 'export {}');
    assert.match(await (await fetch(`${base}/chat/123`)).text(), /id="root"/);
    const escape = await fetch(`${base}/..%2f..%2f..%2fetc%2fpasswd`);
    assert.doesNotMatch(await escape.text(), /root:/);
  });
});
