// Request web globals: URL, URLSearchParams and TextEncoder, the only browser
// primitives the packaged direct-request scripts use, written over four host
// codecs (parseUrl, parseForm, encodeForm, utf8). The codecs arrive as the
// arguments of installRequestWebGlobals and stay in its closure; they are
// never installed as globals. Evaluating this script defines nothing: its
// completion value is the install function.
(() => {
  "use strict";

  return function installRequestWebGlobals(parseUrl, parseForm, encodeForm, utf8) {
    "use strict";

    const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

    // Every text that enters a codec: a string with each lone surrogate
    // replaced by U+FFFD.
    const usv = (value) => String(value).replace(LONE_SURROGATE, "\ufffd");

    const URL_FIELDS = [
      "href", "origin", "protocol", "username", "password",
      "hostname", "port", "pathname", "search", "hash",
    ];

    class URLSearchParams {
      constructor(init = "") {
        this.pairs = [];
        this.changed = null;
        if (typeof init === "string") {
          const text = init.startsWith("?") ? init.slice(1) : init;
          this.pairs = JSON.parse(parseForm(usv(text)));
        } else if (init !== null && init !== undefined && typeof init[Symbol.iterator] === "function") {
          for (const pair of init) {
            const entry = pair === null || pair === undefined ? [] : Array.from(pair);
            if (entry.length !== 2) {
              throw new TypeError("Invalid parameter pair");
            }
            this.pairs.push([usv(entry[0]), usv(entry[1])]);
          }
        } else {
          const source = init === null || init === undefined ? {} : init;
          for (const [key, value] of Object.entries(source)) {
            this.pairs.push([usv(key), usv(value)]);
          }
        }
      }

      get size() {
        return this.pairs.length;
      }

      notify() {
        if (typeof this.changed === "function") {
          this.changed();
        }
      }

      append(name, value) {
        this.pairs.push([usv(name), usv(value)]);
        this.notify();
      }

      get(name) {
        const key = usv(name);
        const pair = this.pairs.find((entry) => entry[0] === key);
        return pair === undefined ? null : pair[1];
      }

      getAll(name) {
        const key = usv(name);
        return this.pairs.filter((entry) => entry[0] === key).map((entry) => entry[1]);
      }

      has(name) {
        const key = usv(name);
        return this.pairs.some((entry) => entry[0] === key);
      }

      set(name, value) {
        const key = usv(name);
        const text = usv(value);
        const first = this.pairs.findIndex((entry) => entry[0] === key);
        if (first < 0) {
          this.pairs.push([key, text]);
        } else {
          this.pairs[first][1] = text;
          this.pairs = this.pairs.filter((entry, index) => index <= first || entry[0] !== key);
        }
        this.notify();
      }

      delete(name) {
        const key = usv(name);
        this.pairs = this.pairs.filter((entry) => entry[0] !== key);
        this.notify();
      }

      *keys() {
        for (const entry of this.pairs.slice()) yield entry[0];
      }

      *values() {
        for (const entry of this.pairs.slice()) yield entry[1];
      }

      *entries() {
        for (const entry of this.pairs.slice()) yield [entry[0], entry[1]];
      }

      [Symbol.iterator]() {
        return this.entries();
      }

      toString() {
        return encodeForm(JSON.stringify(this.pairs));
      }
    }

    class URL {
      constructor(input, base) {
        const text = usv(input);
        const fields = JSON.parse(base === undefined ? parseUrl(text, undefined) : parseUrl(text, usv(base)));
        if (fields === null) {
          throw new TypeError("Invalid URL");
        }
        for (const name of URL_FIELDS) {
          this[name] = fields[name];
        }
        // A changed searchParams rewrites search and href: the href before its
        // first "?" or "#", the new search, then the hash from construction.
        const cut = fields.href.search(/[?#]/);
        const head = cut < 0 ? fields.href : fields.href.slice(0, cut);
        const hash = fields.hash;
        const params = new URLSearchParams(fields.search);
        params.changed = () => {
          const query = params.toString();
          this.search = query === "" ? "" : "?" + query;
          this.href = head + this.search + hash;
        };
        this.searchParams = params;
      }

      toString() {
        return this.href;
      }

      toJSON() {
        return this.href;
      }
    }

    class TextEncoder {
      get encoding() {
        return "utf-8";
      }

      encode(input = "") {
        return new Uint8Array(utf8(usv(input)));
      }
    }

    Object.assign(globalThis, { URL, URLSearchParams, TextEncoder });
  };
})();
