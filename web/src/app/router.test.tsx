import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { Redirect } from '../screens/common';
import { useLocation } from './router';

function Shell() {
  const loc = useLocation();
  return loc.path === '/' ? <Redirect to="/login" /> : <p id="where">{loc.path}</p>;
}

describe('router', () => {
  afterEach(() => {
    window.history.replaceState(null, '', '/');
  });

  it('sees a redirect made by a child on the very first render', async () => {
    window.history.replaceState(null, '', '/');
    const root = document.createElement('div');
    document.body.appendChild(root);
    await act(async () => {
      render(<Shell />, root);
    });
    expect(root.querySelector('#where')?.textContent).toBe('/login');
    render(null, root);
    root.remove();
  });
});
