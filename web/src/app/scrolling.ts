// The rules of a conversation's scrolling: it follows the newest message
// while the user is at the end ("pinned"), stays where the user scrolled to
// otherwise, and each conversation keeps its place while another is shown.
// A long conversation shows its last messages first and earlier ones as the
// user scrolls up, dropping those far below, so opening, typing and reading
// cost the same at 20 or 2,000 messages, however far up the user reads.

// Within this distance of the end the view counts as at the end: a wheel
// notch short of it, or a line that wrapped, does not unpin it.
export const PIN_SLACK_PX = 32;
// Messages shown at once at first, and added per step upwards: several
// screens of usual answers. Every row shown is laid out and painted again
// when a message comes or goes at the end (they all move), so a longer
// window makes each send and each finished answer a longer pause.
export const PAGE = 20;
// Shown rows fill at least this many views; short messages take more pages.
export const FILL_VIEWS = 3;
// Nearer than this to the top (or the bottom of rows that end before the
// newest message), or than EDGE_VIEWS views, the next page that way is
// added: a PageUp or PageDown never stops short at the edge of the rows
// shown, and a wheel spun fast is not held there while the page comes in.
export const EDGE_PX = 400;
export const EDGE_VIEWS = 2;

export function nearEdge(distance: number, clientHeight: number): boolean {
  return distance < Math.max(EDGE_PX, clientHeight * EDGE_VIEWS);
}

export function isPinned(scrollTop: number, clientHeight: number, scrollHeight: number): boolean {
  return scrollHeight - clientHeight - scrollTop <= PIN_SLACK_PX;
}

// Whether the view went up from where it was last seen, by the user: a view
// above the end that moved up. Content that shrank under a view at its end
// moves it up too, but leaves it exactly at the end.
export function movedUpByUser(scrollTop: number, lastTop: number, clientHeight: number, scrollHeight: number): boolean {
  return scrollTop < lastTop - 1 && scrollHeight - clientHeight - scrollTop > 1;
}

export interface Place {
  // At the end: the view follows new messages.
  pinned: boolean;
  // Otherwise the distance of the view's top from the end of the rows
  // shown, which stays right when messages are added at the end.
  fromEnd: number;
  // The first message shown.
  first: number;
  // The message after the last one shown; null: through the newest.
  end: number | null;
}

const places = new Map<string, Place>();

export function savedPlace(conversationId: string): Place | undefined {
  return places.get(conversationId);
}

export function savePlace(conversationId: string, place: Place): void {
  places.set(conversationId, place);
}

export function forgetPlaces(): void {
  places.clear();
}

// The messages a conversation shows: `first` null follows the end (the
// last `pages` pages, however many messages arrive); `end` null runs
// through the newest message. Reading far up leaves both set, so rows far
// below the view are not kept in the page.
export interface Span {
  first: number | null;
  end: number | null;
}

export const FOLLOWING: Span = { first: null, end: null };

// Where a conversation opens: where the user left it, else its end.
export function openingSpan(saved: Place | undefined): Span {
  return saved && !saved.pinned ? { first: saved.first, end: saved.end } : FOLLOWING;
}

// The messages shown of `count`, as [first, end): at least a page when
// there are that many (a place kept from before messages went comes back
// to the last ones).
export function shownRange(count: number, span: Span, pages = 1): [number, number] {
  if (span.first === null) return [Math.max(0, count - PAGE * pages), count];
  const end = span.end === null ? count : Math.min(Math.max(0, span.end), count);
  return [Math.min(Math.max(0, span.first), Math.max(0, end - PAGE)), end];
}

// A span ending at the `end`th message of `count`: through the newest when
// nothing is left after it.
export function spanOf(first: number, end: number, count: number): Span {
  return { first, end: end >= count ? null : end };
}

// The first messages, for Home: the first pages at the top.
export function startSpan(count: number, pages = 1): Span {
  return spanOf(0, Math.min(count, PAGE * pages), count);
}

// Rows this far above and below the view stay when the window moves on;
// the rest of that side is dropped. A view more than the edge, so what
// stays never puts the view near that edge again (rows would come and go
// for ever).
export function reachPx(viewHeight: number): number {
  return Math.max(EDGE_PX, viewHeight * EDGE_VIEWS) + viewHeight;
}

// Of the rows shown (top and bottom of each, in order, in the scroller's
// content), the first and last within reach of the view: [from, to],
// indices into `rows`.
export function withinReach(rows: readonly (readonly [number, number])[], viewTop: number, viewHeight: number): [number, number] {
  const above = viewTop - reachPx(viewHeight);
  const below = viewTop + viewHeight + reachPx(viewHeight);
  let from = -1;
  let to = -1;
  rows.forEach(([top, bottom], i) => {
    if (bottom > above && top < below) {
      if (from < 0) from = i;
      to = i;
    }
  });
  return from < 0 ? [0, rows.length - 1] : [from, to];
}

// Near the top: a page of earlier messages comes in above, and the rows
// after `keepTo` (the last one within reach of the view, or one holding
// the selection or the focus) go.
export function upward(first: number, end: number, keepTo: number): [number, number] {
  return [Math.max(0, first - PAGE), Math.min(end, Math.max(first, keepTo) + 1)];
}

// Near the bottom of rows that end before the newest message: a page of
// later ones comes in below, and the rows before `keepFrom` go.
export function downward(first: number, end: number, count: number, keepFrom: number): [number, number] {
  return [Math.max(first, Math.min(keepFrom, end - 1)), Math.min(count, end + PAGE)];
}

// Whether the rows shown are too few to fill the view a few times over
// while more are there to show (so the user could not scroll to them).
export function tooShort(more: boolean, scrollHeight: number, clientHeight: number): boolean {
  return more && clientHeight > 0 && scrollHeight < clientHeight * FILL_VIEWS;
}
