// The request side of a benchmark's Node process: calls `answer` with each
// line that arrives on standard input (without its newline) and writes what
// it returns as one line on standard output; `onEnd` runs when input ends.
"use strict";

const fs = require("fs");

function serveLines(answer, onEnd) {
  let pending = "";
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (chunk) => {
    pending += chunk;
    let cut;
    while ((cut = pending.indexOf("\n")) !== -1) {
      const line = pending.slice(0, cut);
      pending = pending.slice(cut + 1);
      fs.writeSync(1, answer(line) + "\n");
    }
  });
  if (onEnd) process.stdin.on("end", onEnd);
}

module.exports = { serveLines };
