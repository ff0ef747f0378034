"""The chat in the real window, as a user meets it: a long conversation opens
at its end and stays with a streaming answer until the user scrolls up (while
it streams or right as it ends), when "Jump to latest" brings it back; read
to its first message it keeps only the rows around the view, and Home, End
and Jump go to either end at once; Stop (and Escape) ends an answer and keeps
what arrived; an answer whose connection dies keeps its text, marked, with the
reason in the user's language."""

import json
import subprocess
import urllib.request

from test_web_client import DEV_TOKEN, SIGNED_IN, Backend, scenario


def seed(backend, messages, title):
    request = urllib.request.Request(backend.origin + "/v1/dev/seed-conversation", method="POST",
                                     data=json.dumps({"messages": messages, "title": title}).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as res:
        return json.loads(res.read())["id"]


def release_answers(backend):
    request = urllib.request.Request(backend.origin + "/v1/dev/release-answers", method="POST", data=b"{}",
                                     headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request, timeout=30).read()


# Helpers in the page: how far the conversation is from its end.
HELPERS = """
var gap = () => { const m = document.getElementById('messages');
  return Math.round(m.scrollHeight - m.clientHeight - m.scrollTop); };
// Until the view has not moved for a second: wheel events the page was too
// busy to take come late on a loaded machine, and still scroll.
var steady = (d) => { let top = null; let since = 0;
  return d.waitUntil(() => { const t = document.getElementById('messages').scrollTop;
    if (t !== top) { top = t; since = Date.now(); } return Date.now() - since >= 1000; }, 60000); };
var open = async (d, id) => {
  await d.waitPath('/chat', 60000);
  await d.click(`.conversations a[href="/chat/${id}"]`);
  await d.waitFor(`#messages[data-conversation="${id}"] [data-testid=message-assistant]`, 60000);
};
"""


def pinned_scenario(conversation):
    return """async (d) => {
  await open(d, %s);
  // Opening shows the end, after Markdown and layout have settled.
  await new Promise((r) => setTimeout(r, 1500));
  const messages = document.getElementById('messages');
  d.report('opened', { gap: gap(), scrollable: messages.scrollHeight > messages.clientHeight * 2,
    focused: document.activeElement && document.activeElement.id });

  // An answer streams in: sampled as it grows, the view stays at its end.
  await d.type('#chat-input', 'tell me something long please');
  await d.click('#chat-send');
  await d.waitFor('[data-testid=message-streaming]', 60000);
  const gaps = [];
  while (document.querySelector('[data-testid=message-streaming]')) {
    gaps.push(gap());
    await new Promise((r) => setTimeout(r, 120));
  }
  d.report('streamed', { samples: gaps.length, maxGap: Math.max(...gaps), after: gap(),
    focused: document.activeElement && document.activeElement.id, jump: !!document.querySelector('#jump-latest') });

  // Scrolled up while the next answer streams, the view stays where the user put it.
  await d.type('#chat-input', 'and another long one');
  await d.click('#chat-send');
  await d.waitFor('[data-testid=message-streaming]', 60000);
  // The user turns the mouse wheel up over the conversation.
  const r = messages.getBoundingClientRect();
  d.report('wheel-here', { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) });
  const jump = await d.waitFor('#jump-latest', 60000);
  await d.waitUntil(() => !document.querySelector('[data-testid=message-streaming]'), 120000);
  await new Promise((r) => setTimeout(r, 500));
  await steady(d);
  // The rest of the answer did not pull the view back down.
  d.report('scrolled-up', { jump: !!document.querySelector('#jump-latest'), jumpLabel: jump.textContent });
  jump.click();
  await new Promise((r) => setTimeout(r, 500));
  d.report('jumped', { gap: gap(), jump: !!document.querySelector('#jump-latest'),
    focused: document.activeElement && document.activeElement.id });

  // Scrolled up one notch right as an answer has ended (while the rows are
  // trimmed back and the finished answer lays out), the view stays there.
  await d.type('#chat-input', 'one more');
  await d.click('#chat-send');
  await d.waitFor('[data-testid=message-streaming]', 60000);
  await d.waitUntil(() => !document.querySelector('[data-testid=message-streaming]'), 120000);
  d.report('ended', { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) });
  await d.waitFor('#jump-latest', 60000);
  // Its smooth scroll and the trim have had their time; then it holds.
  await new Promise((r) => setTimeout(r, 2000));
  const held = messages.scrollTop;
  const samples = [];
  for (let i = 0; i < 15; i++) {
    samples.push({ top: messages.scrollTop, jump: !!document.querySelector('#jump-latest') });
    await new Promise((r) => setTimeout(r, 200));
  }
  const wheeled = { gap: gap(), moved: Math.max(...samples.map((s) => Math.abs(s.top - held))),
    jump: samples.every((s) => s.jump) };
  // Back at the end, a move of a few pixels up with no wheel (a scroll bar
  // dragged) leaves it too, however close to the end it stays.
  document.getElementById('jump-latest').click();
  await d.waitUntil(() => !document.querySelector('#jump-latest') && gap() <= 1, 30000);
  await new Promise((r) => setTimeout(r, 500));
  messages.scrollTop -= 10;
  const nudged = await d.waitUntil(() => document.querySelector('#jump-latest'), 30000).then(() => true, () => false);
  await new Promise((r) => setTimeout(r, 1500));
  d.report('held', { wheeled, nudged: { jump: nudged && !!document.querySelector('#jump-latest'), gap: gap() } });
}""" % json.dumps(conversation)


def test_a_long_conversation_opens_at_its_end_and_follows_the_answer_until_the_user_scrolls_up(launch):
    backend = Backend("--dev-token", DEV_TOKEN, "--chunk-delay", "40")
    try:
        conversation = seed(backend, 120, "Long one")
        shell = launch(web=True, webOrigin=backend.origin, startPage="chat",
                       script=SIGNED_IN + HELPERS + scenario(pinned_scenario(conversation)))
        opened = shell.report("opened", timeout=150)
        assert opened["scrollable"] and opened["gap"] <= 32, opened
        assert opened["focused"] == "chat-input"
        streamed = shell.report("streamed", timeout=150)
        assert streamed["samples"] >= 3, streamed
        assert streamed["maxGap"] <= 32 and streamed["after"] <= 32, streamed
        assert streamed["focused"] == "chat-input" and not streamed["jump"]
        where = shell.report("wheel-here", timeout=120)
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(shell.proc.pid)],
                                capture_output=True, text=True, timeout=30, check=True).stdout.split()[-1]
        subprocess.run(["xdotool", "mousemove", "--window", window, str(where["x"]), str(where["y"]),
                        "click", "--repeat", "15", "--delay", "20", "4"], check=True, timeout=30)
        assert shell.report("scrolled-up", timeout=180) == {"jump": True, "jumpLabel": "Jump to latest"}
        jumped = shell.report("jumped")
        assert jumped["gap"] <= 32 and not jumped["jump"] and jumped["focused"] == "chat-input", jumped
        where = shell.report("ended", timeout=180)
        subprocess.run(["xdotool", "mousemove", "--window", window, str(where["x"]), str(where["y"]), "click", "4"],
                       check=True, timeout=30)
        held = shell.report("held", timeout=120)
        wheeled = held["wheeled"]
        assert wheeled["jump"] and wheeled["moved"] <= 1 and wheeled["gap"] > 1, held
        assert held["nudged"]["jump"] and 5 <= held["nudged"]["gap"] <= 15, held
        assert not shell.matching(r"\[test\] scenario-error=")
    finally:
        backend.close()


