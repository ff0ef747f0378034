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
  it('says "continue in your browser" once the shell took the address, and offers it to copy', async () => {
    const shell = installShell();
    const root = await clickGoogle();
    await vi.waitFor(() => expect(root.querySelector('#login-status')?.textContent).toContain('Continue in your browser'));
    expect(root.querySelector('#login-error')).toBeNull();
    // A browser that takes the address and shows nothing looks like success:
    // the person can still take the address there by hand.
    const opened = shell.calls.find((c) => c.cmd === 'native_open_external')?.args.url;
    expect(root.querySelector<HTMLInputElement>('#login-address')?.value).toBe(opened);
    expect(root.textContent).toContain('Browser did not open? Copy this address into a browser:');
  });

  it('says why the browser did not open and what to do, logs the shell text, and offers the address', async () => {
    const shell = installShell();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const raw = 'Failed to find default application for content type ‘x-scheme-handler/http’';
    shell.handlers.native_open_external = () => Promise.reject(raw);
    const root = await clickGoogle();
    await vi.waitFor(() =>
      expect(root.querySelector('#login-error')?.textContent).toBe(
        'Your browser could not be opened: no web browser is set up on this computer. Copy the address below into a browser.',
      ),
    );
    expect(warn).toHaveBeenCalledWith(`browser failed: ${raw}`);
    expect(root.querySelector<HTMLInputElement>('#login-address')?.value).toMatch(/\/v1\/user\/auth\/google\/start\?/);
    expect(root.querySelector('#login-status')).toBeNull();
    expect(root.querySelector<HTMLButtonElement>('#login-google')?.disabled).toBe(false);
  });

  it('a failure before the browser is asked shows as a sign-in error without an address', async () => {
    installShell();
    const fetchMock = vi.fn(
      async () => new Response('{"error":"invalid_email","message":"Enter a valid work e-mail address"}', { status: 400 }),
    );
    vi.stubGlobal('fetch', fetchMock);
    const root = document.createElement('div');
    document.body.appendChild(root);
    await act(() => render(<Login search="" />, root));
    const input = root.querySelector<HTMLInputElement>('#entra-email')!;
    await act(() => {
      input.value = 'nobody@x.test';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(() => root.querySelector<HTMLButtonElement>('#login-entra-discover')?.click());
    await vi.waitFor(() => expect(root.querySelector('#login-error')?.textContent).toBe('Enter a valid work e-mail address.'));
    expect(root.querySelector('#login-address')).toBeNull();
  });
});
