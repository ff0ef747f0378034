import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { Markdown, StreamingMarkdown, answerLinkTarget, emptyBlocks, splitBlocks } from './Markdown';

let root: HTMLElement | null = null;

async function show(text: string): Promise<HTMLElement> {
  root = document.createElement('div');
  document.body.appendChild(root);
  await act(() => render(<Markdown text={text} />, root!));
  return root;
}

afterEach(() => {
  if (root) {
    render(null, root);
    root.remove();
    root = null;
  }
});

const WEB = 'https://chat.example.test';

describe('answer links', () => {
  it.each<[string, string | null]>([
    ['https://example.test/guide', 'https://example.test/guide'],
    ['http://example.test/', 'http://example.test/'],
    ['mailto:ann@example.test', 'mailto:ann@example.test'],
    ['tel:+491234', 'tel:+491234'],
    // relative links belong to the web deployment, not to the app origin
    ['/help/start', `${WEB}/help/start`],
    ['docs/a', `${WEB}/docs/a`],
    ['#top', null],
    ['', null],
    ['javascript:alert(1)', null],
    ['JavaScript:alert(1)', null],
    ['data:text/html,<script>alert(1)</script>', null],
    ['file:///etc/passwd', null],
    ['ornix://localhost/settings', null],
    ['com.ornix.chat://auth/google?code=x', null],
    ['ftp://files.example.test/', null],
    ['http://[::1', null],
  ])('%s', (href, target) => {
    expect(answerLinkTarget(href, WEB)).toBe(target);
  });
});