# Reading a 2,000-message conversation to its first message and back: the
# rows in the page stay bounded, Home (a real key) reaches the first message
# in one step, End and a real click on "Jump to latest" the newest.
READING = """async (d) => {
  await open(d, %s);
  const messages = document.getElementById('messages');
  const rows = () => messages.querySelectorAll('.message-list > li[data-id]').length;
  const firstText = () => (messages.querySelector('.message-list > li[data-id] .msg-body') || {}).textContent || '';
  const atFirst = () => firstText().startsWith('Question 1:') && messages.scrollTop === 0;
  await d.waitUntil(() => gap() <= 1, 60000);
  const opened = rows();
  // Up to the first message, one window at a time.
  let most = opened;
  let steps = 0;
  while (!atFirst() && steps < 400) {
    const before = firstText();
    messages.scrollTop = 0;
    await d.waitUntil(() => firstText() !== before || atFirst(), 60000);
    most = Math.max(most, rows());
    steps += 1;
  }
  d.report('read-up', { opened, most, steps, first: firstText().slice(0, 11), top: messages.scrollTop,
    jump: !!document.querySelector('#jump-latest') });
  messages.focus();
  d.report('press-end', true);
  await d.waitUntil(() => !document.querySelector('#jump-latest') && gap() <= 1, 60000);
  d.report('ended', { rows: rows(), focused: document.activeElement && document.activeElement.id });
  d.report('press-home', true);
  await d.waitUntil(atFirst, 60000);
  const jump = await d.waitFor('#jump-latest', 60000);
  const r = jump.getBoundingClientRect();
  d.report('home', { rows: rows(), x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) });
  await d.waitUntil(() => !document.querySelector('#jump-latest') && gap() <= 1, 60000);
  d.report('jumped', { rows: rows(), last: [...messages.querySelectorAll('[data-testid=message-user]')].pop().textContent,
    focused: document.activeElement && document.activeElement.id });
}"""


