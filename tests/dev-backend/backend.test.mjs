import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { STATE_FILE_MAX_BYTES, createBackend, loadState } from './backend.mjs';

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

describe('conversations', () => {
  let auth;
  const api = (path, init = {}) => fetch(`${base}/v1/chat/conversations${path}`, { ...init, headers: { ...auth, ...init.headers } });
  const create = async (title) => (await (await api('', { method: 'POST', body: JSON.stringify({ title }) })).json()).id;
  const say = async (id, body) => (await api(`/${encodeURIComponent(id)}/messages`, { method: 'POST', body: JSON.stringify(body) })).text();
  const messages = async (id) => (await (await api(`/${encodeURIComponent(id)}`)).json()).messages;
  const titles = async (q = '') => (await (await api(q ? `?q=${encodeURIComponent(q)}` : '')).json()).conversations.map((c) => c.title);

  before(async () => {
    auth = { Authorization: `Bearer ${await signIn()}` };
  });

  it('renames, searches titles and messages, deletes into the trash and restores', async () => {
    const a = await create('Holiday plans');
    const b = await create('Taxes');
    await say(b, { content: 'What about the Receipts?' });
    assert.deepEqual((await titles()).slice(0, 2), ['Taxes', 'Holiday plans']);
    const renamed = await api(`/${a}`, { method: 'PATCH', body: JSON.stringify({ title: '  Summer trip ' }) });
    assert.equal((await renamed.json()).title, 'Summer trip');
    assert.deepEqual(await titles('SUMMER'), ['Summer trip']);
    assert.deepEqual(await titles('receipts'), ['Taxes']);
    for (const bad of [{}, { title: 7 }, { title: 'x'.repeat(81) }]) {
      assert.equal((await api(`/${a}`, { method: 'PATCH', body: JSON.stringify(bad) })).status, 400, JSON.stringify(bad));
    }
    assert.equal((await api(`/${a}`, { method: 'DELETE' })).status, 204);
    assert.equal((await api(`/${a}`)).status, 404);
    assert.ok(!(await titles()).includes('Summer trip'));
    assert.equal((await api(`/${a}/restore`, { method: 'POST' })).status, 200);
    assert.equal((await api(`/${a}/restore`, { method: 'POST' })).status, 404);
    assert.ok((await titles()).includes('Summer trip'));
  });

  it('answers a message sent again under its client id once, in place of the earlier answer', async () => {
    const id = await create('Retry');
    await say(id, { content: 'first', client_id: 'k1' });
    await say(id, { content: 'first', client_id: 'k1' });
    const list = await messages(id);
    assert.deepEqual(list.map((m) => [m.role, m.client_id ?? null]), [['user', 'k1'], ['assistant', null]]);
    assert.ok(list.every((m) => !Number.isNaN(Date.parse(m.created_at))));
    for (const client_id of ['', 'a b', 'x'.repeat(101), 5]) {
      const res = await api(`/${id}/messages`, { method: 'POST', body: JSON.stringify({ content: 'x', client_id }) });
      assert.equal(res.status, 400, String(client_id));
    }
  });

  it('keeps what an answer had sent when its connection dies, marked incomplete', async () => {
    const id = await create('Cut');
    const text = await say(id, { content: 'please [fail-midway] now' }).catch(() => 'reset');
    assert.doesNotMatch(text, /event: done/);
    const [mine, partial] = await messages(id);
    assert.equal(mine.content, 'please [fail-midway] now');
    assert.equal(partial.incomplete, true);
    assert.match(partial.content, /^You wrote/);
  });

  it('answers an id whose escapes are broken with 404, never 500', async () => {
    for (const [method, path] of [['GET', '/%E0%A4%A'], ['PATCH', '/%E0%A4%A'], ['POST', '/%E0%A4%A/messages']]) {
      const res = await api(path, { method, body: method === 'GET' ? undefined : '{"title":"x","content":"x"}' });
      assert.equal(res.status, 404, `${method} ${path}`);
    }
  });

  it('seeds a long conversation for the development user', async () => {
    const dev = createBackend({ port: 0, quiet: true, devToken: 'dev-token-0123456789abcdef' });
    const url = await dev.listen();
    try {
      const seed = (body) =>
        fetch(`${url}/v1/dev/seed-conversation`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      assert.equal((await seed({ messages: 10001 })).status, 400);
      const { id } = await (await seed({ messages: 2000 })).json();
      const res = await fetch(`${url}/v1/chat/conversations/${id}`, { headers: { Authorization: 'Bearer dev-token-0123456789abcdef' } });
      const conv = await res.json();
      assert.equal(conv.messages.length, 2000);
      assert.deepEqual([conv.messages[0].role, conv.messages[1].role], ['user', 'assistant']);
    } finally {
      await dev.close();
    }
  });
});

describe('static web client', () => {
  it('serves files, falls back to index.html, and stays inside its root', async () => {
    assert.equal(await (await fetch(`${base}/assets/a.js`)).text(), 'export {}');
    assert.match(await (await fetch(`${base}/chat/123`)).text(), /id="root"/);
    const escape = await fetch(`${base}/..%2f..%2f..%2fetc%2fpasswd`);
    assert.doesNotMatch(await escape.text(), /root:/);
    // Broken escapes are the app's to show as Not Found.
    const broken = await fetch(`${base}/chat/%E0%A4%A`);
    assert.equal(broken.status, 200);
    assert.match(await broken.text(), /id="root"/);
  });
});

describe('state file', () => {
  const dir = mkdtempSync(join(tmpdir(), 'ornix-state-'));

  async function start(stateFile, extra = {}) {
    const b = createBackend({ port: 0, quiet: true, chunkDelayMs: 0, stateFile, ...extra });
    return { b, url: await b.listen() };
  }

  async function signInAt(url) {
    const { verifier, challenge } = pkce();
    const res = await fetch(`${url}/v1/user/auth/google/start?${new URLSearchParams({ app: APP, code_challenge: challenge, app_state: 's' })}`, {
      redirect: 'manual',
    });
    const code = new URL(res.headers.get('location')).searchParams.get('code');
    const ex = await fetch(`${url}/v1/user/auth/google/exchange`, {
      method: 'POST',
      body: JSON.stringify({ code, code_verifier: verifier }),
    });
    return ex.json();
  }

  it('keeps sessions, settings and conversations across a restart, and no token in the file', async () => {
    const file = join(dir, 'nested', 'state.json');
    const first = await start(file);
    const tokens = await signInAt(first.url);
    const auth = { Authorization: `Bearer ${tokens.access_token}` };
    const conv = await (await fetch(`${first.url}/v1/chat/conversations`, { method: 'POST', headers: auth, body: '{}' })).json();
    await fetch(`${first.url}/v1/user/privacy-settings`, {
      method: 'PUT',
      headers: auth,
      body: JSON.stringify({ settings: { pushNotifications: false } }),
    });
    await first.b.close();

    const text = readFileSync(file, 'utf8');
    assert.ok(!text.includes(tokens.access_token) && !text.includes(tokens.refresh_token));
    assert.equal(statSync(file).mode & 0o777, 0o600);

    const second = await start(file);
    try {
      const me = await fetch(`${second.url}/v1/user/me`, { headers: auth });
      assert.equal(me.status, 200);
      assert.equal((await me.json()).email, 'google-user@google.example.test');
      const list = await (await fetch(`${second.url}/v1/chat/conversations`, { headers: auth })).json();
      assert.deepEqual(list.conversations.map((c) => c.id), [conv.id]);
      const settings = await (await fetch(`${second.url}/v1/user/privacy-settings`, { headers: auth })).json();
      assert.equal(settings.settings.pushNotifications, false);
      const renew = () =>
        fetch(`${second.url}/v1/user/auth/refresh`, {
          method: 'POST',
          body: JSON.stringify({ refresh_token: tokens.refresh_token }),
        });
      assert.equal((await renew()).status, 200);
      assert.equal((await renew()).status, 401);
    } finally {
      await second.b.close();
    }
  });

  it('keeps no development token: it is good for the run that was given it', async () => {
    const file = join(dir, 'dev-token.json');
    const first = await start(file, { devToken: 'first-dev-token-0123456789' });
    const me = (url, t) => fetch(`${url}/v1/user/me`, { headers: { Authorization: `Bearer ${t}` } });
    assert.equal((await me(first.url, 'first-dev-token-0123456789')).status, 200);
    await fetch(`${first.url}/v1/user/privacy-settings`, {
      method: 'PUT',
      headers: { Authorization: 'Bearer first-dev-token-0123456789' },
      body: JSON.stringify({ settings: { shareUsageData: true } }),
    });
    await first.b.close();
    const second = await start(file, { devToken: 'second-dev-token-0123456789' });
    try {
      assert.equal((await me(second.url, 'first-dev-token-0123456789')).status, 401);
      assert.equal((await me(second.url, 'second-dev-token-0123456789')).status, 200);
    } finally {
      await second.b.close();
    }
  });

  it('moves a file it cannot read as its state aside and starts empty', async () => {
    // A state the backend writes, with one part replaced.
    const good = {
      version: 1,
      users: [['u', { id: 'u', email: 'u@example.test', name: null, accountType: null }]],
      tokens: [['k', { userId: 'u', expires: null }]],
      refreshTokens: [['r', 'u']],
      settings: [['u', { pushNotifications: true }]],
      devices: [['d', { userId: 'u', token: 'ab' }]],
      conversations: [['c', { id: 'c', userId: 'u', title: '', messages: [{ id: 'm', role: 'user', content: 'hi' }] }]],
      connected: [{ userId: 'u', connector: 'example' }],
    };
    const variant = (patch) => JSON.stringify({ ...good, ...patch });
    const fullText = variant({});
    const cases = [
      ['not JSON', '{'],
      ['cut short', fullText.slice(0, fullText.length / 2)],
      ['empty', ''],
      ['not an object', '[]'],
      ['another version', variant({ version: 2 })],
      ['a map that is no list', variant({ users: {} })],
      ['an entry that is no pair', variant({ tokens: [['k']] })],
      ['a user under another id', variant({ users: [['u', { id: 'v', email: 'u@example.test', name: null, accountType: null }]] })],
      ['a user without an e-mail address', variant({ users: [['u', { id: 'u', email: 5, name: null, accountType: null }]] })],
      ['a token without its user', variant({ tokens: [['k', { expires: null }]] })],
      ['a token of an unknown user', variant({ tokens: [['k', { userId: 'nobody', expires: null }]] })],
      ['a token that expires at no time', variant({ tokens: [['k', { userId: 'u', expires: 'soon' }]] })],
      ['a refresh token of an unknown user', variant({ refreshTokens: [['r', 'nobody']] })],
      ['settings that are no switches', variant({ settings: [['u', { pushNotifications: 'yes' }]] })],
      ['a device without its token', variant({ devices: [['d', { userId: 'u' }]] })],
      ['a conversation without messages', variant({ conversations: [['c', { id: 'c', userId: 'u', title: '' }]] })],
      ['a message that is no text', variant({ conversations: [['c', { id: 'c', userId: 'u', title: '', messages: [{ id: 'm', role: 'user', content: {} }] }]] })],
      ['a connection of an unknown user', variant({ connected: [{ userId: 'nobody', connector: 'example' }] })],
      ['larger than a state can be', ' '.repeat(STATE_FILE_MAX_BYTES + 1)],
    ];
    const kept = join(dir, 'good.json');
    writeFileSync(kept, fullText);
    const state = loadState(kept);
    assert.equal(state.users.get('u').email, 'u@example.test');
    assert.equal(state.conversations.get('c').messages[0].content, 'hi');
    for (const [name, text] of cases) {
      const sub = mkdtempSync(join(dir, 'bad-'));
      const file = join(sub, 'state.json');
      writeFileSync(file, text);
      const errors = [];
      const original = console.error;
      console.error = (m) => errors.push(String(m));
      try {
        assert.equal(loadState(file), null, name);
      } finally {
        console.error = original;
      }
      const aside = readdirSync(sub).filter((f) => f.startsWith('state.json.unreadable-'));
      assert.equal(aside.length, 1, name);
      assert.equal(readFileSync(join(sub, aside[0]), 'utf8'), text, name);
      assert.match(errors.join('\n'), /unreadable/, name);
    }
    assert.equal(loadState(join(dir, 'absent.json')), null);
  });
});

describe('without a web client', () => {
  it('answers a page of the web deployment with a page that says how to serve one', async () => {
    const bare = createBackend({ port: 0, quiet: true });
    const url = await bare.listen();
    try {
      const res = await fetch(`${url}/integrations/mcp/callback?code=c&state=s`);
      assert.equal(res.status, 404);
      assert.match(res.headers.get('content-type'), /text\/html/);
      assert.match(await res.text(), /--web-root/);
      const api = await fetch(`${url}/v1/nothing-here`);
      assert.equal((await api.json()).error, 'not_found');
    } finally {
      await bare.close();
    }
  });
});
