// Chat answers rendered as Markdown. The parser's tokens become Preact
// elements from a fixed set of tags: no HTML text is ever inserted, raw HTML
// in an answer shows as text, and links are made only to addresses that the
// shell may hand to the system. Images are shown as links: an answer that
// loaded pictures from anywhere could report what the user reads to a
// third party.
import { Component, Fragment, type ComponentChildren, type JSX } from 'preact';
import { useMemo, useRef, useState, useEffect } from 'preact/hooks';
import MarkdownIt, { type Token } from 'markdown-it';
import { t } from '../app/i18n';
import { copyText } from '../app/clipboard';
import { webOrigin } from '../native/shell';

const md = new MarkdownIt('default', { html: false, linkify: true, typographer: false });
// "README.md" is a file name, not a Moldovan web site.
md.linkify.set({ fuzzyLink: false, fuzzyEmail: false, fuzzyIP: false });

const LINK_PROTOCOLS = new Set(['http:', 'https:', 'mailto:', 'tel:']);

// Where a link in an answer may lead: web, mail and phone addresses.
// Relative links belong to the web deployment, not to the page's own origin.
export function answerLinkTarget(href: string, base: string = webOrigin()): string | null {
  if (!href || href.startsWith('#')) return null;
  let url: URL;
  try {
    url = new URL(href, `${base}/`);
  } catch {
    return null;
  }
  return LINK_PROTOCOLS.has(url.protocol) ? url.href : null;
}

const CONTAINERS: Readonly<Record<string, keyof JSX.IntrinsicElements>> = {
  p: 'p',
  h1: 'h1',
  h2: 'h2',
  h3: 'h3',
  h4: 'h4',
  h5: 'h5',
  h6: 'h6',
  ul: 'ul',
  ol: 'ol',
  li: 'li',
  blockquote: 'blockquote',
  thead: 'thead',
  tbody: 'tbody',
  tr: 'tr',
  th: 'th',
  td: 'td',
  strong: 'strong',
  em: 'em',
  s: 's',
};

const ALIGN = /^text-align:(left|right|center)$/;

function ExternalLink({ href, children }: { href: string | null; children: ComponentChildren }) {
  if (!href) return <Fragment>{children}</Fragment>;
  return (
    <a href={href} target="_blank" rel="noopener noreferrer">
      {children}
    </a>
  );
}

function container(token: Token, children: ComponentChildren[], key: number): ComponentChildren {
  if (token.tag === 'a') {
    return (
      <ExternalLink key={key} href={answerLinkTarget(String(token.attrGet('href') ?? ''))}>
        {children}
      </ExternalLink>
    );
  }
  if (token.tag === 'table') {
    return (
      // A wide table scrolls inside its message; the keyboard can scroll it too.
      <div key={key} class="md-table" tabIndex={0}>
        <table>{children}</table>
      </div>
    );
  }
  // A tight list's paragraphs are not shown as paragraphs.
  if (token.tag === 'p' && token.hidden) return <Fragment key={key}>{children}</Fragment>;
  const Tag = Object.prototype.hasOwnProperty.call(CONTAINERS, token.tag) ? CONTAINERS[token.tag] : null;
  if (!Tag) return <Fragment key={key}>{children}</Fragment>;
  // The key goes to Preact, not onto the element as an attribute.
  const props: Record<string, unknown> = {};
  const start = token.tag === 'ol' ? token.attrGet('start') : null;
  if (start !== null && Number.isSafeInteger(Number(start))) props.start = Number(start);
  if (token.tag === 'th' || token.tag === 'td') {
    const align = ALIGN.exec(String(token.attrGet('style') ?? ''));
    if (align) props.style = { textAlign: align[1] };
  }
  return (
    <Tag key={key} {...props}>
      {children}
    </Tag>
  );
}

function leaf(token: Token, key: number): ComponentChildren {
  switch (token.type) {
    case 'inline':
      return <Fragment key={key}>{build(token.children ?? [])}</Fragment>;
    case 'text':
    case 'html_inline':
    case 'html_block':
      return token.content;
    case 'code_inline':
      return <code key={key}>{token.content}</code>;
    case 'softbreak':
      return '\n';
    case 'hardbreak':
      return <br key={key} />;
    case 'fence':
    case 'code_block':
      return <CodeBlock key={key} code={token.content} lang={token.info.trim().split(/\s+/)[0] ?? ''} />;
    case 'hr':
      return <hr key={key} />;
    case 'image': {
      const alt = token.content || String(token.attrGet('src') ?? '');
      return (
        <ExternalLink key={key} href={answerLinkTarget(String(token.attrGet('src') ?? ''))}>
          {alt}
        </ExternalLink>
      );
    }
    default:
      return token.content || null;
  }
}