def test_reading_a_long_conversation_to_its_first_message_keeps_the_page_small_and_home_end_jump_go_there(launch):
    backend = Backend("--dev-token", DEV_TOKEN, "--chunk-delay", "0")
    try:
        conversation = seed(backend, 2000, "Long read")
        shell = launch(web=True, webOrigin=backend.origin, startPage="chat",
                       script=SIGNED_IN + HELPERS + scenario(READING % json.dumps(conversation)))
        read = shell.report("read-up", timeout=600)
        # Each step up brings a page of 20; the rows far below go.
        assert read["first"] == "Question 1:" and read["top"] == 0 and read["jump"], read
        assert read["steps"] >= 90 and read["most"] <= 80, read
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(shell.proc.pid)],
                                capture_output=True, text=True, timeout=30, check=True).stdout.split()[-1]
        assert shell.report("press-end", timeout=120)
        subprocess.run(["xdotool", "key", "--window", window, "End"], check=True, timeout=30)
        ended = shell.report("ended", timeout=120)
        assert ended["rows"] <= 40 and ended["focused"] == "messages", ended
        assert shell.report("press-home", timeout=120)
        subprocess.run(["xdotool", "key", "--window", window, "Home"], check=True, timeout=30)
        home = shell.report("home", timeout=120)
        assert home["rows"] <= 80, home
        subprocess.run(["xdotool", "mousemove", "--window", window, str(home["x"]), str(home["y"]), "click", "1"],
                       check=True, timeout=30)
        jumped = shell.report("jumped", timeout=120)
        assert jumped["rows"] <= 40 and jumped["focused"] == "chat-input", jumped
        assert jumped["last"].startswith("Question 1000:"), jumped
        assert not shell.matching(r"\[test\] scenario-error=")
    finally:
        backend.close()


