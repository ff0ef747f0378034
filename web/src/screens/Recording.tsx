import { useEffect, useState } from 'preact/hooks';
import { t } from '../app/i18n';
import { barWidth } from '../native/meterMath';
import { hasCapability } from '../native/shell';
import { Shell } from './common';

export function SystemAudioMeter({ active }: { active: boolean }) {
  const [level, setLevel] = useState(0);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!active) return;
    setError(null);
    // The audio commands are loaded on first use.
    let stopped = false;
    let stop: (() => Promise<void>) | null = null;
    void import('../native/audio').then(({ AudioMeter, systemAudio }) => {
      if (stopped) return;
      const meter = new AudioMeter(systemAudio, { onLevel: setLevel, onError: setError });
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
      {error && (
        <p class="error" role="alert" id="system-audio-error">
          {t('recording.meter.failed', { error })}
        </p>
      )}
    </div>
  );
}

type RecState = 'idle' | 'recording' | 'paused';

export function Recording() {
  const [withSystemAudio, setWithSystemAudio] = useState(true);
  const [state, setState] = useState<RecState>('idle');
  const showMeter = withSystemAudio && state !== 'idle' && hasCapability('systemAudio');
  return (
    <Shell title={t('nav.recording')}>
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
          <button type="button" class="primary" id="record-start" onClick={() => setState('recording')}>
            {t('recording.start')}
          </button>
        )}
        {state === 'recording' && (
          <button type="button" id="record-pause" onClick={() => setState('paused')}>
            {t('recording.pause')}
          </button>
        )}
        {state === 'paused' && (
          <button type="button" id="record-resume" onClick={() => setState('recording')}>
            {t('recording.resume')}
          </button>
        )}
        {state !== 'idle' && (
          <button type="button" id="record-stop" onClick={() => setState('idle')}>
            {t('recording.stop')}
          </button>
        )}
      </div>
      {showMeter && <SystemAudioMeter active={state === 'recording'} />}
    </Shell>
  );
}
