import { describe, expect, it } from 'vitest';
import {
  EDGE_PX, FILL_VIEWS, FOLLOWING, PAGE, PIN_SLACK_PX, downward, nearEdge, reachPx, isPinned, movedUpByUser, openingSpan, shownRange, spanOf, startSpan, tooShort,
  upward, withinReach,
} from './scrolling';
import type { Span } from './scrolling';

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
  const left = (first: number, end: number | null) => ({ pinned: false, fromEnd: 900, first, end });
  it.each<[string, number, Span, number, [number, number]]>([
    ['a short one shows everything', 10, FOLLOWING, 1, [0, 10]],
    ['a long one opens at its last page', 2000, openingSpan(undefined), 1, [2000 - PAGE, 2000]],
    ['one left at the end opens at its end again', 2000, openingSpan({ pinned: true, fromEnd: 0, first: 3, end: 50 }), 1, [2000 - PAGE, 2000]],
    ['one left scrolled up keeps the messages it showed', 2000, openingSpan(left(1800, null)), 1, [1800, 2000]],
    ['one left far up keeps its window, not the rows below it', 2000, openingSpan(left(40, 100)), 1, [40, 100]],
    ['a place past the end (messages went) comes back to the last page', 100, openingSpan(left(400, null)), 1, [100 - PAGE, 100]],
    ['a window past the end comes back to the last page', 100, openingSpan(left(400, 460)), 1, [100 - PAGE, 100]],
    ['a window ending beyond the messages ends with them', 100, { first: 70, end: 130 }, 1, [70, 100]],
    ['short messages show more pages at the end', 2000, FOLLOWING, 2, [2000 - 2 * PAGE, 2000]],
    ['more pages than messages show them all', 30, FOLLOWING, 5, [0, 30]],
    ['the first page (Home)', 2000, startSpan(2000), 1, [0, PAGE]],
    ['the first pages when messages are short', 2000, startSpan(2000, 3), 3, [0, 3 * PAGE]],
    ['the first page of a short one runs through the newest', 12, startSpan(12), 1, [0, 12]],
    ['no messages yet', 0, openingSpan(left(1800, 1860)), 1, [0, 0]],
  ])('%s', (_name, count, span, pages, range) => {
    expect(shownRange(count, span, pages)).toEqual(range);
  });

  it.each<[string, number, number, number, Span]>([
    ['ends before the newest', 0, 20, 2000, { first: 0, end: 20 }],
    ['reaching the newest follows what comes after', 1980, 2000, 2000, { first: 1980, end: null }],
    ['past the newest the same', 90, 130, 100, { first: 90, end: null }],
  ])('a span that %s', (_name, first, end, count, span) => {
    expect(spanOf(first, end, count)).toEqual(span);
  });
});

