/*
 * Holds HTML pages and their scripts as string constants, in pairs: the page names its script by
 * path, and the script drives the host through window.__drive and measures what comes back.
 * Observations are gathered into one results object and handed to the test with a test_report
 * call, whose "what" field tells the test which report it is. The scripts judge nothing
 * themselves, so expected values belong in the test that receives the report. In the longer
 * scripts an exception in main becomes a "failure" report, so a broken step is still heard of.
 */
#pragma once

// The pages gtk_host_program serves on the app origin. Scripts are files of their own: the pages
// carry the program's security policy, which runs no inline script. "@ORIGIN@" in a page is the
// test's loopback origin (DRIVE_TEST_ORIGIN).

namespace drive::test_pages {

// The script tag comes last in the body because the script looks up the "status" element, which
// must already be parsed. That element starts as "loading" and is the visible sign of how far the
// script got.
inline char const* const index_html = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarvik Drive</title>
<style>body{font-family:sans-serif;background:#f8fafc;color:#0f172a;margin:40px}h1{color:#2563eb}</style></head>
<body><h1>Tarvik Drive</h1><p>Test page of the desktop host.</p><p id="status">loading</p>
<script src="/index.js"></script></body></html>)HTML";

inline char const* const index_js = R"JS(
const drive = window.__drive;
drive.listen('app://dropped', function (event) {
  drive.invoke('test_report', { what: 'event', event: event.event, payload: event.payload });
  document.getElementById('status').textContent = 'event ' + event.event;
});
async function main() {
  const results = {};
  results.session = await drive.invoke('session_has');
  try { await drive.invoke('x'); results.unknown = 'resolved'; } catch (error) { results.unknown = error; }
  const bytes = await drive.invoke('drop_read', { id: '1' });
  results.isUint8 = bytes instanceof Uint8Array;
  results.bytes = Array.from(bytes);
  results.raw = await drive.invoke('echo_raw', new Uint8Array([7, 8, 9]));
  const response = await fetch('/data.json');
  results.contentType = response.headers.get('content-type');
  results.cors = response.headers.get('access-control-allow-origin');
  results.data = await response.json();
  document.getElementById('status').textContent = 'ready';
  await drive.invoke('test_report', { what: 'results', results: results });
}
main().catch(function (error) { drive.invoke('test_report', { what: 'failure', error: String(error) }); });
)JS";

// Only the "status" element matters here: the script sets its text just before reporting, and
// without the element that line would throw and the test would get "failure" in place of
// "answers".
inline char const* const answers_html = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarvik Drive</title></head>
<body><p id="status">loading</p><script src="/answers.js"></script></body></html>)HTML";

