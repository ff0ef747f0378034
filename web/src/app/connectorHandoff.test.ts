import { describe, expect, it } from 'vitest';
import { connectorHandoffLink } from './connectorHandoff';

const IDS = ['com.ornix.chat', 'com.ornix.chat.dev', 'com.ornix.chat.local'];
const P = '/integrations/mcp/callback';

describe('connector callback in a browser tab', () => {
  it.each<[string, string, string, boolean, string | null]>([
    [
      'app state hands over with only the known parameters',
      P,
      '?code=c1&state=com.ornix.chat~tok_-9&scope=all&error=',
      false,
      'com.ornix.chat://mcp/callback?code=c1&state=com.ornix.chat%7Etok_-9',
    ],
    [
      'development app with an error',
      P,
      '?error=denied&error_description=User+said+no&state=com.ornix.chat.dev~t',
      false,
      'com.ornix.chat.dev://mcp/callback?state=com.ornix.chat.dev%7Et&error=denied&error_description=User+said+no',
    ],
    ['unknown app identifier', P, '?code=c&state=evil.app~tok', false, null],
    ['token with other characters', P, '?code=c&state=com.ornix.chat~to.k', false, null],
    ['empty token', P, '?code=c&state=com.ornix.chat~', false, null],
    ['plain web state', P, '?code=c&state=abc', false, null],
    ['inside the app', P, '?code=c&state=com.ornix.chat~tok', true, null],
    ['another page', '/chat', '?state=com.ornix.chat~tok', false, null],
  ])('%s', (_name, path, search, native, expected) => {
    expect(connectorHandoffLink(path, search, native, IDS)).toBe(expected);
  });
});
