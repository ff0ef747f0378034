// The system audio level: one shared capture per page, polled for its peak.
import { invoke } from './bridge';

type AudioCommand = 'system_audio_start' | 'system_audio_stop' | 'system_audio_peak';

import { nextLevel } from './meterMath';

export const POLL_MS = 120;

export class SystemAudioProbe {
  private users = 0;
  private running = false;
  private pending: Promise<void> | null = null;

  constructor(private readonly call: (cmd: AudioCommand) => Promise<unknown> = (cmd) => invoke(cmd)) {}

  async start(): Promise<void> {
    this.users += 1;
    if (!this.running && !this.pending) {
      this.pending = this.call('system_audio_start').then(
        () => {
          this.running = true;
          this.pending = null;
        },
        (err: unknown) => {
          this.pending = null;
          throw err;
        },
      );
    }
    try {
      if (this.pending) await this.pending;
    } catch (err) {
      this.users -= 1;
      throw err;
    }
  }

  async stop(): Promise<void> {
    if (this.users === 0) return;
    this.users -= 1;
    if (this.users > 0) return;
    if (this.pending) await this.pending.catch(() => undefined);
    if (this.users > 0 || !this.running) return;
    this.running = false;
    await this.call('system_audio_stop').catch(() => undefined);
  }
}

export const systemAudio = new SystemAudioProbe();

export interface MeterCallbacks {
  onLevel(level: number): void;
  // The shell's text of a start that failed; the meter then does nothing more.
  onError(message: string): void;
  // The capture runs: the meter polls from now on.
  onStarted?(): void;
}

// Runs while the meter is active; stop() undoes everything start() did.
export class AudioMeter {
  private level = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private started = false;
  private stopped = false;

  constructor(
    private readonly probe: SystemAudioProbe,
    private readonly cb: MeterCallbacks,
    private readonly call: (cmd: AudioCommand) => Promise<unknown> = (cmd) => invoke(cmd),
  ) {}

  async start(): Promise<void> {
    try {
      await this.probe.start();
    } catch (err) {
      if (!this.stopped) this.cb.onError(typeof err === 'string' ? err : err instanceof Error ? err.message : String(err));
      return;
    }
    this.started = true;
    if (this.stopped) {
      await this.probe.stop();
      return;
    }
    this.cb.onStarted?.();
    this.schedule();
  }

  private schedule(): void {
    this.timer = setTimeout(() => void this.poll(), POLL_MS);
  }

  private async poll(): Promise<void> {
    let peak: unknown;
    try {
      peak = await this.call('system_audio_peak');
    } catch {
      peak = null;
    }
    if (this.stopped) return;
    this.level = nextLevel(this.level, peak);
    this.cb.onLevel(this.level);
    this.schedule();
  }

  async stop(): Promise<void> {
    if (this.stopped) return;
    this.stopped = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.level = 0;
    this.cb.onLevel(0);
    if (this.started) await this.probe.stop();
  }
}
