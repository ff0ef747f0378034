import { describe, expect, it } from 'vitest';
import { chatPath, parseRoute, type Route } from './routes';

describe('routes', () => {
  it.each<[string, Route]>([
    ['/', { name: 'root' }],
    ['/login', { name: 'login' }],
    ['/integrations/mcp/callback', { name: 'connector-callback' }],
    ['/chat', { name: 'chat', conversationId: null }],
    ['/chat/', { name: 'chat', conversationId: null }],
    ['/chat/c_1', { name: 'chat', conversationId: 'c_1' }],
    ['/chat/c_1/', { name: 'chat', conversationId: 'c_1' }],
    ['/chat/a%2Fb%3Fc%23d%25e', { name: 'chat', conversationId: 'a/b?c#d%e' }],
    ['/chat/%C3%A4%20x', { name: 'chat', conversationId: 'ä x' }],
    // broken escapes are not an address of ours
    ['/chat/%E0%A4%A', { name: 'not-found' }],
    ['/chat/%', { name: 'not-found' }],
    ['/chat/%ZZ', { name: 'not-found' }],
    ['/chat/%ED%A0%80', { name: 'not-found' }],
    ['/chat/a/b', { name: 'not-found' }],
    ['/chats', { name: 'not-found' }],
    ['/settings/', { name: 'not-found' }],
    ['/constructor', { name: 'not-found' }],
    ['/__proto__', { name: 'not-found' }],
  ])('%s', (path, route) => {
    expect(parseRoute(path)).toEqual(route);
  });

  it.each(['c_1', 'a/b', 'x?y=1#z', '100%', 'ä ö', 'a%2Fb', '../settings'])(
    'a link built for %j leads back to that conversation through the address bar',
    (id) => {
      const url = new URL(chatPath(id), 'ornix://localhost/');
      expect(url.search).toBe('');
      expect(url.hash).toBe('');
      expect(parseRoute(url.pathname)).toEqual({ name: 'chat', conversationId: id });
    },
  );
});
