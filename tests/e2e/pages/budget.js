/* Attacks on the main loop from the page: each case starts the costly call,
   then asks the window something cheap, and reports the order in which the
   answers came. A window whose main loop does the costly work answers the
   cheap call last. */
'use strict';

// A grayscale progressive JPEG of `scans` scans: a DC scan, then AC scans
// whose data are runs of empty blocks, so the file stays small however large
// the image and however many scans it claims.
function progressiveJpeg(width, height, scans) {
  const out = [0xff, 0xd8];
  const segment = (marker, body) => out.push(0xff, marker, (body.length + 2) >> 8, (body.length + 2) & 0xff, ...body);
  segment(0xdb, [0, ...new Array(64).fill(1)]);
  segment(0xc2, [8, height >> 8, height & 0xff, width >> 8, width & 0xff, 1, 1, 0x11, 0]);
  segment(0xc4, [0x00, 1, ...new Array(15).fill(0), 0x00]);  // DC: '0' is category 0
  segment(0xc4, [0x10, 1, 1, ...new Array(14).fill(0), 0xe0, 0x30]);  // AC: '0' EOB14, '10' EOB3
  const blocks = Math.ceil(width / 8) * Math.ceil(height / 8);
  segment(0xda, [1, 1, 0, 0, 0, 0]);
  const dcBytes = Math.ceil(blocks / 8);
  for (let i = 0; i < dcBytes; i++) out.push(i === dcBytes - 1 && blocks % 8 ? 0xff >> (blocks % 8) : 0);
  let bits = '';
  for (let left = blocks; left > 0;) {
    const run = Math.min(left, 32767);
    if (run >= 16384) bits += '0' + (run - 16384).toString(2).padStart(14, '0');
    else bits += '10' + (run - 8).toString(2).padStart(3, '0');  // 8 to 15 blocks
    left -= run;
  }
  bits += '1'.repeat((8 - (bits.length % 8)) % 8);
  const data = [];
  for (let i = 0; i < bits.length; i += 8) {
    const byte = parseInt(bits.slice(i, i + 8), 2);
    data.push(byte);
    if (byte === 0xff) data.push(0);
  }
  let k = 1;
  let al = 13;
  for (let done = 1; done < scans; done++) {
    const ah = al === 13 ? 0 : al + 1;
    segment(0xda, [1, 1, 0, k, k, (ah << 4) | al]);
    out.push(...data);
    if (++k === 64) {
      k = 1;
      al = al > 0 ? al - 1 : 13;
    }
  }
  out.push(0xff, 0xd9);
  return new Uint8Array(out);
}

// Starts `attack` (a promise-making function), then asks for the window's
// title; reports the attack's outcome and which answer came first.
async function during(attack) {
  const order = [];
  const outcome = attack().then(
    (ok) => { order.push('attack'); return { ok }; },
    (err) => { order.push('attack'); return { err }; });
  const title = await window.call('plugin:window|title', {});
  order.push(title.ok !== undefined ? 'window' : 'window failed');
  return { outcome: await outcome, order };
}

window.budget = { progressiveJpeg, during };
