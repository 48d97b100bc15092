/*
 * Holds the two scripts that carry calls between the page and the native side, and makes the key
 * and the event texts that go with them. A call starts in the page bridge's invoke, crosses to the
 * transport as a DOM event, goes to the message handler with the key, and returns as an answer
 * matched by its id. Native events take the other way: event_delivery_script calls the transport's
 * relay, which passes them on to the page bridge's listeners. What crosses between the scripts is
 * JSON text.
 */
#include "desktop/platform/host/page_bridge.h"

#include <cstdio>

#include <sodium.h>

#include "core/util/json.h"
#include "desktop/platform/fatal_error.h"

namespace drive {

// The id stays in this script: the handler gets only key, name and either raw or body, and the
// closure around post remembers which id to answer. A failed post is turned into an answer of kind
// 'error' whose value is itself JSON text, since invoke parses the value before throwing it. The
// relay gets its payload as text and leaves it as text inside the pair, so the page bridge parses
// twice: first the pair, then the payload.
char const* const bridge_transport_script = R"JS(
(function () {
  'use strict';
  const handler = window.webkit.messageHandlers.drive;
  const post = handler.postMessage.bind(handler);
  const doc = document;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const answer = function (id, value) {
    doc.dispatchEvent(new CustomEvent('drive:answer', { detail: stringify({ id: id, answer: value }) }));
  };
  doc.addEventListener('drive:call', function (event) {
    if (typeof event.detail !== 'string') return;
    let message;
    try { message = parse(event.detail); } catch (error) { return; }
    if (message === null || typeof message !== 'object') return;
    const id = message.id;
    const sent = { key: message.key, name: message.name };
    if (typeof message.raw === 'string') sent.raw = message.raw; else sent.body = message.body;
    post(sent).then(function (value) { answer(id, value); }, function (error) {
      answer(id, { kind: 'error', value: stringify(String(error && error.message ? error.message : error)) });
    });
  });
  globalThis.__driveRelay = function (event, payload) {
    doc.dispatchEvent(new CustomEvent('drive:event', { detail: stringify([event, payload]) }));
  };
})();
)JS";

namespace {

// send stores settle under a new id before it dispatches, so the answer finds it; the entry goes
// with the first answer, and a second one is ignored. readBytes fills one buffer: for size 10 in
// parts of 4, 4 and 2 the offsets are 0, 4 and 8, and reading stops at 10, while an empty part
// before that is an error. Raw bytes become text in steps of 0x8000 to bound the arguments of one
// apply. Listeners are copied before delivery, so a callback may unlisten. A second run in the
// same window returns at once.
char const* const page_bridge_template = R"JS(
(function () {
  'use strict';
  if (window.__drive) return;
  const key = '@KEY@';
  const doc = document;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  // The page's own scripts may replace fetch later; answers are read with the original.
  const fetchAnswer = window.fetch.bind(window);
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;

  doc.addEventListener('drive:answer', function (event) {
    if (typeof event.detail !== 'string') return;
    let message;
    try { message = parse(event.detail); } catch (error) { return; }
    const settle = pending.get(message.id);
    if (!settle) return;
    pending.delete(message.id);
    settle(message.answer);
  });
  doc.addEventListener('drive:event', function (event) {
    if (typeof event.detail !== 'string') return;
    let name, payload;
    try { const pair = parse(event.detail); name = pair[0]; payload = parse(pair[1]); } catch (error) { return; }
    const map = listeners.get(name);
    if (!map) return;
    for (const entry of Array.from(map.entries())) {
      try { entry[1]({ event: name, id: entry[0], payload: payload }); } catch (error) { console.error(error); }
    }
  });

  function send(message) {
    return new Promise(function (settle) {
      const id = nextCall++;
      pending.set(id, settle);
      message.id = id;
      message.key = key;
      doc.dispatchEvent(new CustomEvent('drive:call', { detail: stringify(message) }));
    });
  }

  function readBytes(answer) {
    // A binary answer waits on the native side under a one-shot address and is read part by
    // part, each fetched once the one before has arrived: no large string passes through the
    // message, and no more than one part is ever in flight.
    const bytes = new Uint8Array(answer.size);
    let offset = 0;
    const read = function (part) {
      return fetchAnswer(answer.value + '/' + part, { cache: 'no-store' }).then(function (response) {
        if (!response.ok) throw new Error(String(response.status));
        return response.arrayBuffer();
      }).then(function (buffer) {
        const length = buffer.byteLength;
        bytes.set(new Uint8Array(buffer), offset);
        offset += length;
        // Let the part go now: left to the collector, the parts piled up until the end and the
        // web process held the whole answer twice.
        if (buffer.transfer) buffer.transfer(0);
        if (offset >= answer.size) return bytes;
        if (length === 0) throw new Error('short answer');
        return read(part + 1);
      });
    };
    return read(0).catch(function () { throw 'the answer could not be read'; });
  }

  function invoke(name, args) {
    let message = { name: String(name), body: args === undefined || args === null ? {} : args };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      // Bytes cross to the native side as base64: messages carry JSON values only.
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      message = { name: String(name), raw: btoa(text) };
    }
    return send(message).then(function (answer) {
      if (answer.kind === 'bytes') return readBytes(answer);
      if (answer.kind === 'json') return parse(answer.value);
      throw parse(answer.value);
    });
  }

  function listen(event, callback) {
    const name = String(event);
    const subscribed = invoke('plugin:event|listen', { event: name }).then(function (id) {
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, callback);
      return id;
    });
    return function unlisten() {
      return subscribed.then(function (id) {
        const map = listeners.get(name);
        if (map) map.delete(id);
        return invoke('plugin:event|unlisten', { event: name, eventId: id });
      }, function () { return null; });
    };
  }

