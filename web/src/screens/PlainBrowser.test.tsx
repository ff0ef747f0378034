// Outside the desktop app nothing pretends: features that need the shell
// say so instead of offering controls that cannot work.
import { afterEach, describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { Settings } from './Settings';
import { Recording } from './Recording';
import { ALL_CAPS, installShell, removeShell } from '../test/fakeShell';

afterEach(() => {
  removeShell();
  document.body.innerHTML = '';
});

async function show(screen: preact.VNode) {
  const root = document.createElement('div');
  document.body.appendChild(root);
  await act(() => render(screen, root));
  return root;
}

describe('features that need the desktop app', () => {
  it.each<[string, () => void, boolean, string | null]>([
    ['a plain browser', () => removeShell(), false, 'part of the ORNIX Chat desktop app'],
    ['the app without a notification service keeps the switch, which says what to start', () => installShell({ capabilities: ALL_CAPS.filter((c) => c !== 'notifications') }), true, null],
  ])('notifications in %s', async (_name, setup, switchShown, text) => {
    setup();
    const root = await show(<Settings />);
    expect(!!root.querySelector('#notifications-switch, #notifications-waiting')).toBe(switchShown);
    if (text) expect(root.querySelector('#notifications-unavailable')?.textContent).toContain(text);
  });

  it.each<[string, () => void, string]>([
    ['a plain browser', () => removeShell(), 'a browser cannot hear what the desktop plays'],
    ['the app without system audio capture', () => installShell({ capabilities: ALL_CAPS.filter((c) => c !== 'systemAudio') }), 'offers no system audio capture'],
  ])('recording in %s explains instead of pretending to record', async (_name, setup, text) => {
    setup();
    const root = await show(<Recording />);
    expect(root.querySelector('#record-start')).toBeNull();
    expect(root.querySelector('#recording-unavailable')?.textContent).toContain(text);
  });
});