function build(tokens: readonly Token[], start = 0, end = tokens.length): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  let i = start;
  while (i < end) {
    const token = tokens[i];
    if (token.nesting === 1) {
      let depth = 1;
      let close = i + 1;
      for (; close < end; close += 1) {
        depth += tokens[close].nesting;
        if (depth === 0) break;
      }
      out.push(container(token, build(tokens, i + 1, close), i));
      i = close + 1;
    } else {
      if (token.nesting === 0) out.push(leaf(token, i));
      i += 1;
    }
  }
  return out;
}

export function CodeBlock({ code, lang }: { code: string; lang: string }) {
  const [state, setState] = useState<'idle' | 'copied' | 'failed'>('idle');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = () => {
    copyText(code).then(
      () => setState('copied'),
      () => setState('failed'),
    );
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setState('idle'), 2000);
  };
  const label = state === 'copied' ? t('chat.code.copied') : state === 'failed' ? t('chat.code.copyFailed') : t('chat.code.copy');
  return (
    <div class="md-code" data-testid="code-block">
      <div class="md-code-bar">
        <span class="md-code-lang">{lang}</span>
        <button type="button" class="link md-copy" data-testid="copy-code" onClick={copy} aria-live="polite">
          {label}
        </button>
      </div>
      <pre tabIndex={0}>
        <code>{code}</code>
      </pre>
    </div>
  );
}

export function Markdown({ text }: { text: string }) {
  const nodes = useMemo(() => build(md.parse(text, {})), [text]);
  return <div class="md">{nodes}</div>;
}

// An answer still streaming in grows at its end: the blocks before the last
// are finished and are parsed and rendered once; each new piece parses only
// the blocks from the last finished one on. A block ends at a blank line
// outside a code fence that is followed by a line starting a new block at
// the margin (not an indented continuation, not the next item of a list,
// which may still be one list with the items before). The finished answer is
// rendered whole as before, so any difference the cut makes lasts only while
// it streams.
export interface Blocks {
  text: string;
  // Where each finished block ends; the last one's end is where the open part starts.
  ends: number[];
  // How far the text was looked at (the start of a line), and whether that
  // point is inside a code fence (its marker then).
  scanned: number;
  fence: string | null;
  // The last line looked at was blank, outside a fence.
  blank: boolean;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const LIST_ITEM = /^([-*+]|\d{1,9}[.)])(\s|$)/;

export function emptyBlocks(): Blocks {
  return { text: '', ends: [], scanned: 0, fence: null, blank: false };
}

// The blocks of `text`, carried on from `prev` when `text` only grew.
export function splitBlocks(prev: Blocks, text: string): Blocks {
  const b: Blocks = text.startsWith(prev.text) ? { ...prev, ends: prev.ends, text } : { ...emptyBlocks(), text };
  let ends = b.ends;
  let { scanned, fence, blank } = b;
  for (;;) {
    const nl = text.indexOf('\n', scanned);
    if (nl < 0) break;
    const line = text.slice(scanned, nl);
    const marker = FENCE.exec(line)?.[1] ?? null;
    if (fence !== null) {
      // A fence closes with at least as many of its own marks and nothing after.
      if (marker && marker[0] === fence[0] && marker.length >= fence.length && line.trim() === marker) fence = null;
      blank = false;
    } else if (line.trim() === '') {
      blank = true;
    } else {
      if (blank && /^\S/.test(line) && !LIST_ITEM.test(line) && scanned > (ends.at(-1) ?? 0)) {
        if (ends === prev.ends) ends = [...ends];
        ends.push(scanned);
      }
      if (marker) fence = marker;
      blank = false;
    }
    scanned = nl + 1;
  }
  return { text, ends, scanned, fence, blank };
}

class Block extends Component<{ text: string }> {
  shouldComponentUpdate(next: { text: string }): boolean {
    return next.text !== this.props.text;
  }

  render({ text }: { text: string }) {
    return <Fragment>{build(md.parse(text, {}))}</Fragment>;
  }
}

export function StreamingMarkdown({ text }: { text: string }) {
  const blocks = useRef<Blocks>(emptyBlocks());
  blocks.current = splitBlocks(blocks.current, text);
  const { ends } = blocks.current;
  const parts: ComponentChildren[] = [];
  let start = 0;
  ends.forEach((end, i) => {
    parts.push(<Block key={i} text={text.slice(start, end)} />);
    start = end;
  });
  parts.push(<Block key={ends.length} text={text.slice(start)} />);
  return <div class="md">{parts}</div>;
}
