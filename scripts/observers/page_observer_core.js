// Page-observer core: until the flow is ready, the observer's page messages
// wait in a bounded buffer behind a window facade; activate() delivers them in
// order and lets later ones through. At most 8 messages of at most
// maxPacketBytes together wait; one more closes the observer.
const pageObserverKey = Symbol.for('3vek.native.page.observer');
if (pageObserverKey in nativeWindow) return;
let observing = false;
let observerClosed = false;
let overflow = false;
let bufferedBytes = 0;
let buffered = [];
const realPostMessage = nativeWindow.postMessage;
const post = (message, origin) => Reflect.apply(realPostMessage, nativeWindow, [message, origin]);
const textBytes = (text) => {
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
const closeObserver = () => {
  observerClosed = true;
  buffered = [];
  bufferedBytes = 0;
};
globalThis.nativeObserverWindow = {
  get fetch() {
    return nativeWindow.fetch;
  },
  set fetch(value) {
    nativeWindow.fetch = value;
  },
  postMessage(message, origin) {
    if (observerClosed) return;
    if (observing) {
      post(message, origin);
      return;
    }
    let text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return;
    }
    if (typeof text !== 'string') return;
    const size = textBytes(text);
    if (buffered.length >= 8 || bufferedBytes + size > nativeConfig.maxPacketBytes) {
      overflow = true;
      closeObserver();
      return;
    }
    buffered.push({ text, origin });
    bufferedBytes += size;
  },
};
Object.defineProperty(nativeWindow, pageObserverKey, {
  value: Object.freeze({
    requestId: nativeConfig.requestId,
    activate() {
      if (observerClosed || overflow) return false;
      observing = true;
      const waiting = buffered;
      buffered = [];
      bufferedBytes = 0;
      for (const item of waiting) post(JSON.parse(item.text), item.origin);
      return true;
    },
  }),
});
nativeWindow.addEventListener('pagehide', closeObserver);