  Object.defineProperty(window, '__drive', { value: Object.freeze({ invoke: invoke, listen: listen }), enumerable: false });

  // A link the page would open in a new window goes to the system's handler instead.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const target = event.target;
    const link = target && typeof target.closest === 'function' ? target.closest('a[href], area[href]') : null;
    if (!link || typeof link.href !== 'string') return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href, location.href); } catch (error) { return; }
    if (url.protocol !== 'http:' && url.protocol !== 'https:' && url.protocol !== 'mailto:' && url.protocol !== 'tel:') return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function (error) { console.error(error); });
  });
})();
)JS";

}

std::string make_invoke_key()
{
    // sodium_init returns 0 the first time and 1 when it has run before, so only a negative result
    // is a failure and repeated calls are fine.
    if (sodium_init() < 0)
        fatal_error("the random number generator could not be started");
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    // Two digits for each of the 16 bytes and the closing zero that sodium_bin2hex writes: 33
    // characters.
    char text[sizeof bytes * 2 + 1];
    sodium_bin2hex(text, sizeof text, bytes, sizeof bytes);
    return text;
}

bool is_invoke_key(std::string_view key, std::string_view offered)
{
    // An empty key matches nothing, not even an empty offer, so a key that was never set lets no
    // call through. The sizes must agree because the comparison below reads key.size() bytes from
    // both sides.
    if (key.empty() || key.size() != offered.size())
        return false;
    // The time taken does not depend on where the first difference lies, so it tells nothing about
    // how much of an offered key was right.
    return sodium_memcmp(key.data(), offered.data(), key.size()) == 0;
}

std::string page_bridge_script(std::string_view key)
{
    std::string script = page_bridge_template;
    // The 5 is the length of the placeholder, which occurs once in the template. The key lands
    // unescaped between single quotes, so it must hold no quote, backslash or line break; the
    // hexadecimal digits of make_invoke_key meet that.
    script.replace(script.find("@KEY@"), 5, key);
    return script;
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json)
{
    // Written as a JSON string, the name becomes a quoted and escaped script literal and cannot
    // end the call early.
    std::string event_text = write_json(OrderedJson(std::string(event)));
    // The payload is already JSON and is encoded once more as a string: {"a":1} becomes
    // "{\"a\":1}". The relay thus receives text, which the page bridge parses.
    std::string payload_text = write_json(OrderedJson(std::string(payload_json)));
    // Where the transport has not run there is no relay, and the script does nothing instead of
    // throwing.
    return "globalThis.__driveRelay && globalThis.__driveRelay(" + event_text + "," + payload_text + ")";
}

}
