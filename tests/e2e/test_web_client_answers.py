"""Answers in the real window: Markdown rendered by the web client, raw HTML
shown as text, and the copy button of a code block, clicked with the mouse,
puts the code on the desktop's clipboard (pasted back with Ctrl+V)."""

import subprocess

from test_web_client import DEV_TOKEN, SIGNED_IN, Backend, scenario

ASK_AND_COPY = """async (d) => {
  await d.waitPath('/chat', 60000);
  await d.type('#chat-input', 'show markdown please');
  await d.click('#chat-send');
  const answer = await d.waitFor('[data-testid=message-assistant] .md', 60000);
  const button = answer.querySelector('[data-testid=copy-code]');
  const r = button.getBoundingClientRect();
  d.report('answer', {
    heading: answer.querySelector('h2') && answer.querySelector('h2').textContent,
    cells: [...answer.querySelectorAll('td')].map((td) => td.textContent),
    link: answer.querySelector('a') && answer.querySelector('a').getAttribute('href'),
    code: answer.querySelector('pre code').textContent,
    quote: answer.querySelector('blockquote').textContent.trim(),
    rawHtmlElements: answer.querySelectorAll('blockquote b').length,
    button: { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) },
  });
  await d.waitUntil(() => button.textContent !== 'Copy', 60000);
  d.report('copy', button.textContent);
  const input = document.querySelector('#chat-input');
  input.value = '';
  input.focus();
  d.report('input-focused', document.activeElement === input);
  await d.waitUntil(() => input.value !== '', 60000);
  d.report('pasted', input.value);
}"""


def test_an_answer_shows_as_markdown_and_its_code_copies_to_the_clipboard(launch):
    backend = Backend("--dev-token", DEV_TOKEN)
    try:
        shell = launch(web=True, webOrigin=backend.origin, startPage="chat",
                       script=SIGNED_IN + scenario(ASK_AND_COPY))
        answer = shell.report("answer", timeout=120)
        assert answer["heading"] == "A short guide"
        assert answer["cells"] == ["--port", "8787", "where to listen", "--quiet", "off", "no request log"]
        assert answer["link"] == "https://example.test/guide"
        assert answer["code"] == "node tests/dev-backend/server.mjs --port 8787\n"
        assert answer["quote"] == "Raw HTML such as <b>this</b> shows as text."
        assert answer["rawHtmlElements"] == 0

        # A real click: the page may write to the clipboard only from one.
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(shell.proc.pid)],
                                capture_output=True, text=True, timeout=30, check=True).stdout.split()[-1]
        x, y = answer["button"]["x"], answer["button"]["y"]
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"],
                       check=True, timeout=30)
        assert shell.report("copy", timeout=60) == "Copied"
        assert shell.report("input-focused") is True
        subprocess.run(["xdotool", "key", "--window", window, "ctrl+v"], check=True, timeout=30)
        assert shell.report("pasted", timeout=60) == answer["code"]
        assert not shell.matching(r"\[test\] scenario-error=")
    finally:
        backend.close()
