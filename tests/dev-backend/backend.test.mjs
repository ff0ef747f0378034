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

  for (const [name, params] of [
    ['without a code challenge', { app: APP, app_state: 'abc' }],
    ['with a challenge that is not S256', { app: APP, code_challenge: 'plain-text', app_state: 'abc' }],
  ]) {
    it(`refuses a start ${name}, like a real identity provider`, async () => {
      const res = await startGoogle(params);
      assert.equal(res.status, 400);
      assert.equal(res.headers.get('location'), null);
      assert.match((await res.json()).message, /code_challenge/);
    });
  }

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

const json = (body) => ({
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify(body),
});

async function signInTokens() {
  const { verifier, challenge } = pkce();
  const res = await startGoogle({ app: APP, code_challenge: challenge, app_state: 'st' });
  const code = new URL(res.headers.get('location')).searchParams.get('code');
  const ex = await fetch(`${base}/v1/user/auth/google/exchange`, json({ code, code_verifier: verifier }));
  return ex.json();
}

const me = (access) => fetch(`${base}/v1/user/me`, { headers: { Authorization: `Bearer ${access}` } });

describe('token renewal', () => {
  it('renews an expired access token once per refresh token', async () => {
    const first = await signInTokens();
    assert.equal((await me(first.access_token)).status, 200);
    const expired = await fetch(`${base}/v1/dev/expire-access-tokens`, json({}));
    assert.ok((await expired.json()).expired >= 1);
    const refused = await me(first.access_token);
    assert.equal(refused.status, 401);
    assert.equal((await refused.json()).error, 'token_expired');

    const renewed = await fetch(`${base}/v1/user/auth/refresh`, json({ refresh_token: first.refresh_token }));
    assert.equal(renewed.status, 200);
    const second = await renewed.json();
    assert.notEqual(second.refresh_token, first.refresh_token);
    assert.equal((await me(second.access_token)).status, 200);

    const again = await fetch(`${base}/v1/user/auth/refresh`, json({ refresh_token: first.refresh_token }));
    assert.equal(again.status, 401, 'a refresh token is spent by its renewal');
    const none = await fetch(`${base}/v1/user/auth/refresh`, json({}));
    assert.equal(none.status, 401);
  });
});

describe('injected faults', () => {
  after(() => fetch(`${base}/v1/dev/faults`, { method: 'DELETE' }));

  it('fails a path with a status for the given number of requests', async () => {
    const { access_token: access } = await signInTokens();
    const set = await fetch(`${base}/v1/dev/faults`, json({ method: 'GET', path: '/v1/user/me', status: 503, count: 2 }));
    assert.equal(set.status, 201);
    assert.deepEqual([(await me(access)).status, (await me(access)).status, (await me(access)).status], [503, 503, 200]);
  });

  it('drops the connection until the faults are cleared', async () => {
    const { access_token: access } = await signInTokens();
    await fetch(`${base}/v1/dev/faults`, json({ path: '/v1/user/me', drop: true }));
    await assert.rejects(me(access));
    await assert.rejects(me(access));
    assert.equal((await fetch(`${base}/v1/dev/faults`, { method: 'DELETE' })).status, 204);
    assert.equal((await me(access)).status, 200);
  });

  it('holds a request without an answer until the client gives up', async () => {
    const { access_token: access } = await signInTokens();
    await fetch(`${base}/v1/dev/faults`, json({ path: '/v1/user/me', hang: true, count: 1 }));
    const held = fetch(`${base}/v1/user/me`, {
      headers: { Authorization: `Bearer ${access}` },
      signal: AbortSignal.timeout(500),
    });
    await assert.rejects(held, { name: 'TimeoutError' });
    assert.equal((await me(access)).status, 200);
  });

  for (const [name, body, status] of [
    ['a path outside /v1/', { path: '/etc/passwd' }, 400],
    ['the controls themselves', { path: '/v1/dev/faults' }, 400],
    ['a status that is not an error', { path: '/v1/user/me', status: 200 }, 400],
    ['a count of zero', { path: '/v1/user/me', count: 0 }, 400],
    ['an unknown method', { path: '/v1/user/me', method: 'TRACE' }, 400],
    ['both a drop and a hang', { path: '/v1/user/me', drop: true, hang: true }, 400],
  ]) {
    it(`refuses a fault for ${name}`, async () => {
      assert.equal((await fetch(`${base}/v1/dev/faults`, json(body))).status, status);
    });
  }

  it('takes controls only as JSON, which a foreign page cannot send without a preflight', async () => {
    const res = await fetch(`${base}/v1/dev/faults`, {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify({ path: '/v1/user/me' }),
    });
    assert.equal(res.status, 415);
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

  // Signs in, starts a conversation and sends one message; the answer's response.
  async function ask(content) {
    const token = await signIn();
    const auth = { Authorization: `Bearer ${token}` };
    const conv = await (await fetch(`${base}/v1/chat/conversations`, { method: 'POST', headers: auth, body: '{}' })).json();
    return fetch(`${base}/v1/chat/conversations/${conv.id}/messages`, {
      method: 'POST',
      headers: auth,
      body: JSON.stringify({ content }),
    });
  }

  it('streams a chat answer as events', async () => {
    const res = await ask('hello');
    assert.match(res.headers.get('content-type'), /text\/event-stream/);
    const text = await res.text();
    const deltas = [...text.matchAll(/event: delta\ndata: (.*)\n\n/g)].map((m) => JSON.parse(m[1]).text).join('');
    assert.match(deltas, /You wrote: "hello"/);
    assert.match(text, /event: done\n/);
  });

  it('holds an answer that asks for it after the first piece until it is released', async () => {
    const res = await ask('please [wait-for-release] this one');
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    let text = (await reader.read()).value;
    assert.match(text, /event: delta/);
    const pending = reader.read();
    const early = await Promise.race([pending.then(() => 'more'), new Promise((r) => setTimeout(() => r('held'), 200))]);
    assert.equal(early, 'held');
    const release = await fetch(`${base}/v1/dev/release-answers`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{}',
    });
    assert.equal((await release.json()).released, 1);
    for (let part = await pending; !part.done; part = await reader.read()) text += part.value;
    assert.match(text, /event: done/);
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
