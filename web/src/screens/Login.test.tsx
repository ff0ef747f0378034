import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { Login } from './Login';
import { installShell, removeShell } from '../test/fakeShell';

afterEach(() => {
  removeShell();
  localStorage.clear();
  document.body.innerHTML = '';
});

async function clickGoogle() {
  const root = document.createElement('div');
  document.body.appendChild(root);
  await act(() => render(<Login search="" />, root));
  await act(() => root.querySelector<HTMLButtonElement>('#login-google')?.click());
  return root;
}

describe('sign-in screen', () => {
  it('says "continue in your browser" once the shell took the address', async () => {
    installShell();
    const root = await clickGoogle();
    await vi.waitFor(() => expect(root.querySelector('#login-status')?.textContent).toContain('Continue in your browser'));
    expect(root.querySelector('#login-error')).toBeNull();
  });

  it('shows the shell refusing to open the browser, and no "continue" note', async () => {
    const shell = installShell();
    shell.handlers.native_open_external = () => Promise.reject('refusing to open ftp URLs');
    const root = await clickGoogle();
    await vi.waitFor(() =>
      expect(root.querySelector('#login-error')?.textContent).toBe('Your browser could not be opened: refusing to open ftp URLs'),
    );
    expect(root.querySelector('#login-status')).toBeNull();
    expect(root.querySelector<HTMLButtonElement>('#login-google')?.disabled).toBe(false);
  });
});
