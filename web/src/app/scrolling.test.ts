import { describe, expect, it } from 'vitest';
import { FILL_VIEWS, PAGE, PIN_SLACK_PX, earlier, firstShown, isPinned, movedUpByUser, tooShort } from './scrolling';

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

describe("a move up that is the user's", () => {
  // [name, scrollTop, last seen, view, content, user's]
  it.each<[string, number, number, number, number, boolean]>([
    ['the first frame of a wheel, still within the slack', 890, 900, 100, 1000, true],
    ['a move up far from the end', 400, 900, 100, 1000, true],
    ['content that shrank under a view at its end', 850, 900, 100, 950, false],
    ['no move', 900, 900, 100, 1000, false],
    ['a move down', 900, 850, 100, 1000, false],
    ['less than a pixel (rounding)', 899.5, 900, 100, 1000, false],
  ])('%s', (_name, top, last, height, scrollHeight, user) => {
    expect(movedUpByUser(top, last, height, scrollHeight)).toBe(user);
  });
});

describe('the messages shown of a long conversation', () => {
  it.each<[string, number, Parameters<typeof firstShown>[1], number, number]>([
    ['a short one shows everything', 10, undefined, 1, 0],
    ['a long one opens at its last page', 2000, undefined, 1, 2000 - PAGE],
    ['one left at the end opens at its end again', 2000, { pinned: true, fromEnd: 0, first: 3 }, 1, 2000 - PAGE],
    ['one left scrolled up keeps the earlier messages it showed', 2000, { pinned: false, fromEnd: 900, first: 1800 }, 1, 1800],
    ['a place past the end (messages went) comes back to the last page', 100, { pinned: false, fromEnd: 9, first: 400 }, 1, 100 - PAGE],
    ['short messages show more pages at the end', 2000, undefined, 2, 2000 - 2 * PAGE],
    ['more pages than messages show them all', 30, undefined, 5, 0],
  ])('%s', (_name, count, saved, pages, first) => {
    expect(firstShown(count, saved, pages)).toBe(first);
  });

  it.each<[string, number, number, number, boolean]>([
    ['rows a few views tall are enough', 40, 800 * FILL_VIEWS, 800, false],
    ['short rows with earlier ones left take more', 40, 800 * FILL_VIEWS - 1, 800, true],
    ['nothing earlier is left to add', 0, 100, 800, false],
    ['a view not laid out yet (no height) adds nothing', 40, 0, 0, false],
  ])('%s', (_name, first, scrollHeight, clientHeight, short) => {
    expect(tooShort(first, scrollHeight, clientHeight)).toBe(short);
  });

  it('adds a page at a time upwards, down to the first message', () => {
    expect([earlier(120), earlier(PAGE), earlier(3)]).toEqual([120 - PAGE, 0, 0]);
  });
});
