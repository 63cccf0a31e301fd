// Node side of the engine build comparison: a fresh `vm` context into which
// the same script texts are evaluated as into a recipe engine (the web-globals
// prelude, its install call with four codecs, then the packaged scripts) or a
// site-flow engine (the same, then the site-flow scripts).
//
// Usage: engine_node.js DIR, where DIR holds prelude.js, recipe-N.js and
// site-flow-N.js (N from 0, in evaluation order). Each line read from standard
// input names a kind ("recipe" or "site-flow"); the answer is one line with
// the wall-clock nanoseconds of one build of that kind, or "error: ...".
// "calls TEXT" answers the nanoseconds of 1,000 calls of the recipe
// runtime's serializedByteLength in one recipe context, each taking the JSON
// TEXT through JSON.parse and giving its result through JSON.stringify, as
// values cross the engine host's boundary.
// Every text is compiled once, up front, as the engine host compiles each
// packaged text once per process.
"use strict";
const fs = require("fs");
const path = require("path");
const vm = require("vm");
const { serveLines } = require("./node_lines.js");

const dir = process.argv[2];
const read = (name) => fs.readFileSync(path.join(dir, name), "utf8");
const numbered = (prefix) => {
  const texts = [];
  for (let i = 0; fs.existsSync(path.join(dir, `${prefix}-${i}.js`)); i++) texts.push(read(`${prefix}-${i}.js`));
  return texts;
};
const compile = (text) => new vm.Script(text, { filename: "eval_script" });
const prelude = compile(read("prelude.js"));
const recipe = numbered("recipe").map(compile);
const siteFlow = numbered("site-flow").map(compile);

// The four codecs over Node's own URL, form and UTF-8 support, with the
// results the engine's host codecs give: JSON text of the URL fields (or
// "null"), JSON text of the form pairs, the encoded form, the UTF-8 bytes.
const URL_FIELDS = ["href", "origin", "protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"];
const codecs = [
  (input, base) => {
    let url;
    try {
      url = base === undefined ? new URL(input) : new URL(input, base);
    } catch (error) {
      return "null";
    }
    const fields = {};
    for (const name of URL_FIELDS) fields[name] = url[name];
    return JSON.stringify(fields);
  },
  (text) => JSON.stringify([...new URLSearchParams(text)]),
  (pairs) => new URLSearchParams(JSON.parse(pairs)).toString(),
  (text) => [...Buffer.from(text, "utf8")],
];

function build(kind) {
  const context = vm.createContext({});
  const install = prelude.runInContext(context);
  install(...codecs);
  for (const script of recipe) script.runInContext(context);
  if (kind === "site-flow") for (const script of siteFlow) script.runInContext(context);
  return context;
}

// Untimed builds of each kind first: the engine has compiled every text and
// built engines before it is timed, too.
for (let i = 0; i < 5; i++) {
  build("recipe");
  build("site-flow");
}
let callContext = null;
function calls(text) {
  if (!callContext) callContext = build("recipe");
  const runtime = vm.runInContext("QUOLVAT_PORTABLE_RECIPE_RUNTIME", callContext);
  let out = "";
  const start = process.hrtime.bigint();
  for (let i = 0; i < 1000; i++) out = JSON.stringify(runtime.serializedByteLength(JSON.parse(text)));
  const ns = process.hrtime.bigint() - start;
  if (JSON.parse(out) <= 0) throw new Error("unexpected result " + out);
  return String(ns);
}

serveLines((kind) => {
  try {
    if (kind.startsWith("calls ")) return calls(kind.slice(6));
    const start = process.hrtime.bigint();
    build(kind);
    return String(process.hrtime.bigint() - start);
  } catch (error) {
    return "error: " + String(error && error.message).replace(/\n/g, " ");
  }
});
