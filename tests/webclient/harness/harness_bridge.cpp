/*
 * Builds one script by filling the marks of a JavaScript template and appending the page bridge,
 * both inside a single condition on frame and origin. The transport comes first, so its
 * "drive:call" listener is in place before the bridge's code runs. Both parts are given the same
 * key.
 */
#include "tests/webclient/harness/harness_bridge.h"

#include "core/util/json.h"
#include "desktop/platform/host/page_bridge.h"

namespace drive::harness {

namespace {

// Calls made before the "page" message wait in order, and splice(0) empties the queue as it hands
// them on. A response that is not ok becomes null and gets no answer, while a failed fetch or
// unreadable JSON is answered as an error. The property on window makes a second run in the same
// page return at once.
char const* const transport_template = R"JS(
(function () {
  'use strict';
  if (window.__driveTransport) return;
  Object.defineProperty(window, '__driveTransport', { value: true, enumerable: false });
  const key = @KEY@;
  const doc = document;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const post = window.fetch.bind(window);
  const answer = function (id, value) {
    doc.dispatchEvent(new CustomEvent('drive:answer', { detail: stringify({ id: id, answer: value }) }));
  };
  let page = null;
  const waiting = [];
  const send = function (message) {
    const sent = { key: message.key, page: page, name: message.name };
    if (typeof message.raw === 'string') sent.raw = message.raw; else sent.body = message.body;
    post('@INVOKE@', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: stringify(sent), cache: 'no-store' })
      .then(function (response) { return response.ok ? response.json() : null; })
      .then(function (value) { if (value !== null) answer(message.id, value); },
        function (error) { answer(message.id, { kind: 'error', value: stringify(String(error && error.message ? error.message : error)) }); });
  };
  const stream = new EventSource('@EVENTS@?key=' + encodeURIComponent(key));
  stream.addEventListener('page', function (event) {
    page = event.data;
    waiting.splice(0).forEach(send);
  });
  stream.onmessage = function (event) {
    doc.dispatchEvent(new CustomEvent('drive:event', { detail: event.data }));
  };
  doc.addEventListener('drive:call', function (event) {
    if (typeof event.detail !== 'string') return;
    let message;
    try { message = parse(event.detail); } catch (error) { return; }
    if (message === null || typeof message !== 'object') return;
    if (page === null) waiting.push(message); else send(message);
  });
})();
)JS";

// The mark must not be empty, because find would match at every step and the loop would not end.
void replace_all(std::string& text, std::string_view mark, std::string_view value)
{
    // Searching resumes behind the inserted value, so a mark inside it is not replaced again: "a"
    // to "aa" in "a" continues at 2 and stops.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
}

}

std::string harness_init_script(std::string_view key, std::string_view origin)
{
    std::string transport = transport_template;
    // The JSON text brings its own quotes, so @KEY@ stands bare in the template: key ab gives
    // const key = "ab".
    replace_all(transport, "@KEY@", write_json(OrderedJson(std::string(key))));
    // The paths land inside single quotes already in the template, so they must hold no quote or
    // backslash.
    replace_all(transport, "@INVOKE@", invoke_path);
    replace_all(transport, "@EVENTS@", events_path);
    // As in the window, only the top frame of our own origin gets either: not a frame inside
    // the page, not a page of another origin.
    return "if (window.top === window && location.origin === " + write_json(OrderedJson(std::string(origin))) + ") {\n" + transport
        + page_bridge_script(key) + "}\n";
}

}
