import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../app/i18n';
import { reportNativeFailure } from '../app/friendly';
import { barWidth } from '../native/meterMath';
import { hasCapability, inShell, nativeInfo } from '../native/shell';
import { Shell } from './common';

interface MeterProps {
  active: boolean;
  // The capture runs.
  onStarted(): void;
  // The capture could not start: the person's text of what happened.
  onFailed(message: string): void;
}

export function SystemAudioMeter({ active, onStarted, onFailed }: MeterProps) {
  const [level, setLevel] = useState(0);
  // The latest handlers, without restarting the capture when they change.
  const handlers = useRef({ onStarted, onFailed });
  handlers.current = { onStarted, onFailed };
  useEffect(() => {
    if (!active) return;
    // The audio commands are loaded on first use.
    let stopped = false;
    let stop: (() => Promise<void>) | null = null;
    void import('../native/audio').then(({ AudioMeter, systemAudio }) => {
      if (stopped) return;
      const meter = new AudioMeter(systemAudio, {
        onLevel: setLevel,
        onStarted: () => handlers.current.onStarted(),
        onError: (raw) =>
          handlers.current.onFailed(
            t('recording.meter.failed', { error: reportNativeFailure('systemAudio', raw, nativeInfo()?.platform) }),
          ),
      });
      stop = () => meter.stop();
      void meter.start();
    });
    return () => {
      stopped = true;
      setLevel(0);
      void stop?.();
    };
  }, [active]);
  const width = barWidth(level);
  return (
    <div class="meter" id="system-audio-meter">
      <div class="meter-label">{t('recording.meter.label')}</div>
      <div class="meter-track">
        <div
          class="meter-bar"
          data-testid="system-audio-bar"
          data-width={width}
          style={{ width: `${width}%` }}
          role="meter"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={width}
        />
      </div>
      <div class="hint">{t('recording.meter.hint')}</div>
    </div>
  );
}

// "starting": waiting for the system audio capture, which decides whether
// the recording really runs; the controls show only what did happen.
type RecState = 'idle' | 'starting' | 'recording' | 'paused';

export function Recording() {
  // Recording here is the system audio meter of the desktop app: without it
  // the screen says so rather than pretending to record.
  if (!hasCapability('systemAudio')) {
    return (
      <Shell title={t('nav.recording')} section="record">
        <h1>{t('recording.title')}</h1>
        <p class="hint" id="recording-unavailable">
          {inShell() ? t('recording.unavailableHere') : t('recording.desktopOnly')}
        </p>
      </Shell>
    );
  }
  return <RecordingControls />;
}

function RecordingControls() {
  const [withSystemAudio, setWithSystemAudio] = useState(true);
  const [state, setState] = useState<RecState>('idle');
  const [error, setError] = useState<string | null>(null);
  const metered = withSystemAudio && hasCapability('systemAudio');
  const showMeter = metered && state !== 'idle';
  const run = () => {
    setError(null);
    setState(metered ? 'starting' : 'recording');
  };
  return (
    <Shell title={t('nav.recording')} section="record">
      <h1>{t('recording.title')}</h1>
      <label class="row">
        <input
          type="checkbox"
          id="record-system-audio"
          checked={withSystemAudio}
          disabled={state !== 'idle'}
          onChange={(e) => setWithSystemAudio((e.target as HTMLInputElement).checked)}
        />
        {t('recording.includeSystemAudio')}
      </label>
      <div class="row" data-state={state} id="recording-state">
        {state === 'idle' && (
          <button type="button" class="primary" id="record-start" onClick={run}>
            {t('recording.start')}
          </button>
        )}
        {state === 'starting' && (
          <button type="button" class="primary" id="record-starting" disabled>
            {t('recording.starting')}
          </button>
        )}
        {state === 'recording' && (
          <button type="button" id="record-pause" onClick={() => setState('paused')}>
            {t('recording.pause')}
          </button>
        )}
        {state === 'paused' && (
          <button type="button" id="record-resume" onClick={run}>
            {t('recording.resume')}
          </button>
        )}
        {(state === 'recording' || state === 'paused') && (
          <button type="button" id="record-stop" onClick={() => setState('idle')}>
            {t('recording.stop')}
          </button>
        )}
      </div>
      {error && (
        <p class="error" role="alert" id="system-audio-error">
          {error}
        </p>
      )}
      {showMeter && (
        <SystemAudioMeter
          active={state === 'starting' || state === 'recording'}
          onStarted={() => setState((s) => (s === 'starting' ? 'recording' : s))}
          onFailed={(message) => {
            setError(message);
            setState('idle');
          }}
        />
      )}
    </Shell>
  );
}