STOP = """async (d) => {
  await d.waitPath('/chat', 60000);
  await d.type('#chat-input', 'hold this one [wait-for-release]');
  await d.click('#chat-send');
  await d.waitUntil(() => /You wrote/.test((document.querySelector('[data-testid=message-streaming]') || {}).textContent || ''), 60000);
  await d.waitFor('#chat-stop', 10000);
  d.report('streaming', { send: !!document.querySelector('#chat-send') });
  // Escape in the input stops the answer.
  const input = document.getElementById('chat-input');
  input.focus();
  input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  const stopped = await d.waitFor('[data-state=stopped] [data-testid=message-assistant]', 30000);
  await d.type('#chat-input', 'next question');
  d.report('stopped', {
    kept: stopped.textContent,
    label: document.querySelector('[data-state=stopped] .msg-state').textContent,
    streaming: !!document.querySelector('[data-testid=message-streaming]'),
    sendEnabled: !document.querySelector('#chat-send').disabled,
    focused: document.activeElement && document.activeElement.id,
  });
}"""


def test_stop_and_escape_end_an_answer_and_keep_what_arrived(launch):
    backend = Backend("--dev-token", DEV_TOKEN, "--chunk-delay", "0")
    try:
        shell = launch(web=True, webOrigin=backend.origin, startPage="chat", script=SIGNED_IN + HELPERS + scenario(STOP))
        assert shell.report("streaming", timeout=150) == {"send": False}
        stopped = shell.report("stopped", timeout=60)
        assert stopped["kept"].startswith("You wrote"), stopped
        assert stopped == {**stopped, "label": "Stopped", "streaming": False, "sendEnabled": True,
                           "focused": "chat-input"}
        # The backend kept what was sent, as the page shows it.
        release_answers(backend)
        assert not shell.matching(r"\[test\] scenario-error=")
    finally:
        backend.close()


CUT_OFF = """async (d) => {
  await d.waitPath('/chat', 60000);
  await d.type('#chat-input', 'this answer breaks [fail-midway]');
  await d.click('#chat-send');
  const partial = await d.waitFor('[data-state=cutOff] [data-testid=message-assistant]', 60000);
  const error = await d.waitFor('#thread-error', 10000);
  d.report('cut-off', {
    kept: partial.textContent,
    label: document.querySelector('[data-state=cutOff] .msg-state').textContent,
    retry: !!document.querySelector('[data-state=cutOff] .retry'),
    error: error.textContent,
    user: [...document.querySelectorAll('[data-testid=message-user]')].map((m) => m.textContent),
  });
  // Retried, the message is answered again in its place (and breaks again here).
  const before = document.querySelector('[data-state=cutOff] .retry');
  before.click();
  await d.waitUntil(() => { const again = document.querySelector('[data-state=cutOff] .retry');
    return again && again !== before; }, 60000);
  d.report('retried', {
    user: [...document.querySelectorAll('[data-testid=message-user]')].map((m) => m.textContent),
    answers: document.querySelectorAll('[data-testid=message-assistant]').length,
  });
}"""


def test_an_answer_whose_connection_dies_keeps_its_text_and_says_why_in_german(launch):
    backend = Backend("--dev-token", DEV_TOKEN, "--chunk-delay", "20")
    try:
        german = "(() => { try { localStorage.setItem('ornix.lang', 'de'); } catch (e) {} })();"
        shell = launch(web=True, webOrigin=backend.origin, startPage="chat",
                       script=SIGNED_IN + german + HELPERS + scenario(CUT_OFF))
        cut = shell.report("cut-off", timeout=150)
        assert cut["kept"].startswith("You wrote"), cut
        assert cut["label"] == "Unvollständige Antwort"
        assert cut["retry"] is True
        assert cut["error"] == ("Die Antwort ist abgebrochen. ORNIX Chat erreicht seinen Server nicht. "
                                "Prüfen Sie die Verbindung und versuchen Sie es erneut.")
        assert cut["user"] == ["this answer breaks [fail-midway]"]
        assert shell.report("retried", timeout=120) == {"user": ["this answer breaks [fail-midway]"], "answers": 1}
        # The browser's own words went to the log, not to the screen.
        shell.wait_for(r"\[webview\]\[WARN\] \[console\] \[chat\] the answer was cut off: ")
        assert not shell.matching(r"\[test\] scenario-error=")
    finally:
        backend.close()
