"""The real web client in the real window when the backend cannot be reached
at launch: the page keeps the session, says that it is offline, comes back by
itself once the backend answers, and the app notifications switch works
afterwards."""

import json
import urllib.request

from test_notifications import notification_server  # noqa: F401  (fixture)
from test_web_client import DEV_TOKEN, SIGNED_IN, app_id, backend, scenario  # noqa: F401  (fixtures)


def dev(dev_backend, method, path, body=None):
    """Calls one of the development backend's test controls."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(dev_backend.origin + "/v1/dev/" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as res:
        raw = res.read()
        return json.loads(raw) if raw else None


OFFLINE_THEN_BACK = """async (d) => {
  await d.waitPath('/settings', 60000);
  const banner = await d.waitFor('#session-offline', 60000);
  d.report('offline', {
    banner: banner.textContent,
    account: document.querySelector('#account-email').textContent,
    switchShown: !!document.querySelector('#notifications-switch'),
    token: localStorage.getItem('access_token') !== null,
  });
  await d.waitFor('#notifications-state[data-state="off"]', 120000);
  d.report('back', {
    banner: !!document.querySelector('#session-offline'),
    account: document.querySelector('#account-email').textContent,
  });
  await d.click('#notifications-switch');
  await d.waitFor('#notifications-state[data-state="on"]', 60000);
  const note = document.querySelector('#notifications-note');
  d.report('switched-on', { note: note && note.textContent, error: !!document.querySelector('#notifications-error') });
}"""


def test_a_backend_unreachable_at_launch_is_waited_for_and_the_switch_works_afterwards(
        launch, backend, notification_server):  # noqa: F811  (fixtures)
    # The account setting starts off, so that switching on shows in it.
    put = urllib.request.Request(backend.origin + "/v1/user/privacy-settings", method="PUT",
                                 data=json.dumps({"settings": {"pushNotifications": False}}).encode(),
                                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + DEV_TOKEN})
    urllib.request.urlopen(put, timeout=30).read()
    # The network is down for the user record: the connection is dropped.
    dev(backend, "POST", "faults", {"method": "GET", "path": "/v1/user/me", "drop": True})
    shell = launch(web=True, webOrigin=backend.origin, startPage="settings",
                   script=SIGNED_IN + scenario(OFFLINE_THEN_BACK))
    offline = shell.report("offline", timeout=120)
    assert offline == {
        "banner": "ORNIX Chat cannot reach its server. It keeps trying.Try now",
        "account": "Not available until ORNIX Chat reaches its server.",
        "switchShown": False,
        "token": True,
    }

    dev(backend, "DELETE", "faults")
    back = shell.report("back", timeout=120)
    assert back == {"banner": False, "account": "dev@dev.example.test"}

    switched = shell.report("switched-on", timeout=60)
    # This desktop has no push service: notifications stay local to the app.
    assert switched == {"note": "Notifications are shown while the app runs; push delivery is not set up.",
                        "error": False}
    state = dev(backend, "GET", "state")
    assert state["settings"]["dev-dev"]["pushNotifications"] is True
    assert not shell.matching(r"\[test\] path=\"/login\"")
    assert not shell.matching(r"\[test\] scenario-error=")


STALLED_RENEWAL = """async (d) => {
  await d.waitPath('/settings', 60000);
  await d.waitFor('#session-offline', 120000);
  d.report('offline', {
    account: document.querySelector('#account-email').textContent,
    refreshToken: localStorage.getItem('refresh_token') !== null,
  });
  await d.waitUntil(() => !document.querySelector('#session-offline'), 150000);
  d.report('back', { account: document.querySelector('#account-email').textContent });
}"""


def test_a_renewal_that_never_answers_gives_way_and_the_session_comes_back(launch, backend):  # noqa: F811
    # A signed-in user whose access token has expired; the connection that
    # carries the renewal dies without a reset, so its answer never comes.
    signed_in = urllib.request.Request(
        backend.origin + "/v1/user/auth/apple/native", method="POST",
        data=json.dumps({"identity_token": "stalled-renewal", "nonce": "n"}).encode(),
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(signed_in, timeout=30) as res:
        tokens = json.loads(res.read())
    dev(backend, "POST", "expire-access-tokens", {})
    dev(backend, "POST", "faults", {"method": "POST", "path": "/v1/user/auth/refresh", "hang": True})
    seed = (f"(() => {{ try {{ localStorage.setItem('access_token', {json.dumps(tokens['access_token'])});"
            f" localStorage.setItem('refresh_token', {json.dumps(tokens['refresh_token'])}); }} catch (e) {{}} }})();")
    shell = launch(web=True, webOrigin=backend.origin, startPage="settings", script=seed + scenario(STALLED_RENEWAL))

    # The page gives up on the renewal, keeps the session and says it is offline.
    offline = shell.report("offline", timeout=150)
    assert offline == {"account": "Not available until ORNIX Chat reaches its server.", "refreshToken": True}

    # Once the network carries answers again the session is renewed by itself.
    dev(backend, "DELETE", "faults")
    back = shell.report("back", timeout=180)
    assert back == {"account": tokens["user"]["email"]}
    assert not shell.matching(r"\[test\] path=\"/login\"")
    assert not shell.matching(r"\[test\] scenario-error=")
