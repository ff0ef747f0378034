// The rules of a conversation's scrolling: it follows the newest message
// while the user is at the end ("pinned"), stays where the user scrolled to
// otherwise, and each conversation keeps its place while another is shown.
// A long conversation shows its last messages first and earlier ones as the
// user scrolls up, so opening and typing cost the same at 20 or 2,000
// messages.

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
// Nearer than this to the top, the next earlier page is added.
export const EARLIER_AT_PX = 400;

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
  // Otherwise the distance of the view's top from the end of the content,
  // which stays right when messages are added at the end.
  fromEnd: number;
  // The first message shown.
  first: number;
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

// The first message to show of `count`: where the user left it, else the
// last `pages` pages.
export function firstShown(count: number, saved: Place | undefined, pages = 1): number {
  const last = Math.max(0, count - PAGE * pages);
  if (!saved || saved.pinned) return last;
  return Math.min(Math.max(0, saved.first), last);
}

// Whether the rows shown are too few to fill the view a few times over (so
// the user could not scroll up to reach earlier ones).
export function tooShort(first: number, scrollHeight: number, clientHeight: number): boolean {
  return first > 0 && clientHeight > 0 && scrollHeight < clientHeight * FILL_VIEWS;
}

// The first message once the user scrolled near the top.
export function earlier(first: number): number {
  return Math.max(0, first - PAGE);
}