describe('answers as Markdown', () => {
  it('renders headings, lists, emphasis, tables and links', async () => {
    const el = await show(
      [
        '# Title',
        '',
        'Some **bold**, *slanted*, ~~gone~~ and `code`.',
        '',
        '- one',
        '- two',
        '',
        '1. first',
        '2. second',
        '',
        'Then:',
        '',
        '3. three',
        '4. four',
        '',
        '| Name | Size |',
        '|:-----|-----:|',
        '| a    | 1    |',
        '',
        '> quoted',
        '',
        'See [the guide](https://example.test/guide) or https://example.test/plain.',
        'A file called README.md is not a link.',
      ].join('\n'),
    );
    expect(el.querySelector('h1')?.textContent).toBe('Title');
    expect(el.querySelector('strong')?.textContent).toBe('bold');
    expect(el.querySelector('em')?.textContent).toBe('slanted');
    expect(el.querySelector('s')?.textContent).toBe('gone');
    expect(el.querySelector('p code')?.textContent).toBe('code');
    expect([...el.querySelectorAll('ul > li')].map((li) => li.textContent)).toEqual(['one', 'two']);
    const lists = [...el.querySelectorAll('ol')];
    expect(lists.map((ol) => [ol.getAttribute('start'), ol.querySelectorAll('li').length])).toEqual([
      [null, 2],
      ['3', 2],
    ]);
    expect(el.querySelector('ul > li > p')).toBeNull();
    expect([...el.querySelectorAll('th')].map((th) => [th.textContent, (th as HTMLElement).style.textAlign])).toEqual([
      ['Name', 'left'],
      ['Size', 'right'],
    ]);
    expect(el.querySelector('blockquote')?.textContent?.trim()).toBe('quoted');
    const links = [...el.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href'), a.getAttribute('rel')]);
    expect(links).toEqual([
      ['the guide', 'https://example.test/guide', 'noopener noreferrer'],
      ['https://example.test/plain', 'https://example.test/plain', 'noopener noreferrer'],
    ]);
  });

  it('shows raw HTML as text and makes no element of it', async () => {
    const el = await show(
      '<img src=x onerror="window.__pwned=1">\n\nHi <script>window.__pwned=2</script> <b onclick="x()">b</b>\n\n<iframe src="https://evil.example.test"></iframe>',
    );
    expect(el.querySelector('img, script, b, iframe, [onerror], [onclick]')).toBeNull();
    expect(el.textContent).toContain('<img src=x onerror="window.__pwned=1">');
    expect(el.textContent).toContain('<script>window.__pwned=2</script>');
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it('makes no link of an address the shell may not open', async () => {
    const el = await show(
      '[run](javascript:alert(1)) [data](data:text/html;base64,PHNjcmlwdD4=) [app](ornix://localhost/settings) [file](file:///etc/passwd) <javascript:alert(2)>',
    );
    expect(el.querySelector('a')).toBeNull();
    expect(el.textContent).toContain('run');
    expect(el.textContent).toContain('app');
  });

  it('shows an image as a link to it, never loading it', async () => {
    const el = await show('![a chart](https://tracker.example.test/pixel.png?who=me) ![](javascript:alert(1))');
    expect(el.querySelector('img')).toBeNull();
    const a = el.querySelector('a');
    expect([a?.textContent, a?.getAttribute('href')]).toEqual(['a chart', 'https://tracker.example.test/pixel.png?who=me']);
    expect(el.querySelectorAll('a')).toHaveLength(1);
  });

  it('shows code blocks as written, with a button that copies them', async () => {
    const code = 'if (a < b && c) {\n  console.log("<b>hi</b>");\n}\n';
    const el = await show('Try this:\n\n```js\n' + code + '```\n\n    indented\n    block\n');
    const blocks = [...el.querySelectorAll('[data-testid=code-block]')];
    expect(blocks.map((b) => b.querySelector('pre code')?.textContent)).toEqual([code, 'indented\nblock\n']);
    expect(blocks[0].querySelector('.md-code-lang')?.textContent).toBe('js');

    const writeText = vi.fn(async (_text: string) => {});
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    const button = blocks[0].querySelector<HTMLButtonElement>('[data-testid=copy-code]')!;
    expect(button.textContent).toBe('Copy');
    await act(async () => {
      button.click();
      await Promise.resolve();
    });
    expect(writeText).toHaveBeenCalledWith(code);
    expect(button.textContent).toBe('Copied');
  });

  it('says so when copying is refused', async () => {
    const el = await show('```\nx\n```');
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: () => Promise.reject(new Error('denied')) } });
    // The old way is there in the web view (happy-dom lacks it) and refuses too.
    const exec = vi.fn(() => false);
    Object.defineProperty(document, 'execCommand', { value: exec, configurable: true });
    onTestFinished(() => {
      delete (document as unknown as { execCommand?: unknown }).execCommand;
    });
    const button = el.querySelector<HTMLButtonElement>('[data-testid=copy-code]')!;
    await act(async () => {
      button.click();
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(exec).toHaveBeenCalledWith('copy');
    expect(button.textContent).toBe('Copy failed');
  });

  it('shows an unfinished answer while it streams in', async () => {
    const el = await show('Here:\n\n```py\nprint(1)\n');
    expect(el.querySelector('pre code')?.textContent).toBe('print(1)\n');
  });
});

// A streaming answer is cut into finished blocks and an open end; the cuts
// must never fall where they change what the answer shows.
describe('answers as they stream in', () => {
  const cuts = (text: string) => {
    let blocks = emptyBlocks();
    // piece by piece, as the answer arrives
    for (let i = 1; i <= text.length; i += 7) blocks = splitBlocks(blocks, text.slice(0, i));
    blocks = splitBlocks(blocks, text);
    let start = 0;
    return [...blocks.ends, text.length].map((end) => {
      const part = text.slice(start, end);
      start = end;
      return part;
    });
  };

  it.each<[string, string, string[]]>([
    ['paragraphs', 'One.\n\nTwo.\n\nThree\n', ['One.\n\n', 'Two.\n\n', 'Three\n']],
    ['a fence with blank lines', 'Code:\n\n```\na\n\nb\n```\n\nAfter\n', ['Code:\n\n', '```\na\n\nb\n```\n\n', 'After\n']],
    ['a fence not yet closed', 'x\n\n~~~~\na\n\n~~~\nb\n\nc', ['x\n\n', '~~~~\na\n\n~~~\nb\n\nc']],
    ['a loose list', '- a\n\n- b\n\n  more of b\n\nEnd\n', ['- a\n\n- b\n\n  more of b\n\n', 'End\n']],
    ['an ordered list', '1. a\n\n2. b\n\nEnd\n', ['1. a\n\n2. b\n\n', 'End\n']],
    ['indented code', 'x\n\n    code\n\n    more\n\ny\n', ['x\n\n    code\n\n    more\n\n', 'y\n']],
    // A line is judged once it has ended: this one may yet be the next item of a list.
    ['a last line not yet ended', 'One.\n\nTw', ['One.\n\nTw']],
  ])('cuts %s only between blocks', (_name, text, expected) => {
    expect(cuts(text)).toEqual(expected);
  });

  it('starts again when the text is replaced, not grown', () => {
    const grown = splitBlocks(splitBlocks(emptyBlocks(), 'One.\n\nTwo.\n'), 'Other\n');
    expect(grown.ends).toEqual([]);
  });

  it('shows what the whole answer shows, and keeps the finished blocks as they were', async () => {
    const text =
      '# Title\n\nSome *text* with a [link](https://example.test).\n\n```js\nlet a = 1;\n\nlet b = 2;\n```\n\n' +
      '| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted\n\nThe end.';
    root = document.createElement('div');
    document.body.appendChild(root);
    let heading: Element | null = null;
    for (let i = 1; i <= text.length; i += 5) {
      await act(() => render(<StreamingMarkdown text={text.slice(0, i)} />, root!));
      heading ??= root.querySelector('h1');
    }
    await act(() => render(<StreamingMarkdown text={text} />, root!));
    expect(root.querySelector('h1')).toBe(heading);
    const streamed = root.innerHTML;
    render(null, root);
    await act(() => render(<Markdown text={text} />, root!));
    expect(streamed).toBe(root.innerHTML);
  });
});