// Reading far up or down moves the window: a page comes in on the side the
// user goes, and the rows beyond reach on the other side go.
describe('the window moving with the reader', () => {
  // Rows of 100 px with no gaps: [top, bottom].
  const rowsOf = (n: number) => Array.from({ length: n }, (_, i) => [i * 100, i * 100 + 100] as const);
  it.each<[string, number, number, number, [number, number]]>([
    // [name, rows, view top, view height, within reach]
    // The reach of a 500 px view: its edge (two views) and one view more.
    ['the view at the top of 60 rows reaches 1,500 px below it', 60, 0, 500, [0, 19]],
    ['in the middle, as far above and below', 60, 2000, 500, [5, 39]],
    ['at the bottom', 60, 5500, 500, [40, 59]],
    ['rows shorter than the view taken together', 3, 0, 500, [0, 2]],
    ['nothing laid out (no height) keeps them all', 0, 0, 0, [0, -1]],
  ])('%s', (_name, n, top, height, reach) => {
    expect(withinReach(rowsOf(n), top, height)).toEqual(reach);
  });

  it('a row taller than the reach that holds the view stays', () => {
    expect(withinReach([[0, 100], [100, 9000], [9000, 9100], [9100, 9200]], 4000, 500)).toEqual([1, 1]);
  });

  it.each<[string, [number, number], number, [number, number]]>([
    // [name, rows shown, last row to keep, rows after]
    ['a page comes in above, the rows beyond reach below go', [1000, 1060], 1010, [1000 - PAGE, 1011]],
    ['nothing beyond reach: only rows come in', [1000, 1015], 1014, [1000 - PAGE, 1015]],
    ['down to the first message', [5, 60], 20, [0, 21]],
    ['at the first message already: only the rows below go', [0, 60], 20, [0, 21]],
    ['the first row shown always stays', [1000, 1060], 990, [1000 - PAGE, 1001]],
  ])('reading up: %s', (_name, [first, end], keepTo, after) => {
    expect(upward(first, end, keepTo)).toEqual(after);
  });

  it.each<[string, [number, number], number, number, [number, number]]>([
    // [name, rows shown, messages, first row to keep, rows after]
    ['a page comes in below, the rows beyond reach above go', [1000, 1060], 2000, 1050, [1050, 1060 + PAGE]],
    ['up to the newest message', [1960, 1990], 2000, 1970, [1970, 2000]],
    ['nothing beyond reach: only rows come in', [1000, 1010], 2000, 1000, [1000, 1010 + PAGE]],
    ['the last row shown always stays', [1000, 1060], 2000, 1070, [1059, 1060 + PAGE]],
  ])('reading down: %s', (_name, [first, end], count, keepFrom, after) => {
    expect(downward(first, end, count, keepFrom)).toEqual(after);
  });

  it('reading from the newest to the first of 2,000 messages and back keeps the rows shown bounded', () => {
    // Rows of 100 px in a 500 px view, moved as the screen does near an edge.
    const count = 2000;
    let [first, end] = [count - PAGE, count];
    let most = 0;
    while (first > 0) {
      // The view is near the top: the first rows shown.
      const reach = withinReach(rowsOf(end - first), 0, 500);
      [first, end] = upward(first, end, first + reach[1]);
      most = Math.max(most, end - first);
    }
    expect(first).toBe(0);
    while (end < count) {
      const rows = rowsOf(end - first);
      const reach = withinReach(rows, rows.length * 100 - 500, 500);
      [first, end] = downward(first, end, count, first + reach[0]);
      most = Math.max(most, end - first);
    }
    expect(end).toBe(count);
    expect(most).toBeLessThanOrEqual(PAGE + (500 + 2 * reachPx(500)) / 100 + 1);
  });

  // Rows dropped on one side must leave the view far enough from that edge,
  // or the next scroll event would move the window back, and so on for ever.
  it.each([
    [40, 500],
    [100, 500],
    [333, 800],
    [900, 800],
    [2500, 800],
  ])('rows of %i px in a %i px view: what a move keeps leaves the view clear of the edges', (height, view) => {
    const gap = 11;
    const rows = Array.from({ length: 200 }, (_, i) => [i * (height + gap), i * (height + gap) + height] as const);
    const end = (i: number) => rows[i][1];
    for (const top of [0, 37, 250, 1000, 4000]) {
      const [from, to] = withinReach(rows, top, view);
      // Reading up at `top`: rows after `to` go; reading down: rows before `from`.
      if (to < rows.length - 1) expect(nearEdge(end(to) - (top + view), view)).toBe(false);
      if (from > 0) expect(nearEdge(top - rows[from][0], view)).toBe(false);
    }
  });
});

describe('near an edge of the rows shown', () => {
  it.each<[string, number, number, boolean]>([
    ['within the edge of a short view', EDGE_PX - 1, 150, true],
    ['beyond it', EDGE_PX, 150, false],
    ['within two views of a tall one (a PageDown would stop at the edge)', 1500, 800, true],
    ['beyond them', 1600, 800, false],
  ])('%s', (_name, distance, view, near) => {
    expect(nearEdge(distance, view)).toBe(near);
  });
});

describe('rows too few to scroll', () => {
  it.each<[string, boolean, number, number, boolean]>([
    ['rows a few views tall are enough', true, 800 * FILL_VIEWS, 800, false],
    ['short rows with more to show take more', true, 800 * FILL_VIEWS - 1, 800, true],
    ['nothing more is left to add', false, 100, 800, false],
    ['a view not laid out yet (no height) adds nothing', true, 0, 0, false],
  ])('%s', (_name, more, scrollHeight, clientHeight, short) => {
    expect(tooShort(more, scrollHeight, clientHeight)).toBe(short);
  });
});
