// Development pages only (the dev server adds this to index.html): the dev
// server's client connects its reload socket once, and when that first try
// fails (the server was restarting as the page loaded) it gives up for good:
// the page would never reload again. Wait for the server the way its client
// waits after a lost connection, then reload once.
(() => {
  // The server's address, as the dev server wrote it on this script.
  const pingUrl = document.currentScript.dataset.ping;
  let waiting = false;
  const answers = () =>
    new Promise((resolve) => {
      const socket = new WebSocket(pingUrl, 'vite-ping');
      socket.onopen = () => {
        socket.close();
        resolve(true);
      };
      socket.onerror = () => resolve(false);
    });
  addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    if (waiting || !(reason instanceof Error) || !reason.message.includes('WebSocket closed without opened')) return;
    waiting = true;
    const poll = async () => {
      if (await answers()) location.reload();
      else setTimeout(poll, 1000);
    };
    setTimeout(poll, 1000);
  });
})();
