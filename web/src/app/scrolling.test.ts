import { describe, expect, it } from 'vitest';
import { PAGE, PIN_SLACK_PX, earlier, firstShown, isPinned } from './scrolling';

describe('pinning to the newest message', () => {
  it.each<[string, number, number, number, boolean]>([
    ['at the very end', 900, 100, 1000, true],
    ['a little short of the end', 900 - PIN_SLACK_PX, 100, 1000, true],
    ['scrolled up by more than the slack', 900 - PIN_SLACK_PX - 1, 100, 1000, false],
    ['at the top of a long thread', 0, 100, 1000, false],
    ['content shorter than the view', 0, 500, 300, true],
  ])('%s', (_name, top, height, scrollHeight, pinned) => {
    expect(isPinned(top, height, scrollHeight)).toBe(pinned);
  });
});

describe('the messages shown of a long conversation', () => {
  it.each<[string, number, Parameters<typeof firstShown>[1], number]>([
    ['a short one shows everything', 10, undefined, 0],
    ['a long one opens at its last page', 2000, undefined, 2000 - PAGE],
    ['one left at the end opens at its end again', 2000, { pinned: true, fromEnd: 0, first: 3 }, 2000 - PAGE],
    ['one left scrolled up keeps the earlier messages it showed', 2000, { pinned: false, fromEnd: 900, first: 1800 }, 1800],
    ['a place past the end (messages went) comes back to the last page', 100, { pinned: false, fromEnd: 9, first: 400 }, 100 - PAGE],
  ])('%s', (_name, count, saved, first) => {
    expect(firstShown(count, saved)).toBe(first);
  });

  it('adds a page at a time upwards, down to the first message', () => {
    expect([earlier(120), earlier(PAGE), earlier(3)]).toEqual([120 - PAGE, 0, 0]);
  });
});
