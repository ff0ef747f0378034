/* Drives backend file downloads and reads the download notice. */
'use strict';

(function () {
  function notice() {
    const element = document.querySelector('[role="status"]');
    if (!element) return null;
    const button = element.querySelector('button');
    return {
      text: element.querySelector('span') ? element.querySelector('span').textContent : null,
      button: button ? button.textContent : null,
      display: element.style.display,
    };
  }

  async function waitNotice(text) {
    for (let i = 0; i < 200; i += 1) {
      const now = notice();
      if (now && now.text === text) return now;
      await window.sleep(50);
    }
    return notice();
  }

  async function main() {
    const t = document.documentElement.lang === 'de'
      ? { saved: 'Gespeichert in Downloads' }
      : { saved: 'Saved to Downloads' };
    const result = {};
    window.open('/v1/file-assets/t1/report.pdf?sig=one');
    result.first = await waitNotice(t.saved + ': report.pdf');
    window.open('/v1/file-assets/t2/report.pdf?sig=two');
    result.second = await waitNotice(t.saved + ': report (1).pdf');
    window.open(window.__ORNIX_NATIVE__.webOrigin + '/v1/file-assets/t4/x?sig=four');
    result.named = await waitNotice(t.saved + ': Grüße.pdf');
    window.open('/v1/file-assets/t3/page?sig=three');
    const anchor = document.createElement('a');
    anchor.href = '/v1/file-assets/t3/page?sig=three';
    anchor.download = 'kept.html';
    document.body.appendChild(anchor);
    anchor.click();
    result.kept = await waitNotice(t.saved + ': kept.html');
    window.report('downloads', result);

    // The user asks to see the file.
    document.querySelector('[role="status"] button').click();
  }

  main();
})();
