import { describe, expect, it } from 'vitest';
import { parseBuildNumber } from './native-build-plugin';

describe('build number', () => {
  it.each<[string | undefined, number | null]>([
    [undefined, 1],
    ['', 1],
    ['0', 0],
    ['42', 42],
    ['007', null],
    ['-1', null],
    ['1.5', null],
    ['1e3', null],
    ['99999999999999999999', null],
  ])('%s', (raw, expected) => {
    if (expected === null) expect(() => parseBuildNumber(raw)).toThrow('unsigned integer');
    else expect(parseBuildNumber(raw)).toBe(expected);
  });
});
