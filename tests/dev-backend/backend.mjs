// A development stand-in for the chat backend: sign-in starts and exchanges,
// the user's privacy settings, native push devices, streamed chat answers and
// connector authorisations. State lives in memory and ends with the process,
// unless a state file keeps it across restarts (sessions, settings, devices,
// conversations, connections).
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { readFile, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { dirname, extname, join, resolve, sep } from 'node:path';

const CODE_TTL_MS = 5 * 60 * 1000;
// S256 challenges are the base64url SHA-256 of the verifier: 43 characters.
const CHALLENGE_RE = /^[A-Za-z0-9_-]{43}$/;
const MAX_BODY = 64 * 1024;
const SCHEME_RE = /^[A-Za-z][A-Za-z0-9+.-]*$/;

export const DEFAULTS = {
  host: '127.0.0.1',
  port: 8787,
  publicUrl: null, // defaults to http://<host>:<port>
  webOrigin: null, // origin of the web deployment; defaults to publicUrl
  webRoot: null,
  appIds: ['com.ornix.chat', 'com.ornix.chat.dev', 'com.ornix.chat.local'],
  allowOrigins: ['ornix://localhost', 'http://127.0.0.1:5173', 'http://localhost:5173'],
  chunkDelayMs: 30,
  answerDelayMs: 0,
  pushEnabled: true,
  authError: null,
  devToken: null,
  accessTtlMs: 0, // 0: access tokens do not expire
  stateFile: null, // where the state outlives the process; null: memory only
  quiet: false,
};

const STATE_VERSION = 1;
const SAVE_DELAY_MS = 50;

// The answer to a message that mentions "markdown": most of what answers use.
const MARKDOWN_SAMPLE = [
  '## A short guide',
  '',
  'Answers may use **bold**, *emphasis*, `inline code` and [links](https://example.test/guide).',
  '',
  '1. First step',
  '2. Second step',
  '   - a detail',
  '',
  '| Option | Default | Meaning |',
  '|:-------|:-------:|--------:|',
  '| `--port` | 8787 | where to listen |',
  '| `--quiet` | off | no request log |',
  '',
  '```sh',
  'node tests/dev-backend/server.mjs --port 8787',
  '```',
  '',
  '> Raw HTML such as <b>this</b> shows as text.',
].join('\n');

const token = (n = 24) => randomBytes(n).toString('base64url');
const s256 = (text) => createHash('sha256').update(text, 'utf8').digest('base64url');
// Tokens are kept (and saved) only as digests: the state file holds nothing
// that signs anyone in.
const tokenKey = (text) => s256(`token:${text}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A path segment with its escapes undone, or null when they are broken
// ("%E0%A4%A"): an address is outside input, never a reason for a 500.
const decodeSegment = (text) => {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
};
// A message the client sent under its own id, so that sending it again
// (after a failure it could not see the end of) answers it again instead of
// adding it twice.
const CLIENT_ID_RE = /^[A-Za-z0-9_-]{1,100}$/;
// Deleted conversations can be restored for this long.
const TRASH_MS = 10 * 60 * 1000;
const MAX_TITLE = 80;
const MAX_QUERY = 200;

class HttpError extends Error {
  constructor(status, message, code) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
};

export function createBackend(options = {}) {
  const opts = { ...DEFAULTS, ...options };
  const state = {
    users: new Map(), // id -> { id, email, name, accountType }
    tokens: new Map(), // tokenKey(access token) -> { userId, expires (ms, or null: never) }
    refreshTokens: new Map(), // tokenKey(refresh token) -> user id; each is good for one renewal
    codes: new Map(), // sign-in code -> { provider, challenge, userId, expires }
    settings: new Map(), // user id -> settings object
    devices: new Map(), // device id -> { userId, ...registration }
    conversations: new Map(), // id -> { id, userId, title, messages, createdAt, updatedAt, deletedAt }
    connectorTickets: new Map(), // ticket -> { redirectUri, state, userId }
    connectorCodes: new Map(), // code -> { state, userId }
    connected: [],
    faults: [], // { method, path, status, drop, remaining } for tests
    held: new Set(), // release functions of answers waiting after their first piece
  };
  let publicUrl = opts.publicUrl;
  let webOrigin = opts.webOrigin;

  function userFor(provider, hint) {
    const id = `${provider}-${hint}`;
    if (!state.users.has(id)) {
      state.users.set(id, { id, email: `${hint}@${provider}.example.test`, name: null, accountType: null });
    }
    return state.users.get(id);
  }

  function issueTokens(user) {
    const access = `at_${token()}`;
    const refresh = `rt_${token()}`;
    state.tokens.set(tokenKey(access), {
      userId: user.id,
      expires: opts.accessTtlMs > 0 ? Date.now() + opts.accessTtlMs : null,
    });
    state.refreshTokens.set(tokenKey(refresh), user.id);
    return {
      access_token: access,
      refresh_token: refresh,
      token_type: 'bearer',
      expires_in: opts.accessTtlMs > 0 ? Math.ceil(opts.accessTtlMs / 1000) : null,
      user: publicUser(user),
    };
  }

  const publicUser = (u) => ({ id: u.id, email: u.email, name: u.name, account_type: u.accountType });

  const persisted = opts.stateFile ? loadState(opts.stateFile) : null;
  if (persisted) {
    for (const key of PERSISTED) state[key] = persisted[key];
    if (!opts.quiet) console.error(`state restored from ${opts.stateFile}`);
  }
  let saveTimer = null;
  function save() {
    if (!opts.stateFile) return;
    clearTimeout(saveTimer);
    saveTimer = null;
    saveState(opts.stateFile, state);
  }
  function saveSoon() {
    if (opts.stateFile && saveTimer === null) saveTimer = setTimeout(save, SAVE_DELAY_MS);
  }

  // The development token never expires: it has no refresh token to renew it.
  const devTokenKey = opts.devToken ? tokenKey(opts.devToken) : null;
  // It belongs to this run only: a state file never keeps it.
  if (opts.devToken) state.tokens.set(devTokenKey, { userId: userFor('dev', 'dev').id, expires: null, dev: true });

  function requireUser(req) {
    const auth = req.headers.authorization ?? '';
    const m = /^Bearer (\S+)$/.exec(auth);
    const entry = m ? state.tokens.get(tokenKey(m[1])) : undefined;
    if (!entry) throw new HttpError(401, 'Sign in required', 'unauthorized');
    if (entry.expires !== null && entry.expires <= Date.now()) {
      throw new HttpError(401, 'The access token has expired', 'token_expired');
    }
    return state.users.get(entry.userId);
  }

  function settingsOf(userId) {
    if (!state.settings.has(userId)) state.settings.set(userId, { pushNotifications: true, shareUsageData: false });
    return state.settings.get(userId);
  }

  // The only places a sign-in may return to: an app of ours by its scheme.
  function appReturn(app) {
    if (!app) return null;
    if (!SCHEME_RE.test(app) || !opts.appIds.includes(app)) {
      throw new HttpError(400, `Unknown app "${String(app).slice(0, 80)}"`, 'invalid_app');
    }
    return app;
  }

  function startSignIn(res, provider, query, userHint) {
    const app = appReturn(query.get('app'));
    if (!app) {
      throw new HttpError(
        400,
        'The development backend finishes sign-ins only in the app (missing app parameters); use --dev-token in a browser',
        'app_required',
      );
    }
    const appState = query.get('app_state') ?? '';
    // Like a real identity provider: no sign-in without PKCE.
    const challenge = query.get('code_challenge') ?? '';
    if (!CHALLENGE_RE.test(challenge)) {
      throw new HttpError(400, 'A code_challenge (S256, base64url) is required', 'invalid_request');
    }
    const back = new URL(`${app}://auth/${provider}`);
    if (opts.authError) {
      back.searchParams.set('error', opts.authError);
    } else {
      const code = `c_${token()}`;
      state.codes.set(code, {
        provider,
        challenge,
        userId: userFor(provider, userHint).id,
        expires: Date.now() + CODE_TTL_MS,
      });
      back.searchParams.set('code', code);
    }
    back.searchParams.set('state', appState);
    res.writeHead(302, { Location: back.href, 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(`<!doctype html><p>Continue in the app: <a href="${escapeHtml(back.href)}">open ORNIX Chat</a></p>`);
  }

  function exchange(provider, body) {
    const code = typeof body.code === 'string' ? body.code : '';
    const entry = state.codes.get(code);
    state.codes.delete(code);
    if (!entry || entry.provider !== provider || entry.expires < Date.now()) {
      throw new HttpError(400, 'The sign-in code is unknown, used or expired', 'invalid_grant');
    }
    const verifier = typeof body.code_verifier === 'string' ? body.code_verifier : '';
    if (!/^[A-Za-z0-9._~-]{43,128}$/.test(verifier) || s256(verifier) !== entry.challenge) {
      throw new HttpError(400, 'The code verifier does not match the code challenge', 'invalid_grant');
    }
    return issueTokens(state.users.get(entry.userId));
  }

  // Rotates: the refresh token is spent, and the answer carries a new one.
  function renew(body) {
    const presented = typeof body.refresh_token === 'string' ? body.refresh_token : '';
    const userId = state.refreshTokens.get(tokenKey(presented));
    state.refreshTokens.delete(tokenKey(presented));
    if (!userId) throw new HttpError(401, 'The refresh token is unknown or used', 'invalid_grant');
    const tokens = issueTokens(state.users.get(userId));
    delete tokens.user;
    return tokens;
  }

  const FAULT_METHODS = new Set(['GET', 'POST', 'PUT', 'PATCH', 'DELETE']);

  // A fault makes the next requests to one path fail: with an HTTP status,
  // by dropping the connection as a network that went away does, or by never
  // answering, as a connection that died without a reset does.
  function readFault(body) {
    const path = body.path;
    if (typeof path !== 'string' || !/^\/v1\/[\x21-\x7e]{0,200}$/.test(path) || path.startsWith('/v1/dev/')) {
      throw new HttpError(400, 'path must be a backend path under /v1/ (not /v1/dev/)', 'invalid_request');
    }
    const method = body.method ?? null;
    if (method !== null && !FAULT_METHODS.has(method)) throw new HttpError(400, 'unknown method', 'invalid_request');
    const drop = body.drop === true;
    const hang = body.hang === true;
    if (drop && hang) throw new HttpError(400, 'drop and hang exclude each other', 'invalid_request');
    const status = body.status ?? (drop || hang ? null : 503);
    if (!drop && !hang && !(Number.isInteger(status) && status >= 400 && status <= 599)) {
      throw new HttpError(400, 'status must be 400 to 599, or drop or hang true', 'invalid_request');
    }
    const count = body.count ?? null;
    if (count !== null && !(Number.isInteger(count) && count >= 1 && count <= 10000)) {
      throw new HttpError(400, 'count must be 1 to 10000', 'invalid_request');
    }
    return { method, path, status, drop, hang, remaining: count };
  }

  function takeFault(method, path) {
    const fault = state.faults.find((f) => f.path === path && (f.method === null || f.method === method));
    if (!fault) return null;
    if (fault.remaining !== null) {
      fault.remaining -= 1;
      if (fault.remaining === 0) state.faults.splice(state.faults.indexOf(fault), 1);
    }
    return fault;
  }

  function appParams(src) {
    const out = new URLSearchParams();
    for (const k of ['app', 'code_challenge', 'app_state']) {
      if (typeof src[k] === 'string' && src[k]) out.set(k, src[k]);
    }
    return out;
  }

  function answerFor(content) {
    let text = `You wrote: "${content.slice(0, 200)}".\n\nThis answer comes from the development backend and arrives in small pieces, so you can watch it stream.`;
    if (/\bcode\b/i.test(content)) text = '```js\nconsole.log("hello from the development backend");\n```';
    if (/\blong\b/i.test(content)) {
      text += '\n\n' + 'The development backend keeps talking to make this answer long. '.repeat(8);
    }
    if (/\blink\b/i.test(content)) text += '\n\nRead [the guide](https://example.test/guide) for more.';
    if (/\bmarkdown\b/i.test(content)) text = MARKDOWN_SAMPLE;
    return text;
  }

  // The user's message goes into the conversation (or, sent again under the
  // same client id, stays where it is and loses the answer after it), then the
  // answer streams. An answer whose reader goes away is kept as far as it
  // went, marked incomplete, as the page showed it.
  async function streamAnswer(req, res, conv, content, clientId) {
    const text = answerFor(content);
    const now = Date.now();
    const again = clientId ? conv.messages.findIndex((m) => m.role === 'user' && m.clientId === clientId) : -1;
    if (again >= 0) conv.messages.splice(again + 1);
    else conv.messages.push({ id: `m_${token(6)}`, role: 'user', content, createdAt: now, ...(clientId ? { clientId } : {}) });
    conv.updatedAt = now;
    res.writeHead(200, {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-store',
      Connection: 'keep-alive',
      ...corsHeaders(req),
    });
    let closed = false;
    res.on('close', () => {
      closed = true;
    });
    if (opts.answerDelayMs > 0) await sleep(opts.answerDelayMs);
    const pieces = text.match(/\S+\s*|\s+/g) ?? [];
    const hold = content.includes('[wait-for-release]');
    // Tests of a connection that dies mid-answer: two pieces, then a reset.
    const failMidway = content.includes('[fail-midway]');
    let sent = '';
    const keepPartial = () => {
      if (!sent) return;
      conv.messages.push({ id: `m_${token(6)}`, role: 'assistant', content: sent, createdAt: Date.now(), incomplete: true });
      saveSoon();
    };
    for (let i = 0; i < pieces.length && !closed; i += 3) {
      if (failMidway && i === 6) {
        keepPartial();
        res.destroy();
        return;
      }
      const piece = pieces.slice(i, i + 3).join('');
      res.write(`event: delta\ndata: ${JSON.stringify({ text: piece })}\n\n`);
      sent += piece;
      if (hold && i === 0) {
        // Tests decide when this answer goes on (POST /v1/dev/release-answers).
        await new Promise((release) => {
          state.held.add(release);
          res.on('close', () => {
            state.held.delete(release);
            release();
          });
        });
      }
      if (opts.chunkDelayMs > 0) await sleep(opts.chunkDelayMs);
    }
    if (closed) {
      keepPartial();
      return;
    }
    const id = `m_${token(6)}`;
    conv.messages.push({ id, role: 'assistant', content: text, createdAt: Date.now() });
    conv.updatedAt = Date.now();
    res.end(`event: done\ndata: ${JSON.stringify({ message_id: id })}\n\n`);
  }

  function corsHeaders(req) {
    const origin = req.headers.origin;
    const allowed = new Set([...opts.allowOrigins, new URL(publicUrl).origin, webOrigin]);
    if (!origin || !allowed.has(origin)) return {};
    return {
      'Access-Control-Allow-Origin': origin,
      'Access-Control-Allow-Headers': 'Authorization, Content-Type, Accept',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
      'Access-Control-Max-Age': '600',
      Vary: 'Origin',
    };
  }

  async function readJson(req) {
    const chunks = [];
    let size = 0;
    for await (const chunk of req) {
      size += chunk.length;
      if (size > MAX_BODY) throw new HttpError(413, 'Request body too large', 'too_large');
      chunks.push(chunk);
    }
    const raw = Buffer.concat(chunks).toString('utf8');
    if (!raw) return {};
    let value;
    try {
      value = JSON.parse(raw);
    } catch {
      throw new HttpError(400, 'The request body is not valid JSON', 'invalid_json');
    }
    if (!value || typeof value !== 'object' || Array.isArray(value)) {
      throw new HttpError(400, 'The request body must be a JSON object', 'invalid_json');
    }
    return value;
  }

  function send(req, res, status, body) {
    const headers = { 'Cache-Control': 'no-store', ...corsHeaders(req) };
    if (body === undefined) {
      res.writeHead(status, headers);
      res.end();
      return;
    }
    res.writeHead(status, { ...headers, 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  }

  async function serveStatic(req, res, pathname) {
    if (!opts.webRoot || (req.method !== 'GET' && req.method !== 'HEAD')) return false;
    const root = resolve(opts.webRoot);
    const candidates = [pathname, `${pathname}.html`, join(pathname, 'index.html'), '/index.html'];
    for (const candidate of candidates) {
      const file = resolve(root, `.${candidate}`);
      if (file !== root && !file.startsWith(root + sep)) continue;
      try {
        if (!(await stat(file)).isFile()) continue;
        const data = await readFile(file);
        res.writeHead(200, { 'Content-Type': MIME[extname(file)] ?? 'application/octet-stream' });
        res.end(req.method === 'HEAD' ? undefined : data);
        return true;
      } catch {
        // try the next candidate
      }
    }
    return false;
  }

  const routes = [];
  const route = (method, pattern, handler) => routes.push({ method, pattern, handler });

  route('GET', /^\/v1\/user\/auth\/google\/start$/, (req, res, _m, q) => {
    startSignIn(res, 'google', q, 'google-user');
  });
  route('GET', /^\/v1\/auth\/entra\/start\/([^/]+)$/, (req, res, m, q) => {
    const org = decodeSegment(m[1]) ?? '';
    if (!/^[A-Za-z0-9.-]{1,64}$/.test(org)) throw new HttpError(400, 'Unknown organisation', 'org_not_found');
    startSignIn(res, 'entra', q, org.toLowerCase());
  });
  route('POST', /^\/v1\/auth\/entra\/discover$/, async (req, res) => {
    const body = await readJson(req);
    const email = typeof body.email === 'string' ? body.email.trim() : '';
    const m = /^[^@\s]+@([A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+)$/.exec(email);
    if (!m) throw new HttpError(400, 'Enter a valid work e-mail address', 'invalid_email');
    const org = m[1].split('.')[0].toLowerCase();
    const url = new URL(`/v1/auth/entra/start/${encodeURIComponent(org)}`, publicUrl);
    url.search = appParams(body).toString();
    send(req, res, 200, { authorize_url: url.href, organisation: org });
  });
  route('POST', /^\/v1\/user\/auth\/google\/exchange$/, async (req, res) => {
    send(req, res, 200, exchange('google', await readJson(req)));
  });
  route('POST', /^\/v1\/auth\/entra\/exchange$/, async (req, res) => {
    send(req, res, 200, exchange('entra', await readJson(req)));
  });
  route('POST', /^\/v1\/user\/auth\/refresh$/, async (req, res) => {
    send(req, res, 200, renew(await readJson(req)));
  });
  route('POST', /^\/v1\/user\/auth\/apple\/native$/, async (req, res) => {
    const body = await readJson(req);
    if (typeof body.identity_token !== 'string' || !body.identity_token || typeof body.nonce !== 'string') {
      throw new HttpError(400, 'identity_token and nonce are required', 'invalid_request');
    }
    const user = userFor('apple', createHash('sha256').update(body.identity_token).digest('hex').slice(0, 10));
    if (typeof body.first_name === 'string') user.name = [body.first_name, body.last_name].filter(Boolean).join(' ');
    send(req, res, 200, issueTokens(user));
  });
  route('GET', /^\/v1\/user\/me$/, (req, res) => send(req, res, 200, publicUser(requireUser(req))));
  route('PUT', /^\/v1\/user\/profile$/, async (req, res) => {
    const user = requireUser(req);
    const body = await readJson(req);
    const name = typeof body.name === 'string' ? body.name.trim() : '';
    if (!name || name.length > 120) throw new HttpError(400, 'Enter a name of up to 120 characters', 'invalid_name');
    user.name = name;
    if (body.account_type === 'personal' || body.account_type === 'business') user.accountType = body.account_type;
    send(req, res, 200, publicUser(user));
  });
  route('GET', /^\/v1\/user\/privacy-settings$/, (req, res) => {
    send(req, res, 200, { settings: settingsOf(requireUser(req).id) });
  });
  route('PUT', /^\/v1\/user\/privacy-settings$/, async (req, res) => {
    const user = requireUser(req);
    const body = await readJson(req);
    if (!body.settings || typeof body.settings !== 'object') throw new HttpError(400, 'settings are required', 'invalid_request');
    const current = settingsOf(user.id);
    for (const key of Object.keys(current)) {
      if (typeof body.settings[key] === 'boolean') current[key] = body.settings[key];
    }
    send(req, res, 200, { settings: current });
  });
  route('GET', /^\/v1\/notifications\/native-push\/config$/, (req, res) => {
    requireUser(req);
    send(req, res, 200, { enabled: opts.pushEnabled });
  });
  route('POST', /^\/v1\/notifications\/native-push\/devices$/, async (req, res) => {
    const user = requireUser(req);
    const body = await readJson(req);
    if (typeof body.token !== 'string' || !/^[0-9A-Fa-f]{64,}$/.test(body.token)) {
      throw new HttpError(400, 'A push token is required', 'invalid_token');
    }
    // One registration per user and push token: a repeated registration
    // answers the id it already has.
    const known = [...state.devices.entries()].find(([, d]) => d.userId === user.id && d.token === body.token);
    const id = known ? known[0] : `dev_${token(9)}`;
    const keep = ['token', 'topic', 'environment', 'platform', 'appVersion', 'device_name', 'locale'];
    state.devices.set(id, { userId: user.id, ...Object.fromEntries(keep.map((k) => [k, body[k] ?? null])) });
    send(req, res, 201, { id });
  });
  route('DELETE', /^\/v1\/notifications\/native-push\/devices\/([^/]+)$/, (req, res, m) => {
    const user = requireUser(req);
    const id = decodeSegment(m[1]);
    const device = id === null ? undefined : state.devices.get(id);
    if (!device || device.userId !== user.id) throw new HttpError(404, 'No such device', 'not_found');
    state.devices.delete(id);
    send(req, res, 204);
  });
  const iso = (ms) => (Number.isFinite(ms) ? new Date(ms).toISOString() : null);
  const summary = (c) => ({ id: c.id, title: c.title, updated_at: iso(c.updatedAt ?? c.createdAt) });
  const publicMessage = (m) => ({
    id: m.id,
    role: m.role,
    content: m.content,
    created_at: iso(m.createdAt),
    ...(m.clientId ? { client_id: m.clientId } : {}),
    ...(m.incomplete ? { incomplete: true } : {}),
  });
  // Conversations in the trash longer than TRASH_MS are gone for good.
  function emptyTrash() {
    const now = Date.now();
    for (const [id, c] of state.conversations) {
      if (c.deletedAt && c.deletedAt + TRASH_MS <= now) state.conversations.delete(id);
    }
  }
  const readTitle = (body) => {
    const title = typeof body.title === 'string' ? body.title.trim() : null;
    if (title === null || title.length > MAX_TITLE) {
      throw new HttpError(400, `A title of up to ${MAX_TITLE} characters is required`, 'invalid_title');
    }
    return title;
  };
  route('GET', /^\/v1\/chat\/conversations$/, (req, res, _m, q) => {
    const user = requireUser(req);
    emptyTrash();
    // Search: the title or any message holds the words, in any case.
    const query = (q.get('q') ?? '').trim().toLowerCase().slice(0, MAX_QUERY);
    const holds = (text) => text.toLowerCase().includes(query);
    const list = [...state.conversations.values()]
      .filter((c) => c.userId === user.id && !c.deletedAt)
      .filter((c) => !query || holds(c.title) || c.messages.some((m) => holds(m.content)))
      .map((c, order) => ({ c, order }))
      // Newest activity first; equal times keep the newest created first.
      .sort((a, b) => (b.c.updatedAt ?? 0) - (a.c.updatedAt ?? 0) || b.order - a.order)
      .map(({ c }) => summary(c));
    send(req, res, 200, { conversations: list });
  });
  route('POST', /^\/v1\/chat\/conversations$/, async (req, res) => {
    const user = requireUser(req);
    const body = await readJson(req);
    const id = `c_${token(6)}`;
    const title = typeof body.title === 'string' ? body.title.slice(0, MAX_TITLE) : '';
    const now = Date.now();
    state.conversations.set(id, { id, userId: user.id, title, messages: [], createdAt: now, updatedAt: now });
    send(req, res, 201, { ...summary(state.conversations.get(id)), messages: [] });
  });
  // The caller's conversation; one in the trash only where `deleted` says.
  const ownConversation = (req, m, { deleted = false } = {}) => {
    const user = requireUser(req);
    emptyTrash();
    const id = decodeSegment(m[1]);
    const conv = id === null ? undefined : state.conversations.get(id);
    if (!conv || conv.userId !== user.id || !!conv.deletedAt !== deleted) {
      throw new HttpError(404, 'No such conversation', 'not_found');
    }
    return conv;
  };
  route('GET', /^\/v1\/chat\/conversations\/([^/]+)$/, (req, res, m) => {
    const conv = ownConversation(req, m);
    send(req, res, 200, { ...summary(conv), messages: conv.messages.map(publicMessage) });
  });
  route('PATCH', /^\/v1\/chat\/conversations\/([^/]+)$/, async (req, res, m) => {
    const conv = ownConversation(req, m);
    conv.title = readTitle(await readJson(req));
    send(req, res, 200, summary(conv));
  });
  route('DELETE', /^\/v1\/chat\/conversations\/([^/]+)$/, (req, res, m) => {
    ownConversation(req, m).deletedAt = Date.now();
    send(req, res, 204);
  });
  route('POST', /^\/v1\/chat\/conversations\/([^/]+)\/restore$/, (req, res, m) => {
    const conv = ownConversation(req, m, { deleted: true });
    delete conv.deletedAt;
    send(req, res, 200, summary(conv));
  });
  route('POST', /^\/v1\/chat\/conversations\/([^/]+)\/messages$/, async (req, res, m) => {
    const conv = ownConversation(req, m);
    const body = await readJson(req);
    const content = typeof body.content === 'string' ? body.content.trim() : '';
    if (!content) throw new HttpError(400, 'The message is empty', 'invalid_request');
    const clientId = body.client_id ?? null;
    if (clientId !== null && (typeof clientId !== 'string' || !CLIENT_ID_RE.test(clientId))) {
      throw new HttpError(400, 'client_id must be 1 to 100 characters of A-Z a-z 0-9 _ -', 'invalid_request');
    }
    await streamAnswer(req, res, conv, content, clientId);
  });
  route('POST', /^\/v1\/integrations\/mcp\/authorize$/, async (req, res) => {
    const user = requireUser(req);
    const body = await readJson(req);
    const expected = `${webOrigin}/integrations/mcp/callback`;
    if (body.redirect_uri !== expected) throw new HttpError(400, `redirect_uri must be ${expected}`, 'invalid_redirect');
    if (typeof body.state !== 'string' || !body.state || body.state.length > 200) {
      throw new HttpError(400, 'A state is required', 'invalid_request');
    }
    const ticket = token();
    state.connectorTickets.set(ticket, { redirectUri: expected, state: body.state, userId: user.id });
    send(req, res, 200, { authorize_url: new URL(`/v1/integrations/mcp/consent?ticket=${ticket}`, publicUrl).href });
  });
  route('GET', /^\/v1\/integrations\/mcp\/consent$/, (req, res, _m, q) => {
    const ticket = state.connectorTickets.get(q.get('ticket') ?? '');
    state.connectorTickets.delete(q.get('ticket') ?? '');
    if (!ticket) throw new HttpError(400, 'Unknown or used authorisation', 'invalid_request');
    const code = `mc_${token()}`;
    state.connectorCodes.set(code, { state: ticket.state, userId: ticket.userId });
    const back = new URL(ticket.redirectUri);
    back.searchParams.set('code', code);
    back.searchParams.set('state', ticket.state);
    res.writeHead(302, { Location: back.href, 'Cache-Control': 'no-store' });
    res.end();
  });
  route('POST', /^\/v1\/integrations\/mcp\/complete$/, async (req, res) => {
    const user = requireUser(req);
    const body = await readJson(req);
    const entry = state.connectorCodes.get(typeof body.code === 'string' ? body.code : '');
    if (!entry || entry.userId !== user.id || entry.state !== body.state) {
      throw new HttpError(400, 'The connector code is unknown or does not match', 'invalid_grant');
    }
    state.connectorCodes.delete(body.code);
    state.connected.push({ userId: user.id, connector: 'example' });
    send(req, res, 200, { connected: true });
  });
  // For tests: what the backend holds now (no tokens).
  route('GET', /^\/v1\/dev\/state$/, (req, res) => {
    send(req, res, 200, {
      users: [...state.users.values()].map(publicUser),
      settings: Object.fromEntries(state.settings),
      devices: [...state.devices.entries()].map(([id, d]) => ({ id, ...d, token: `${String(d.token).slice(0, 8)}…` })),
      conversations: [...state.conversations.values()].map((c) => ({ id: c.id, userId: c.userId, messages: c.messages.length })),
      connected: state.connected,
    });
  });

  // Test controls. JSON bodies only, so that a web page elsewhere cannot
  // send them without a preflight, which only our own origins pass.
  const requireJson = (req) => {
    if (!/^application\/json\b/.test(req.headers['content-type'] ?? '')) {
      throw new HttpError(415, 'Send the control as application/json', 'unsupported_media_type');
    }
  };
  route('POST', /^\/v1\/dev\/faults$/, async (req, res) => {
    requireJson(req);
    const fault = readFault(await readJson(req));
    state.faults = state.faults.filter((f) => f.path !== fault.path || f.method !== fault.method);
    state.faults.push(fault);
    send(req, res, 201, { faults: state.faults });
  });
  route('DELETE', /^\/v1\/dev\/faults$/, (req, res) => {
    state.faults = [];
    send(req, res, 204);
  });
  route('POST', /^\/v1\/dev\/release-answers$/, (req, res) => {
    requireJson(req);
    const released = state.held.size;
    for (const release of state.held) release();
    state.held.clear();
    send(req, res, 200, { released });
  });
  // A long conversation for a user (the development user by default), for
  // benchmarks and tests of long threads: N messages, alternating roles.
  route('POST', /^\/v1\/dev\/seed-conversation$/, async (req, res) => {
    requireJson(req);
    const body = await readJson(req);
    const userId = body.user ?? 'dev-dev';
    if (typeof userId !== 'string' || !state.users.has(userId)) throw new HttpError(400, 'unknown user', 'invalid_request');
    const count = body.messages;
    if (!Number.isInteger(count) || count < 0 || count > 10000) {
      throw new HttpError(400, 'messages must be 0 to 10000', 'invalid_request');
    }
    const id = `c_${token(6)}`;
    const start = Date.now() - count * 60_000;
    const messages = Array.from({ length: count }, (_, i) => ({
      id: `m_seed_${i}`,
      role: i % 2 === 0 ? 'user' : 'assistant',
      content: i % 2 === 0 ? `Question ${i / 2 + 1}: how does step ${i} work?` : `${answerFor(`step ${i}`)}\n\n${MARKDOWN_SAMPLE}`,
      createdAt: start + i * 60_000,
    }));
    const title = typeof body.title === 'string' ? body.title.slice(0, MAX_TITLE) : `Seeded, ${count} messages`;
    state.conversations.set(id, { id, userId, title, messages, createdAt: start, updatedAt: Date.now() });
    send(req, res, 201, { id });
  });
  route('POST', /^\/v1\/dev\/expire-access-tokens$/, (req, res) => {
    requireJson(req);
    let expired = 0;
    for (const [key, entry] of state.tokens) {
      if (key === devTokenKey) continue;
      entry.expires = 0;
      expired += 1;
    }
    send(req, res, 200, { expired });
  });

  async function handle(req, res) {
    const url = new URL(req.url ?? '/', 'http://backend.invalid');
    if (req.method === 'OPTIONS') {
      send(req, res, 204);
      return;
    }
    const fault = takeFault(req.method, url.pathname);
    if (fault?.drop) {
      req.socket.destroy();
      return;
    }
    if (fault?.hang) {
      await new Promise((resolveClosed) => req.socket.once('close', resolveClosed));
      return;
    }
    if (fault) throw new HttpError(fault.status, 'Injected fault', 'injected_fault');
    const found = routes.find((r) => r.method === req.method && r.pattern.test(url.pathname));
    if (!found) {
      if (!url.pathname.startsWith('/v1/')) {
        // An address whose escapes are broken is still a page of the app,
        // which shows Not Found for it.
        if (await serveStatic(req, res, decodeSegment(url.pathname) ?? '/index.html')) return;
        if (!opts.webRoot && req.method === 'GET') {
          noWebClient(res, url.pathname);
          return;
        }
      }
      throw new HttpError(404, 'Not found', 'not_found');
    }
    await found.handler(req, res, found.pattern.exec(url.pathname), url.searchParams);
    if (req.method !== 'GET') saveSoon();
  }

  const server = createServer((req, res) => {
    const started = Date.now();
    handle(req, res)
      .catch((err) => {
        const status = err instanceof HttpError ? err.status : 500;
        if (status === 500) console.error(err);
        if (!res.headersSent) {
          send(req, res, status, { error: err.code ?? 'server_error', message: status === 500 ? 'Internal error' : err.message });
        } else res.end();
      })
      .finally(() => {
        if (!opts.quiet) {
          // The path only: queries carry sign-in codes and states.
          const path = (req.url ?? '').split('?')[0];
          const outcome = res.headersSent ? res.statusCode : 'dropped';
          console.error(`${req.method} ${path} -> ${outcome} (${Date.now() - started} ms)`);
        }
      });
  });

  return {
    state,
    server,
    listen() {
      return new Promise((resolvePromise, reject) => {
        server.once('error', reject);
        server.listen(opts.port, opts.host, () => {
          const { port } = server.address();
          const host = opts.host.includes(':') ? `[${opts.host}]` : opts.host;
          publicUrl = (publicUrl ?? `http://${host}:${port}`).replace(/\/+$/, '');
          webOrigin = (webOrigin ?? new URL(publicUrl).origin).replace(/\/+$/, '');
          resolvePromise(publicUrl);
        });
      });
    },
    close: () =>
      new Promise((r) => {
        save();
        server.close(() => r());
      }),
  };
}

// Pages of the web deployment (a connector's callback, for one) need the
// built client; say so instead of answering a browser with JSON.
function noWebClient(res, pathname) {
  res.writeHead(404, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(
    '<!doctype html><meta charset="utf-8"><title>No web client here</title>' +
      `<p>The development backend serves no web client, so it has no page at ${escapeHtml(pathname)}.</p>` +
      '<p>Start it with <code>--web-root</code> and a built client (for example <code>build/dev/web-dist</code>); ' +
      '<code>scripts/dev.sh</code> does this. A connector finishes on such a page, which hands it back to the app.</p>',
  );
}

// What a state file keeps: everything but short-lived codes, faults and held answers.
const PERSISTED = ['users', 'tokens', 'refreshTokens', 'settings', 'devices', 'conversations', 'connected'];
const MAPS = PERSISTED.filter((k) => k !== 'connected');

function saveState(file, state) {
  const data = { version: STATE_VERSION, connected: state.connected };
  for (const key of MAPS) data[key] = [...state[key].entries()];
  const now = Date.now();
  data.tokens = data.tokens.filter(([, t]) => !t.dev && (t.expires === null || t.expires > now));
  const temp = `${file}.${process.pid}.tmp`;
  try {
    mkdirSync(dirname(file), { recursive: true, mode: 0o700 });
    writeFileSync(temp, JSON.stringify(data), { mode: 0o600 });
    renameSync(temp, file);
  } catch (err) {
    console.error(`could not save the state to ${file}: ${err.message}`);
  }
}

const isPlainObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const isString = (v) => typeof v === 'string';
const isNullableString = (v) => v === null || isString(v);
// Files written before conversations had times have none.
const isOptionalTime = (v) => v === undefined || Number.isFinite(v);
// A state file larger than this is not one the backend wrote for a developer.
export const STATE_FILE_MAX_BYTES = 64 * 1024 * 1024;

// Each kept map's entries: [key, value] with the value's checks, given the
// users already read (every reference to a user must name one of them).
const ENTRY_CHECKS = {
  users: (key, u) => isPlainObject(u) && u.id === key && isString(u.email) && isNullableString(u.name) &&
    isNullableString(u.accountType),
  tokens: (_key, t, users) => isPlainObject(t) && users.has(t.userId) &&
    (t.expires === null || Number.isFinite(t.expires)),
  refreshTokens: (_key, userId, users) => users.has(userId),
  settings: (key, s, users) => users.has(key) && isPlainObject(s) &&
    Object.values(s).every((v) => typeof v === 'boolean'),
  devices: (_key, d, users) => isPlainObject(d) && users.has(d.userId) && isString(d.token),
  conversations: (key, c, users) => isPlainObject(c) && c.id === key && users.has(c.userId) && isString(c.title) &&
    ['createdAt', 'updatedAt', 'deletedAt'].every((k) => isOptionalTime(c[k])) &&
    Array.isArray(c.messages) &&
    c.messages.every((m) => isPlainObject(m) && isString(m.id) && (m.role === 'user' || m.role === 'assistant') &&
      isString(m.content) && isOptionalTime(m.createdAt) &&
      (m.clientId === undefined || (isString(m.clientId) && CLIENT_ID_RE.test(m.clientId))) &&
      (m.incomplete === undefined || m.incomplete === true)),
};

function readState(text) {
  const data = JSON.parse(text);
  if (!isPlainObject(data) || data.version !== STATE_VERSION) throw new Error('not a state file of this version');
  const out = {};
  for (const key of MAPS) {
    const entries = data[key];
    if (!Array.isArray(entries)) throw new Error(`${key} is not a list`);
    const check = ENTRY_CHECKS[key];
    for (const entry of entries) {
      if (!Array.isArray(entry) || entry.length !== 2 || !isString(entry[0]) || !check(entry[0], entry[1], out.users)) {
        throw new Error(`an entry of ${key} is not one the backend writes`);
      }
    }
    out[key] = new Map(entries);
  }
  const connected = data.connected;
  if (!Array.isArray(connected) || !connected.every((c) => isPlainObject(c) && out.users.has(c.userId) && isString(c.connector))) {
    throw new Error('an entry of connected is not one the backend writes');
  }
  out.connected = connected;
  // A development token belongs to the run that was given it.
  for (const [key, entry] of out.tokens) if (entry.dev) out.tokens.delete(key);
  return out;
}

// The saved state, or null when there is none. A file that does not read as
// ours is moved aside (never lost) and the backend starts empty.
export function loadState(file) {
  let text = null;
  try {
    // Read only what a developer's state can be: a stray file may be anything.
    if (statSync(file).size <= STATE_FILE_MAX_BYTES) text = readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw new Error(`cannot read the state file ${file}: ${err.message}`);
  }
  try {
    if (text === null) throw new Error(`larger than ${STATE_FILE_MAX_BYTES} bytes`);
    return readState(text);
  } catch (err) {
    const aside = `${file}.unreadable-${Date.now()}`;
    renameSync(file, aside);
    console.error(`the state file ${file} is unreadable (${err.message}); moved to ${aside}, starting empty`);
    return null;
  }
}

function escapeHtml(s) {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}
