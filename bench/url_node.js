// Node side of the URL corpus comparison. Reads the corpus (one JSON array
// [group, input, base|null] per line) and either prints every href
// ("hrefs": one JSON string or null per line, in corpus order) or times
// `new URL(input, base)` ("serve": after a warm-up, one timed round over a
// group for each group name read from standard input).
"use strict";
const fs = require("fs");
const { serveLines } = require("./node_lines.js");

const [mode, file] = process.argv.slice(2);
const rows = fs.readFileSync(file, "utf8").split("\n").filter((l) => l.length > 0).map((l) => JSON.parse(l));

function parse(input, base) {
  try {
    return base === null ? new URL(input).href : new URL(input, base).href;
  } catch (error) {
    return null;
  }
}

if (mode === "hrefs") {
  const out = rows.map(([, input, base]) => JSON.stringify(parse(input, base)));
  process.stdout.write(out.join("\n") + "\n");
} else if (mode === "serve") {
  // One round per request: a group name on standard input answers the CPU
  // nanoseconds per URL of one pass over that group (after an untimed one), so that the caller can
  // pair each of its rounds with one of Node's under the same load.
  const groups = new Map([["all", rows]]);
  for (const row of rows) {
    if (!groups.has(row[0])) groups.set(row[0], []);
    groups.get(row[0]).push(row);
  }
  let sink = 0;
  // CPU time of the process (user + system, all of Node's threads: its
  // collector and compiler work counts).
  const cpuNs = () => {
    const { user, system } = process.cpuUsage();
    return (user + system) * 1000;
  };
  const round = (list) => {
    const start = cpuNs();
    for (let i = 0; i < list.length; i++) {
      const href = parse(list[i][1], list[i][2]);
      if (href !== null) sink += href.length;
    }
    return (cpuNs() - start) / list.length;
  };
  for (let w = 0; w < 3; w++) round(rows);  // warm-up: the JIT settles
  serveLines(
      (name) => {
        const list = groups.get(name);
        if (list) round(list);  // untimed: caches and the JIT warm to this group
        return list ? String(round(list)) : "unknown";
      },
      () => fs.writeSync(2, "sink " + sink + "\n"));
} else {
  process.stderr.write("usage: url_node.js hrefs|serve CORPUS\n");
  process.exit(2);
}
