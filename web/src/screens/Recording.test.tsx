import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { Recording } from './Recording';
import { ALL_CAPS, installShell, removeShell } from '../test/fakeShell';

const roots: HTMLElement[] = [];

afterEach(async () => {
  // Unmounting stops a running capture: the page shares one between screens.
  for (const root of roots.splice(0)) await act(() => render(null, root));
  removeShell();
  document.body.innerHTML = '';
});

async function startRecording() {
  const root = document.createElement('div');
  document.body.appendChild(root);
  roots.push(root);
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

  it('offers Pause and Stop only once the capture runs', async () => {
    const shell = installShell();
    let started!: () => void;
    shell.handlers.system_audio_start = () => new Promise<void>((resolve) => (started = resolve));
    const root = await startRecording();
    expect(root.querySelector('#record-starting')).not.toBeNull();
    expect(root.querySelector('#record-pause')).toBeNull();
    expect(root.querySelector('#record-stop')).toBeNull();
    await act(() => started());
    await vi.waitFor(() => expect(root.querySelector('#record-pause')).not.toBeNull());
    expect(root.querySelector('#record-stop')).not.toBeNull();
  });

  it('a capture that cannot start leaves nothing running and says what to do', async () => {
    const shell = installShell();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    shell.handlers.system_audio_start = () => {
      throw 'system audio tap failed to start (OSStatus -3)';
    };
    const root = await startRecording();
    await vi.waitFor(() => expect(root.querySelector('#system-audio-error')).not.toBeNull());
    expect(root.querySelector('#system-audio-error')?.textContent).toBe(
      'Could not capture system audio: no sound server is running. Start PulseAudio or PipeWire (a desktop session usually does), then try again.',
    );
    expect(warn).toHaveBeenCalledWith('systemAudio failed: system audio tap failed to start (OSStatus -3)');
    expect(root.querySelector('#recording-state')?.getAttribute('data-state')).toBe('idle');
    for (const id of ['#record-pause', '#record-stop', '#record-starting', '#system-audio-meter']) {
      expect(root.querySelector(id)).toBeNull();
    }
    expect(shell.commands()).not.toContain('system_audio_stop');

    // Without the system audio the recording starts, and the advice goes.
    await act(() => root.querySelector<HTMLInputElement>('#record-system-audio')?.click());
    await act(() => root.querySelector<HTMLButtonElement>('#record-start')?.click());
    expect(root.querySelector('#record-pause')).not.toBeNull();
    expect(root.querySelector('#system-audio-error')).toBeNull();
    expect(shell.commands().filter((c) => c === 'system_audio_start')).toHaveLength(1);
  });
});
