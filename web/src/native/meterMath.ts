// The level meter's arithmetic.
export const DECAY = 0.8;

// A falling level decays by a fifth per poll, so short peaks stay visible.
export function nextLevel(previous: number, peak: unknown): number {
  if (typeof peak !== 'number' || !Number.isFinite(peak)) return previous;
  return Math.max(peak, DECAY * previous);
}

export function barWidth(level: number): number {
  const v = Number.isFinite(level) && level > 0 ? level : 0;
  return Math.min(100, Math.round(Math.sqrt(v) * 100));
}