// The expected bytes of the large answer depend on block position as well as index: pattern(44) is
// 308 & 255 = 52, while pattern(300) is (2100 + 1) & 255 = 53, so blocks swapped or repeated 256
// bytes apart show up. takeNextAnswer must run before the invoke whose envelope it takes; it
// listens on window in the capture phase, ahead of listeners on document. That invoke is not
// awaited, as its answer is withheld. refused counts only a rejected fetch, so an HTTP error
// status yields false, and "no-store" keeps a cache from serving the second read.
inline char const* const answers_js = R"JS(
const drive = window.__drive;
function pattern(index) { return (index * 7 + (index >> 8) + (index >> 16)) & 255; }
async function refused(url) {
  try { await fetch(url, { cache: 'no-store' }); return false; } catch (error) { return true; }
}
// The next answer's envelope, kept from the bridge: read by hand below.
function takeNextAnswer() {
  return new Promise(function (resolve) {
    const take = function (event) {
      event.stopImmediatePropagation();
      window.removeEventListener('drive:answer', take, true);
      resolve(JSON.parse(event.detail).answer);
    };
    window.addEventListener('drive:answer', take, true);
  });
}
async function main() {
  const results = { origin: self.origin };
  const every = await drive.invoke('bytes_every_value');
  results.everyIsUint8 = every instanceof Uint8Array;
  results.everyLength = every.length;
  results.everyIntact = every.every(function (value, index) { return value === index; });
  const large = await drive.invoke('bytes_large');
  results.largeLength = large.length;
  let intact = true;
  for (let i = 0; i < large.length && intact; i++) intact = large[i] === pattern(i);
  results.largeIntact = intact;
  results.emptyLength = (await drive.invoke('bytes_empty')).length;
  // The address behind an answer, read once by hand and then again.
  const taken = takeNextAnswer();
  drive.invoke('bytes_every_value');
  const envelope = await taken;
  results.kind = envelope.kind;
  results.address = envelope.value;
  results.size = envelope.size;
  const first = await fetch(envelope.value + '/0', { cache: 'no-store' });
  results.firstStatus = first.status;
  results.contentType = first.headers.get('content-type');
  results.cors = first.headers.get('access-control-allow-origin');
  results.firstLength = (await first.arrayBuffer()).byteLength;
  results.secondRefused = await refused(envelope.value + '/0');
  results.unknownRefused = await refused(envelope.value.replace(/[0-9a-f]{32}$/, '0'.repeat(32)) + '/0');
  document.getElementById('status').textContent = 'ready';
  await drive.invoke('test_report', { what: 'answers', results: results });
}
main().catch(function (error) { drive.invoke('test_report', { what: 'failure', error: String(error) }); });
)JS";

// The script finds the links by id, so the ids must match. Two of them ask for a new window
// through their target, while "ctrl" has none and relies on the script's ctrl-click. The
// placeholder must be replaced before the page is served: left as it is, the script would build
// relative addresses from it.
inline char const* const bridge_html = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarvik Drive</title></head>
<body data-origin="@ORIGIN@"><p id="status">loading</p>
<a id="blank" href="https://example.test/help?x=1" target="_blank">help</a>
<a id="file" href="file:///etc/passwd" target="_blank">file</a>
<a id="ctrl" href="mailto:someone@example.test">mail</a>
<script src="/bridge.js"></script></body></html>)HTML";

