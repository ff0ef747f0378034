"""The real web client in the real window, against the development backend:
sign-in that finishes in the browser and comes back as a deep link, the
session-expired path, and switching app notifications on without permission."""

import json
import subprocess
import urllib.request
from pathlib import Path

import pytest

from conftest import unique_app_id

ROOT = Path(__file__).resolve().parents[2]
DRIVER = (Path(__file__).parent / "web_driver.js").read_text()
DEV_TOKEN = "dev-token-0123456789abcdef"


class Backend:
    def __init__(self, *args):
        self.proc = subprocess.Popen(
            ["node", str(ROOT / "tests/dev-backend/server.mjs"), "--port", "0", "--quiet", *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.origin = self.proc.stdout.readline().strip()
        assert self.origin.startswith("http://127.0.0.1:"), self.origin

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


@pytest.fixture
def app_id():
    return unique_app_id()


@pytest.fixture
def backend(app_id):
    b = Backend("--dev-token", DEV_TOKEN, "--app-id", app_id)
    yield b
    b.close()


def scenario(*steps):
    return DRIVER + "\n" + "\n".join(f"window.__scenario.push({s});" for s in steps)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def follow_start(url):
    """What the browser would do with the start address: the backend answers
    with a redirect to the app's deep link."""
    opener = urllib.request.build_opener(NoRedirect)
    try:
        opener.open(url)
    except urllib.error.HTTPError as e:
        assert e.code == 302, e.code
        return e.headers["Location"]
    raise AssertionError("the start address did not redirect")


CLICK_GOOGLE = """async (d) => {
  await d.waitPath('/login');
  if (sessionStorage.getItem('clicked')) return;
  sessionStorage.setItem('clicked', '1');
  await d.click('#login-google');
}"""


def sign_in_start(shell, home, backend):
    urls = home.wait_opened(lambda u: u.startswith(backend.origin + "/v1/user/auth/google/start"), timeout=30)
    start = [u for u in urls if u.startswith(backend.origin + "/v1/user/auth/google/start")][-1]
    assert f"app={shell.app_id}" in start and "code_challenge=" in start and "app_state=" in start
    link = follow_start(start)
    assert link.startswith(shell.app_id + "://auth/google?"), link
    return link


def test_google_sign_in_finishes_in_the_browser_and_returns_by_deep_link(launch, home, backend, app_id):
    home.register_url_handler()
    shell = launch(web=True, appId=app_id, webOrigin=backend.origin, script=scenario(CLICK_GOOGLE))
    shell.wait_for(r"\[test\] path=\"/login\"")
    link = sign_in_start(shell, home, backend)

    # The system hands the link to a second launch, which passes it on.
    second = launch(web=True, appId=shell.app_id, webOrigin=backend.origin, args=[link])
    assert second.proc.wait(120) == 0
    shell.wait_for(r"\[ornix_chat_lib::deep_link\]\[INFO\] link into the app: " + shell.app_id + "://auth/google$")
    shell.wait_for(r"\[test\] path=\"/chat\"", timeout=30)
    assert not any("code=" in line for line in shell.lines if "deep_link" in line)


def test_a_link_with_a_stale_state_shows_the_session_expired_message(launch, home, backend, app_id):
    home.register_url_handler()
    shell = launch(web=True, appId=app_id, webOrigin=backend.origin,
                   script=scenario(CLICK_GOOGLE, """async (d) => {
                     await d.waitPath('/login/app-return', 60000);
                     const el = await d.waitFor('#app-return-message', 30000);
                     d.report('app-return-message', el.textContent);
                   }"""))
    shell.wait_for(r"\[test\] path=\"/login\"")
    link = sign_in_start(shell, home, backend)
    stale = link.replace("state=", "state=stale")
    second = launch(web=True, appId=shell.app_id, webOrigin=backend.origin, args=[stale])
    assert second.proc.wait(120) == 0
    message = shell.report("app-return-message", timeout=30)
    assert "expired" in message.lower(), message


SIGNED_IN = f"""(() => {{ try {{ localStorage.setItem('access_token', '{DEV_TOKEN}'); }} catch (e) {{}} }})();"""


def test_switching_notifications_on_without_permission_fails_and_changes_nothing(launch, backend):
    shell = launch(web=True, webOrigin=backend.origin, startPage="settings",
                   script=SIGNED_IN + scenario("""async (d) => {
                     await d.waitPath('/settings');
                     const state = await d.waitFor('#notifications-state[data-state]:not([data-state=""])');
                     d.report('before', state.dataset.state);
                     await d.click('#notifications-switch');
                     const error = await d.waitFor('#notifications-error');
                     d.report('error', error.textContent);
                     d.report('after', document.querySelector('#notifications-state').dataset.state);
                   }"""))
    # No notification service runs on this bus: the person reads that, and the
    # shell's own text is in the log.
    assert shell.report("error") == ("No notification service is running on this desktop, so ORNIX Chat cannot show "
                                     "notifications. Start one (most desktops have one built in), then try again.")
    shell.wait_for(r"\[webview\]\[WARN\] \[console\] notifications failed: Notification permission was not granted$")
    assert shell.report("after") == shell.report("before")
    state = json.loads(urllib.request.urlopen(backend.origin + "/v1/dev/state").read())
    assert state["devices"] == []
