import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { Recording } from './Recording';
import { ALL_CAPS, installShell, removeShell } from '../test/fakeShell';

afterEach(() => {
  removeShell();
  document.body.innerHTML = '';
});

async function startRecording() {
  const root = document.createElement('div');
  document.body.appendChild(root);
  await act(() => render(<Recording />, root));
  const start = root.querySelector<HTMLButtonElement>('#record-start');
  await act(() => start?.click());
  await act(() => new Promise((r) => setTimeout(r, 300)));
  return root;
}

describe('recording screen', () => {
  it('without systemAudio shows no meter and calls no audio command', async () => {
    const shell = installShell({ capabilities: ALL_CAPS.filter((c) => c !== 'systemAudio') });
    const root = await startRecording();
    expect(root.querySelector('#system-audio-meter')).toBeNull();
    expect(shell.commands().filter((c) => c.startsWith('system_audio_'))).toEqual([]);
  });

  it('with systemAudio moves the bar from the polled peaks and stops on stop', async () => {
    const shell = installShell();
    shell.handlers.system_audio_peak = () => 0.25;
    const root = await startRecording();
    await vi.waitFor(() =>
      expect(root.querySelector('[data-testid="system-audio-bar"]')?.getAttribute('data-width')).toBe('50'),
    );
    expect(root.textContent).toContain('System audio level (desktop)');
    expect(root.textContent).toContain('Play any audio — this bar should move.');
    await act(() => root.querySelector<HTMLButtonElement>('#record-stop')?.click());
    await vi.waitFor(() => expect(shell.commands().at(-1)).toBe('system_audio_stop'));
    expect(root.querySelector('#system-audio-meter')).toBeNull();
  });
});
