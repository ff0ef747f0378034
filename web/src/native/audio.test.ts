import { afterEach, describe, expect, it, vi } from 'vitest';
import { AudioMeter, SystemAudioProbe } from './audio';
import { barWidth, nextLevel } from './meterMath';

afterEach(() => vi.useRealTimers());

describe('meter arithmetic', () => {
  it.each<[string, number, unknown, number]>([
    ['a louder peak replaces the value', 0.2, 0.5, 0.5],
    ['a falling peak decays by a fifth', 0.5, 0.1, 0.4],
    ['silence decays', 1, 0, 0.8],
    ['a failed poll keeps the value', 0.3, null, 0.3],
    ['a non-finite answer keeps the value', 0.3, Infinity, 0.3],
  ])('%s', (_name, prev, peak, expected) => {
    expect(nextLevel(prev, peak)).toBeCloseTo(expected, 10);
  });

  it.each<[number, number]>([
    [0, 0],
    [0.25, 50],
    [0.01, 10],
    [0.0004, 2],
    [1, 100],
    [4, 100],
    [-0.5, 0],
    [Number.NaN, 0],
  ])('level %s is %s%% wide', (level, width) => {
    expect(barWidth(level)).toBe(width);
  });
});

function recorder() {
  const calls: string[] = [];
  const pending: Record<string, { resolve: (v?: unknown) => void; reject: (e: unknown) => void }[]> = {};
  const call = (cmd: string) => {
    calls.push(cmd);
    return new Promise((resolve, reject) => {
      (pending[cmd] ??= []).push({ resolve, reject });
    });
  };
  return { calls, pending, call };
}

describe('shared probe', () => {
  it('starts once for concurrent users and stops after the last', async () => {
    const r = recorder();
    const probe = new SystemAudioProbe(r.call);
    const a = probe.start();
    const b = probe.start();
    r.pending.system_audio_start[0].resolve(null);
    await Promise.all([a, b]);
    expect(r.calls).toEqual(['system_audio_start']);
    const stopA = probe.stop();
    await stopA;
    expect(r.calls).toEqual(['system_audio_start']);
    const stopB = probe.stop();
    await Promise.resolve();
    r.pending.system_audio_stop[0].resolve(null);
    await stopB;
    expect(r.calls).toEqual(['system_audio_start', 'system_audio_stop']);
  });

  it('undoes the count of a failed start and never stops what did not start', async () => {
    const r = recorder();
    const probe = new SystemAudioProbe(r.call);
    const a = probe.start();
    r.pending.system_audio_start[0].reject('system audio tap failed to start (OSStatus -3)');
    await expect(a).rejects.toBe('system audio tap failed to start (OSStatus -3)');
    await probe.stop();
    expect(r.calls).toEqual(['system_audio_start']);
    const b = probe.start();
    expect(r.calls).toEqual(['system_audio_start', 'system_audio_start']);
    r.pending.system_audio_start[1].resolve(null);
    await b;
  });

  it('lets the last stop wait for a pending start', async () => {
    const r = recorder();
    const probe = new SystemAudioProbe(r.call);
    const start = probe.start();
    const stop = probe.stop();
    expect(r.calls).toEqual(['system_audio_start']);
    r.pending.system_audio_start[0].resolve(null);
    await start;
    await vi.waitFor(() => expect(r.calls).toEqual(['system_audio_start', 'system_audio_stop']));
    r.pending.system_audio_stop[0].resolve(null);
    await stop;
  });
});

describe('meter polling', () => {
  it('polls every 120 ms, decays, and resets when stopped', async () => {
    vi.useFakeTimers();
    const peaks = [0.64, 0, null];
    const calls: string[] = [];
    const call = async (cmd: string) => {
      calls.push(cmd);
      return cmd === 'system_audio_peak' ? peaks.shift() : null;
    };
    const levels: number[] = [];
    const meter = new AudioMeter(new SystemAudioProbe(call), { onLevel: (l) => levels.push(l), onError: () => {} }, call);
    await meter.start();
    await vi.advanceTimersByTimeAsync(119);
    expect(calls).toEqual(['system_audio_start']);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(240);
    expect(levels.map((l) => Math.round(l * 1000) / 1000)).toEqual([0.64, 0.512, 0.512]);
    await meter.stop();
    await vi.advanceTimersByTimeAsync(500);
    expect(levels.at(-1)).toBe(0);
    expect(calls.filter((c) => c === 'system_audio_peak')).toHaveLength(3);
    expect(calls.at(-1)).toBe('system_audio_stop');
  });

  it('reports a failed start with the command text', async () => {
    const call = async (cmd: string) => {
      if (cmd === 'system_audio_start') throw 'system audio tap failed to start (OSStatus -3)';
      return null;
    };
    const errors: string[] = [];
    const meter = new AudioMeter(new SystemAudioProbe(call), { onLevel: () => {}, onError: (e) => errors.push(e) }, call);
    await meter.start();
    expect(errors).toEqual(['system audio tap failed to start (OSStatus -3)']);
  });
});
