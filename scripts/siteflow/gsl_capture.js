// GSL capture: recognises, bounds and projects the tracking answer of GSL's
// site API, and drives the site's search box. The same text runs in the carrier
// page (the relay submits the form and relays the answer) and in the host
// (capture judging checks the answer again through validatedResult).
// The site commits a typed number as a tag on Enter and searches the first tag
// with its button. No asynchronous function declarations: the embedded engine
// stalls at its release when one remains, so the waits are promise chains.
(function registerGslCapture(root) {
  "use strict";

  const origin = "@ORIGIN(site.GSL)@";
  const endpoint = origin + "/api/cms";
  // The endpoint also serves other actions (documents, subscriptions); the
  // request body's action picks the tracking answer.
  const action = "get_track_shipment_val";
  const maxRequestChars = 4096;
  const referencePattern = /^[A-Z]{7}\d{6,10}$/;
  const polFields = ["port_of_loading", "sailingdate", "terminal_name"];
  const podFields = ["port_of_discharge", "estimated_time_of_arrival"];
  const legFields = ["vesselName", "voyage"];
  const rowFields = ["container", "last_activity", "placeFromDesc", "location", "date"];
  const moveFields = ["activityDesc", "placeFromDesc", "activityDateTz", "voyage"];
  const limits = { legs: 50, rows: 200, moves: 400 };
  const MAX_TEXT = 256;
  const MAX_BYTES = 1000000;

  function object(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function normalize(value) {
    return typeof value === "string" ? value.trim().toUpperCase().replace(/\s+/g, "") : "";
  }

  function bytesWithin(value) {
    try {
      return new TextEncoder().encode(JSON.stringify(value)).length <= MAX_BYTES;
    } catch (error) {
      return false;
    }
  }

  function isStatus(value, low, high) {
    return Number.isInteger(value) && value >= low && value <= high;
  }

  // A trimmed text of at most 256 characters, else undefined.
  function text(value) {
    return typeof value === "string" && value.length <= MAX_TEXT ? value.trim() : undefined;
  }

  function textFields(value, keys) {
    const out = {};
    if (!object(value)) {
      return out;
    }
    for (const key of keys) {
      const item = text(value[key]);
      if (item !== undefined) {
        out[key] = item;
      }
    }
    return out;
  }

  // The object entries of an array of at most `limit` entries, each mapped by
  // `item`; null for anything else.
  function list(value, limit, item) {
    if (!Array.isArray(value) || value.length > limit) {
      return null;
    }
    return value.filter(object).map(item);
  }

  function row(value) {
    const out = textFields(value, rowFields);
    if (value.new_rec !== undefined && value.new_rec !== null) {
      const moves = list(value.new_rec, limits.moves, (move) => textFields(move, moveFields));
      if (moves === null) {
        throw new Error("invalid_move_list");
      }
      out.new_rec = moves;
    }
    return out;
  }

  function matchesEndpoint(method, rawUrl) {
    return method === "POST" && rawUrl === endpoint;
  }

  function requestAction(body) {
    if (typeof body !== "string" || body.length > maxRequestChars) {
      return null;
    }
    try {
      const parsed = JSON.parse(body);
      return object(parsed) && typeof parsed.action === "string" ? parsed.action : null;
    } catch (error) {
      return null;
    }
  }

  function matchesRequest(method, rawUrl, body) {
    return matchesEndpoint(method, rawUrl) && requestAction(body) === action;
  }

  function project(payload) {
    try {
      if (!object(payload) || !object(payload.data) || !object(payload.data.message)) {
        return null;
      }
      const message = payload.data.message;
      const containerid = text(message.containerid);
      if (containerid === undefined) {
        return null;
      }
      const response = object(message.response) ? message.response : {};
      const projectedResponse = {};
      if (Number.isInteger(response.statusCode)) {
        projectedResponse.statusCode = response.statusCode;
      }
      if (response.blRouteLegs !== undefined && response.blRouteLegs !== null) {
        const legs = list(response.blRouteLegs, limits.legs, (leg) => textFields(leg, legFields));
        if (legs === null) {
          return null;
        }
        projectedResponse.blRouteLegs = legs;
      }
      const status = typeof payload.status === "string" && payload.status.length <= 32 ? payload.status : null;
      const out = {
        status,
        data: {
          status: Number.isInteger(payload.data.status) ? payload.data.status : null,
          message: {
            containerid,
            container_flag: typeof message.container_flag === "boolean" ? message.container_flag : null,
            response: projectedResponse,
            pol: textFields(message.pol, polFields),
            pod: textFields(message.pod, podFields),
          },
        },
      };
      if (message.result !== undefined && message.result !== null) {
        const rows = list(message.result, limits.rows, row);
        if (rows === null) {
          return null;
        }
        out.data.message.result = rows;
      }
      return bytesWithin(out) ? out : null;
    } catch (error) {
      return null;
    }
  }

  function matchesReference(payload, reference) {
    return typeof reference === "string" && referencePattern.test(reference) && normalize(reference) === reference &&
      object(payload) && object(payload.data) && object(payload.data.message) &&
      normalize(payload.data.message.containerid) === reference;
  }

  function jsonContentType(value) {
    return typeof value === "string" && value.split(";")[0].trim().toLowerCase() === "application/json";
  }

  function validatedResult(result, queryType, reference) {
    if (!object(result) || !matchesEndpoint(result.method, result.url) || !jsonContentType(result.contentType) ||
        !isStatus(result.status, 200, 599)) {
      return null;
    }
    const answer = (payload) => ({
      contentType: "application/json",
      method: "POST",
      payload,
      status: result.status,
      url: endpoint,
    });
    if (result.status >= 300) {
      return answer(null);
    }
    if (queryType !== "bl") {
      return null;
    }
    const payload = project(result.payload);
    if (payload === null || !matchesReference(payload, reference)) {
      return null;
    }
    return answer(payload);
  }

  function referenceInput(document) {
    const found = document.querySelectorAll("input#containerid");
    if (found.length !== 1) {
      return null;
    }
    const input = found[0];
    const view = document.defaultView;
    if (!(input instanceof view.HTMLInputElement) || !input.isConnected || input.type !== "text" ||
        input.name !== "containerid" || input.disabled || input.readOnly) {
      return null;
    }
    return input;
  }

  function committedReferences(input) {
    const tools = input && typeof input.closest === "function" ? input.closest(".tagsTool") : null;
    const tags = tools ? tools.querySelector(".tags-list") : null;
    if (!tags) {
      return [];
    }
    const out = [];
    for (const tag of tags.querySelectorAll(".tagInfo")) {
      let own = "";
      for (const node of tag.childNodes) {
        if (node.nodeType === 3) {
          own += node.nodeValue;
        }
      }
      out.push(normalize(own));
    }
    return out;
  }

  function searchButton(document) {
    const found = document.querySelectorAll("button#submitDetails");
    if (found.length !== 1) {
      return null;
    }
    const button = found[0];
    const view = document.defaultView;
    if (!(button instanceof view.HTMLButtonElement) || !button.isConnected || button.type !== "button" ||
        button.disabled || button.getAttribute("aria-disabled") === "true") {
      return null;
    }
    return button;
  }

  // Types the reference, commits it as the site's one tag with Enter, then
  // presses the search button. Fails with "carrier_form_unavailable" when the
  // form is missing, already holds something, or a person takes over.
  function submitReference(options) {
    const document = options.document;
    const reference = options.reference;
    const deadline = options.deadline;
    const wait = () => options.sleep(Math.max(0, Math.min(options.intervalMs, deadline - Date.now())));
    const unavailable = () => {
      throw new Error("carrier_form_unavailable");
    };
    let input = null;
    let owner = null;
    let intervened = false;
    let enterSent = false;
    const events = ["pointerdown", "keydown", "input", "click"];
    const onEvent = (event) => {
      if (event.isTrusted) {
        intervened = true;
      }
    };
    const release = () => {
      if (owner !== null) {
        for (const name of events) {
          owner.removeEventListener(name, onEvent, true);
        }
        owner = null;
      }
    };

    const findInput = () => {
      input = referenceInput(document);
      if (input !== null) {
        return undefined;
      }
      if (Date.now() >= deadline) {
        unavailable();
      }
      return wait().then(() => {
        options.checkFlow();
        return findInput();
      });
    };

    const commit = () => {
      options.checkFlow();
      if (intervened || referenceInput(document) !== input || Date.now() >= deadline) {
        unavailable();
      }
      const committed = committedReferences(input);
      if (committed.length === 1 && committed[0] === reference) {
        return undefined;
      }
      if (committed.length > 0) {
        unavailable();
      }
      if (enterSent && input.value === reference) {
        options.setValue(input, "");
      }
      if (input.value !== reference) {
        options.setValue(input, reference);
      }
      input.dispatchEvent(new document.defaultView.KeyboardEvent("keydown", {
        key: "Enter",
        code: "Enter",
        bubbles: true,
        cancelable: true,
      }));
      enterSent = true;
      return wait().then(commit);
    };

    return Promise.resolve()
      .then(findInput)
      .then(() => {
        if (input.value !== "" || committedReferences(input).length > 0) {
          unavailable();
        }
        owner = input.closest(".tagsTool") || input.parentElement;
        for (const name of events) {
          owner.addEventListener(name, onEvent, true);
        }
        return commit();
      })
      .then(() => {
        release();
        const button = searchButton(document);
        if (button === null) {
          unavailable();
        }
        // beforeSubmit may answer a promise (the relay waits for the host's
        // grant); the button must still be the same one afterwards.
        return Promise.resolve(options.beforeSubmit()).then(() => {
          if (searchButton(document) !== button) {
            unavailable();
          }
          button.click();
        });
      })
      .catch((error) => {
        release();
        throw error;
      });
  }

  const capture = Object.freeze({
    action,
    endpoint,
    matchesEndpoint,
    requestAction,
    matchesRequest,
    project,
    matchesReference,
    validatedResult,
    referenceInput,
    committedReferences,
    searchButton,
    submitReference,
  });

  root.QUOLVAT_GSL_CAPTURE = capture;
  if (typeof module === "object" && module !== null && module.exports) {
    module.exports = capture;
  }
})(globalThis);