inline char const* const bridge_js = R"JS(
const drive = window.__drive;
const origin = document.body.dataset.origin;
function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
function settle(promise) {
  return promise.then(function (value) { return { ok: true, value: value }; }, function (error) { return { ok: false, error: String(error) }; });
}
// Whether an answer with this id shows up within `ms`.
function answered(id, ms) {
  return new Promise(function (resolve) {
    let seen = false;
    const listener = function (event) { try { if (JSON.parse(event.detail).id === id) seen = true; } catch (error) { } };
    document.addEventListener('drive:answer', listener);
    setTimeout(function () { document.removeEventListener('drive:answer', listener); resolve(seen); }, ms);
  });
}
function download(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/octet-stream' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
}
async function main() {
  const results = {};
  results.hasDrive = typeof window.__drive;
  results.pageHandler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.drive);

  // Refusals and answers arrive as the promise's outcome.
  const calls = [
    ['plugin:app|version', {}], ['plugin:notification|notify', { title: 'x' }], ['plugin:updater|check', {}],
    ['plugin:window|start_dragging', {}], ['plugin:window|set_title', { title: 'x' }], ['plugin:webview|print', {}],
    ['plugin:opener|open_path', { path: '/' }], ['plugin:core:app|version', {}], ['plugin:App|version', {}],
    ['plugin:event|emit', { event: 'x' }], ['foo', {}], ['plugin:opener|open_url', { url: 'file:///etc/passwd' }],
  ];
  results.calls = {};
  for (const call of calls) results.calls[call[0]] = await settle(drive.invoke(call[0], call[1]));

  // Calls without the key, or with another one, get no answer at all.
  const keyless = answered('keyless', 2000);
  const wrong = answered('wrong', 2000);
  document.dispatchEvent(new CustomEvent('drive:call', { detail: JSON.stringify({ id: 'keyless', name: 'session_token', body: {} }) }));
  document.dispatchEvent(new CustomEvent('drive:call', { detail: JSON.stringify({ id: 'wrong', key: '0'.repeat(32), name: 'session_token', body: {} }) }));
  results.keylessAnswered = await keyless;
  results.wrongKeyAnswered = await wrong;

  // Events reach the page only while it listens to them: what arrives at all is seen here.
  const arrived = [];
  document.addEventListener('drive:event', function (event) { arrived.push(JSON.parse(event.detail)[0]); });
  // test_emit sends its events in order and "test://done" last, which the page always listens
  // to: once it is here, whatever came before it is here too, however slow the machine.
  const got = [];
  let done = 0;
  drive.listen('test://done', function () { done += 1; });
  async function emitted(count) {
    await drive.invoke('test_emit');
    for (let waited = 0; done < count && waited < 30000; waited += 20) await sleep(20);
  }
  const stop = drive.listen('app://navigate', function (event) { got.push(event.event + ' ' + JSON.stringify(event.payload)); });
  // A listener is in place once its subscription's answer came; answers come in order.
  await drive.invoke('plugin:app|version');
  await emitted(1);
  results.events = got.slice();
  await stop();
  await emitted(2);
  results.eventsAfterUnlisten = got.length;
  results.arrived = arrived;

  // Links the page would open in a new window: addresses of the opener's kinds go outside.
  document.getElementById('blank').click();
  document.getElementById('file').click();
  document.getElementById('ctrl').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true, button: 0 }));
  // The top frame stays: a script's navigation to another origin goes nowhere.
  location.href = origin.replace('127.0.0.1', '127.0.0.2') + '/away.html';
  await sleep(1000);
  results.stayed = location.href;

  // A frame of the office host finds no bridge (it reports to the test itself).
  const frame = document.createElement('iframe');
  frame.src = origin + '/frame.html';
  document.body.appendChild(frame);

  // Downloads: a link's download attribute, twice, and an archive posted into a hidden frame.
  download('../../re\u0007port\u202e.txt', 'first');
  await sleep(300);
  download('../../re\u0007port\u202e.txt', 'second');
  await sleep(300);
  download('..', 'dots');
  await sleep(300);
  download('existing.txt', 'new');
  const archiveFrame = document.createElement('iframe');
  archiveFrame.name = 'drive-archive-download';
  archiveFrame.style.display = 'none';
  document.body.appendChild(archiveFrame);
  const form = document.createElement('form');
  form.method = 'POST';
  form.action = origin + '/archive';
  form.target = 'drive-archive-download';
  const token = document.createElement('input');
  token.type = 'hidden';
  token.name = 'token';
  token.value = 'archive-token';
  form.appendChild(token);
  document.body.appendChild(form);
  form.submit();
  form.remove();

  document.getElementById('status').textContent = 'ready';
  await drive.invoke('test_report', { what: 'bridge', results: results });
}
main().catch(function (error) { drive.invoke('test_report', { what: 'failure', error: String(error) }); });
)JS";

// The script sits inside the body because it reads the origin from document.body. It waits for the
// "leaving" report to be answered before it navigates, so that report cannot be lost with the
// page. A navigation that succeeds also discards the 1.5 second timer, which is why "stayed" means
// the frame did not move.
inline char const* const leave_html = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarvik Drive</title></head>
<body data-origin="@ORIGIN@"><script src="/leave.js"></script></body></html>)HTML";

// Sends the top frame to a page of the test's own origin (only let through with --open-top-frame).
inline char const* const leave_js = R"JS(
window.__drive.invoke('test_report', { what: 'leaving' }).then(function () {
  location.href = document.body.dataset.origin + '/foreign.html';
  // Only heard from when the page is still here.
  setTimeout(function () { window.__drive.invoke('test_report', { what: 'stayed', location: location.href }); }, 1500);
});
)JS";

}
