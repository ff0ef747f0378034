import { afterEach, describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { UpdateNotice, watchStagedUpdates } from './UpdateNotice';

const stop: Array<() => void> = [];

afterEach(async () => {
  for (const fn of stop.splice(0)) fn();
  document.querySelector('#update-dismiss')?.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  document.body.innerHTML = '';
});

function stage() {
  window.dispatchEvent(new CustomEvent('ornix:web-bundle-staged', { detail: { build: 2, version: '1.2.0' } }));
}

async function mount() {
  const root = document.createElement('div');
  document.body.appendChild(root);
  await act(() => render(<UpdateNotice />, root));
  return root;
}

describe('update notice', () => {
  it('says a staged update applies at the next start, until dismissed', async () => {
    stop.push(watchStagedUpdates());
    const root = await mount();
    expect(root.querySelector('#update-staged')).toBeNull();
    await act(() => stage());
    expect(root.querySelector('#update-staged')?.textContent).toContain('next time you start ORNIX Chat');
    await act(() => root.querySelector<HTMLButtonElement>('#update-dismiss')?.click());
    expect(root.querySelector('#update-staged')).toBeNull();
  });

  it('shows an update staged before the notice was on screen', async () => {
    stop.push(watchStagedUpdates());
    stage();
    const root = await mount();
    expect(root.querySelector('#update-staged')).not.toBeNull();
  });

  it('shows an update staged after the first render, before the notice listened', async () => {
    stop.push(watchStagedUpdates());
    const root = document.createElement('div');
    document.body.appendChild(root);
    render(<UpdateNotice />, root); // rendered; its effects have not run yet
    stage();
    // The effects run with the next frame.
    for (let i = 0; i < 100 && !root.querySelector('#update-staged'); i += 1) {
      await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    }
    expect(root.querySelector('#update-staged')).not.toBeNull();
  });

  it('hears nothing once no longer watching', async () => {
    watchStagedUpdates()();
    const root = await mount();
    await act(() => stage());
    expect(root.querySelector('#update-staged')).toBeNull();
  });
});
