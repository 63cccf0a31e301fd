// Document port: the page half of the host's polling mailbox. Evaluated inside
// a function that has `nativeConfig` in scope; declares `port` and
// `documentSend` in that scope and defines the port on the window under
// Symbol.for('3vek.native.document.port').
//
// The host fills in the byte limit of the waiting packets and the key of the
// document. With a non-empty key, drain, reply, reinstall and settle act only
// for a caller that passes it: page code can see the port but can neither
// take its packets nor answer them. The key lives only in this closure. A
// restored document answers every drain, which tells nothing.
const portKey = Symbol.for('3vek.native.document.port');
const portMaxBytes = @MAX_PACKET_BYTES@;
let hostKey = @HOST_KEY@;
const portMaxWaiting = 8;
let documentId = nativeConfig.document;
let nextMessage = 0;
let pendingBytes = 0;
let documentClosed = false;
let restored = false;
let acknowledged = false;
let outbox = [];
const replies = new Map();

const portCaller = (key) => hostKey === '' || key === hostKey;

// UTF-8 length of a text; a lone surrogate counts as the 3 bytes of U+FFFD.
const utf8Length = (text) => {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length &&
             text.charCodeAt(i + 1) >= 0xdc00 && text.charCodeAt(i + 1) <= 0xdfff) {
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  return bytes;
};

const relayPacket = (document, message) => ({
  kind: 'relay',
  requestId: nativeConfig.context.requestId,
  document,
  message,
});

const packetLength = (packet) => utf8Length(JSON.stringify(packet));

const refuse = () => Promise.resolve({ ok: false });

function documentSend(message) {
  let packet;
  let length;
  try {
    packet = relayPacket(documentId, message);
    length = packetLength(packet);
  } catch (error) {
    return refuse();
  }
  if (documentClosed || replies.size >= portMaxWaiting || pendingBytes + length > portMaxBytes) {
    return refuse();
  }
  return new Promise((resolve) => {
    const sequence = ++nextMessage;
    pendingBytes += length;
    replies.set(sequence, { resolve, length, packet, drained: false });
    outbox.push({ sequence, packet });
  });
}

// Answers every waiting packet with {ok: false} and forgets it.
const releaseWaiting = (onlyDrained) => {
  for (const [sequence, entry] of Array.from(replies)) {
    if (onlyDrained && !entry.drained) continue;
    replies.delete(sequence);
    pendingBytes -= entry.length;
    entry.resolve({ ok: false });
  }
};

const port = Object.freeze({
  get document() {
    return documentId;
  },
  // Moves unanswered ready packets to a newer document id, which answers to
  // `key` from then on; `previousKey` is the key of the document the port
  // answers to now.
  reinstall(expected, key, previousKey) {
    if (documentClosed) {
      restored = true;
      return;
    }
    if (!portCaller(previousKey)) return;
    if (acknowledged || !Number.isSafeInteger(expected) || expected <= documentId) return;
    const moved = [];
    let total = 0;
    for (const [sequence, entry] of replies) {
      const message = entry.packet.message;
      if (message === null || typeof message !== 'object' || message.kind !== 'ready') return;
      const packet = relayPacket(expected, message);
      const length = packetLength(packet);
      total += length;
      moved.push({ sequence, entry, packet, length });
    }
    if (total > portMaxBytes) return;
    documentId = expected;
    if (hostKey !== '' && typeof key === 'string' && key !== '') hostKey = key;
    pendingBytes = total;
    outbox = [];
    for (const item of moved) {
      item.entry.packet = item.packet;
      item.entry.length = item.length;
      item.entry.drained = false;
      outbox.push({ sequence: item.sequence, packet: item.packet });
    }
  },
  drain(expected, key) {
    if (restored) return { document: expected, url: location.href, restored: true, messages: [] };
    if (!portCaller(key)) return null;
    if (documentClosed || expected !== documentId) return null;
    let observation;
    try {
      const observer = window[Symbol.for('3vek.native.popup.observer')];
      if (observer) observation = observer.snapshot();
    } catch (error) {
      observation = undefined;
    }
    const messages = outbox.splice(0);
    for (const item of messages) {
      const entry = replies.get(item.sequence);
      if (entry) entry.drained = true;
    }
    const answer = { document: documentId, url: location.href, messages };
    if (observation !== undefined) answer.observation = observation;
    return answer;
  },
  reply(expected, sequence, value, key) {
    if (!portCaller(key) || documentClosed || expected !== documentId) return;
    const entry = replies.get(sequence);
    if (!entry) return;
    acknowledged = true;
    replies.delete(sequence);
    pendingBytes -= entry.length;
    entry.resolve(value);
  },
  // Answers {ok: false} to every packet taken by a drain whose answer the host
  // could not read, so that no sender waits for a reply that never comes.
  settle(expected, key) {
    if (!portCaller(key) || documentClosed || expected !== documentId) return;
    releaseWaiting(true);
  },
});

// Inside the per-document script the flow install places page keys (through
// the window's reservation when there is one); a keyless port stands alone.
if (hostKey !== '' && typeof placePageKey === 'function') {
  placePageKey('port', portKey, port);
} else {
  Object.defineProperty(window, portKey, { value: port });
}

window.addEventListener('pagehide', () => {
  documentClosed = true;
  outbox = [];
  releaseWaiting(false);
  pendingBytes = 0;
});
window.addEventListener('pageshow', (event) => {
  if (event.persisted && documentClosed) restored = true;
});
