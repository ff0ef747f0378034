import { describe, expect, it } from 'vitest';
import { SseParser } from './chat';

describe('event stream reader', () => {
  it.each<[string, string[], { event: string; data: string }[]]>([
    ['one event in one chunk', ['event: delta\ndata: {"text":"a"}\n\n'], [{ event: 'delta', data: '{"text":"a"}' }]],
    [
      'an event split across chunks and CRLF lines',
      ['event: del', 'ta\r\ndata: {"te', 'xt":"b"}\r\n', '\r\n'],
      [{ event: 'delta', data: '{"text":"b"}' }],
    ],
    ['comments and data without event name', [': ping\n\ndata: x\ndata: y\n\n'], [{ event: 'message', data: 'x\ny' }]],
    ['an unfinished event is held back', ['event: done\ndata: {}\n'], []],
    // A network may cut between the two characters of a CRLF line end.
    [
      'CRLF line ends cut between CR and LF',
      ['event: delta\r', '\ndata: {"text":"c"}\r', '\n\r', '\nevent: done\r', '\ndata: {}\r\n\r\n'],
      [
        { event: 'delta', data: '{"text":"c"}' },
        { event: 'done', data: '{}' },
      ],
    ],
    ['data lines cut between CR and LF', ['data: x\r', '\ndata: y\r\n\r\n'], [{ event: 'message', data: 'x\ny' }]],
    ['a lone CR ends a line', ['data: x\rdata: y\r\r'], [{ event: 'message', data: 'x\ny' }]],
  ])('%s', (_name, chunks, expected) => {
    const p = new SseParser();
    expect(chunks.flatMap((c) => p.push(c))).toEqual(expected);
  });
});
