// Native fetch adapter: plays the browser extension's messaging for the
// carrier relay. The relay's messages become document-port messages, sent one
// at a time in call order; the host's replies go back to the relay. The
// relay finds the private `chrome` in scope and on the private namespace.
const chrome = (() => {
  const nativeFetch = window.fetch.bind(window);
  const protocol = globalThis.QUOLVAT_EXTENSION_PROTOCOL;
  const channel = protocol.extensionChannel;
  let listener;
  let context;
  let closed = false;
  let queue = Promise.resolve();
  const collectorPoints = new Set();
  window.addEventListener('pagehide', () => {
    closed = true;
  });
  const refused = () => ({ ok: false });
  const utf8Length = (text) => new TextEncoder().encode(text).length;

  const sendNow = async (message) => {
    if (closed) return refused();
    if (nativeConfig.document) return documentSend(message);
    const body = JSON.stringify({ kind: 'relay', requestId: nativeConfig.context.requestId, message });
    if (utf8Length(body) > nativeConfig.maxPacketBytes) return refused();
    try {
      const response = await nativeFetch(nativeConfig.sink, {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
        body,
        credentials: 'omit',
        redirect: 'error',
        cache: 'no-store',
      });
      if (!response.ok || closed) return refused();
      return await response.json();
    } catch (error) {
      return refused();
    }
  };

  const send = (message) => {
    const result = queue.then(() => sendNow(message), () => sendNow(message));
    queue = result.then(() => undefined, () => undefined);
    return result;
  };

  const collector = (point) => {
    if (nativeConfig.carrier !== 'HLC' || !context || context.ok !== true) return;
    if (typeof point !== 'string' || !nativeConfig.hlcCollectorPoints.includes(point)) return;
    if (collectorPoints.has(point)) return;
    collectorPoints.add(point);
    send({ kind: 'collector', document: context.document, point });
  };
  globalThis[Symbol.for('3vek.native.hlc.collector')] = collector;

  const formFailure = (result, reply) => {
    if (document.querySelector('[data-server-rendered="true"]')) return 'initial_page_incomplete';
    if (result && result.reason === 'carrier_form_unavailable') return 'form_unavailable';
    if (Date.now() >= reply.formDeadline) return 'form_deadline';
    return 'page_failed';
  };

  const startFlow = (reply) => {
    if (reply.ok !== true) return;
    const observer = window[Symbol.for('3vek.native.page.observer')];
    if (observer && observer.requestId === nativeConfig.context.requestId) {
      queueMicrotask(() => {
        if (closed) return;
        if (observer.activate() === false) send({ kind: 'failed', document: reply.document });
      });
    }
    if (!listener) return;
    if (nativeConfig.carrier === 'WHL' && reply.whlStage !== 'search') return;
    if (reply.resumeAfterSubmit === true) return;
    queueMicrotask(async () => {
      if (closed) return;
      if ((nativeConfig.carrier === 'RCL' || nativeConfig.carrier === 'WHL') && reply.nativeChallengeResubmit !== true) {
        const submitted = await send({ kind: 'submit', document: reply.document });
        if (!submitted || submitted.ok !== true || closed) return;
      }
      listener({ ...reply, channel, kind: 'START_SITE_FLOW' }, {}, (result) => {
        if ((!result || result.ok !== true) && !closed) {
          send({ kind: 'failed', document: reply.document, point: formFailure(result, reply) });
        }
      });
    });
  };

  const relayed = (message, document) => {
    switch (message.kind) {
      case 'SITE_FLOW_WILL_SUBMIT':
        return { kind: 'submit', document };
      case 'SITE_FLOW_CHALLENGE_FORM_READY':
        return { kind: 'resubmit', document };
      case 'SITE_FLOW_CHALLENGE_RESUME_READY':
        return { kind: 'resume_stage', document, stage: message.stage };
      case 'SITE_FLOW_FAILED':
        // Outside the resume, only a detail stage that cannot go on ends the
        // flow: the host would otherwise wait out the response time.
        if (context.nativeChallengeResume !== true && message.reason !== 'detail_execution_failed') return undefined;
        return {
          kind: 'failed',
          document,
          point: message.point === 'form_unavailable' || message.point === 'form_deadline' ? message.point : 'page_failed',
        };
      case 'CARRIER_CAPTURE':
        return { kind: 'dom', document, result: message.result };
      case 'HLC_DETAIL_STAGE':
        return { kind: 'hlc', document, container: message.containerNo ?? null };
      case 'WHL_PAGE_CAPTURE':
        return { kind: 'whl', document, stage: message.stage, html: message.html, container: message.containerNo ?? null };
      default:
        return undefined;
    }
  };

  const sendMessage = (message, respond = () => {}) => {
    if (!message || message.channel !== channel || closed) {
      respond(refused());
      return;
    }
    if (message.kind === 'SITE_FLOW_PAGE_READY') {
      send({ kind: 'ready', url: location.href }).then((reply) => {
        if (closed) return;
        context = reply;
        if (reply && reply.ok === true) collector(window.top === window ? 'frame_top' : 'frame_nested');
        respond(reply);
        if (reply) startFlow(reply);
      });
      return;
    }
    if (!context || context.ok !== true || message.requestId !== context.requestId) {
      respond(refused());
      return;
    }
    const document = context.document;
    if (message.kind === 'SITE_FLOW_PHASE') {
      const challenge = message.challenge || {};
      let outgoing;
      if (message.phase === 'challenge' && challenge.detected === true) {
        outgoing = { kind: 'challenge', document };
      } else if (message.phase === 'form-progress' &&
                 ['form_wait', 'click_wait', 'after_click'].includes(message.point)) {
        outgoing = { kind: 'form_progress', document, point: message.point };
      } else if (message.phase === 'challenge' && challenge.cleared === true) {
        outgoing = { kind: 'challenge_cleared', document };
      }
      if (!outgoing) {
        respond({ ok: true });
        return;
      }
      send(outgoing).then((reply) => {
        if (outgoing.kind === 'challenge' && reply && reply.ok === true && reply.deadline !== undefined) {
          context.deadline = reply.deadline;
        }
        respond(reply);
      });
      return;
    }
    const outgoing = relayed(message, document);
    if (!outgoing) {
      respond(refused());
      return;
    }
    send(outgoing).then(respond);
  };

  return {
    runtime: {
      onMessage: {
        addListener(value) {
          listener = value;
        },
      },
      sendMessage,
    },
  };
})();
globalThis.chrome = chrome;
