// The update page's own script, run under the SpiderMonkey shell against a
// small fake browser (tests/fixtures/update_page/harness.js): rendering by
// phase and failure, the read loop's lost-connection rule, and the buttons.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "update/update_page.hpp"

namespace qv {
namespace {

// Reads a whole file as bytes; a file that cannot be opened gives an empty string rather than an
// error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves the page for a default request and cuts out the text between the first "<script>" and the
// first "</script>"; 8 is the length of "<script>". For "a<script>X</script>", open is 1 and close
// is 10, so the result is substr(9, 1), which is "X". Without either tag the result is empty.
std::string page_script() {
  std::string body = serve_update_page({}).body;
  auto open = body.find("<script>");
  auto close = body.find("</script>");
  if (open == std::string::npos || close == std::string::npos) return {};
  return body.substr(open + 8, close - open - 8);
}

struct RunResult {
  // The status stays -1 when the temporary file or the shell could not be used, or when the shell
  // did not exit normally, so expect_pass fails in each of these cases.
  int status = -1;
  std::string output;
};

// Runs harness, prelude, page script and scenario in the js shell.
RunResult run_scenario(const std::string& scenario, const std::string& prelude = "") {
  // The harness comes first so its fakes exist. The prelude follows, so it can change the fake
  // browser before the page script runs.
  std::string source = read_file(std::string(QV_SOURCE_DIR) + "/tests/fixtures/update_page/harness.js");
  // The scenario runs inside an arrow function that is called at once, so its let and const names
  // cannot clash with the page script's. print('PASS') runs only if the scenario finishes without
  // an uncaught exception.
  source += "\n" + prelude + "\n" + page_script() + "\n(() => {\n" + scenario + "\n})();\nprint('PASS');\n";
  // mkstemp rewrites the six X characters in place and creates the file, so the template must be a
  // writable array.
  char path[] = "/tmp/update_page_script_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  // A short write is treated like a failed open: the empty result keeps the status at -1.
  if (write(fd, source.data(), source.size()) != static_cast<ssize_t>(source.size())) {
    close(fd);
    return {};
  }
  close(fd);
  RunResult r;
  // 2>&1 sends the shell's error output, such as uncaught exceptions, into the captured text that
  // is shown with a failing expectation.
  std::string command = std::string("js102 -f ") + path + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (p) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    int status = pclose(p);
    // pclose returns a wait status; only a normal exit yields the shell's exit code.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The temporary file is removed whether or not the shell could be started.
  unlink(path);
  return r;
}

void expect_pass(const std::string& scenario, const std::string& prelude = "") {
  RunResult r = run_scenario(scenario, prelude);
  // Both the exit status and the PASS marker must hold; the whole output is attached to either
  // failure.
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("PASS"), std::string::npos) << r.output;
}

// A change to host.state shows only after advance(150) lets the next poll read it. The loop checks
// that every phase other than required and failed offers neither button, and that with latest null
// it hides the versions.
TEST(UpdatePageScript, RendersEachPhase) {
  expect_pass(R"JS(
    advance(0);
    eq(el('status').textContent, 'Checking version', 'checking');
    eq(document.title, 'Checking version', 'title');
    eq(document.documentElement.lang, 'en', 'lang');
    check(el('versions').hidden && el('update').hidden && el('manual').hidden, 'nothing offered while checking');
    check(el('failure').hidden && el('communication').hidden, 'no notes');
    // Commands carry no arguments: the host receives an empty object.
    check(host.calls.length > 0 && host.calls.every((c) => c.args === '{}'), 'empty object payloads');

    host.state = { phase: 'required', current: '0.2.38', latest: '0.3.0', failure: null };
    advance(150);
    eq(el('status').textContent, 'Update required', 'required');
    check(!el('versions').hidden, 'versions shown');
    eq(el('current').textContent, '0.2.38', 'current');
    eq(el('latest').textContent, '0.3.0', 'latest');
    check(!el('update').hidden && !el('update').disabled, 'update offered');
    eq(el('update').textContent, 'Update', 'update label');
    check(el('manual').hidden, 'no manual download');

    const words = { downloading: 'Downloading', verifying: 'Verifying', installing: 'Installing',
                    restarting: 'Restarting', ready: 'Opening app', checking: 'Checking version' };
    for (const phase of Object.keys(words)) {
      host.state = { phase, current: '0.2.38', latest: null, failure: null };
      advance(150);
      eq(el('status').textContent, words[phase], phase);
      eq(document.title, words[phase], phase + ' title');
      check(el('update').hidden && el('manual').hidden, phase + ' offers nothing');
      check(el('versions').hidden, phase + ' without a release hides versions');
    }
  )JS");
}

// A final failure offers only the manual download, and a retryable one offers 'Try again'. The
// failure line joins the stage, the code and a retry note with middle dots. A failed phase with a
// null failure, or with a code the page does not know, falls back to the plain 'Update failed'
// text.
TEST(UpdatePageScript, RendersFailures) {
  expect_pass(R"JS(
    host.state = { phase: 'failed', current: '0.2.38', latest: '0.3.0',
                   failure: { stage: 'installation', code: 'permission_denied', retryable: false } };
    advance(150);
    eq(el('status').textContent, 'Installation permission denied', 'status');
    check(el('update').hidden, 'no retry for a final failure');
    check(!el('manual').hidden && !el('manual').disabled, 'manual download offered');
    eq(el('manual').textContent, 'Download manually', 'manual label');
    check(!el('failure').hidden, 'failure line shown');
    eq(el('failure').textContent, 'Installation · permission_denied · Manual installation required', 'failure line');

    host.state = { phase: 'failed', current: '0.2.38', latest: '0.3.0',
                   failure: { stage: 'download', code: 'release_expired', retryable: true } };
    advance(150);
    eq(el('status').textContent, 'The published file has expired', 'expired');
    check(!el('update').hidden, 'retry offered');
    eq(el('update').textContent, 'Try again', 'retry label');
    eq(el('failure').textContent, 'Download · release_expired · You can try again', 'retry line');

    host.state = { phase: 'failed', current: '0.2.38', latest: null, failure: null };
    advance(150);
    eq(el('status').textContent, 'Update failed', 'failed without failure');
    check(!el('update').hidden, 'retry offered without failure');
    eq(el('update').textContent, 'Try again', 'label 10');
    check(el('failure').hidden, 'no failure line');

    // A navigation failure in phase ready: retry, no manual download.
    host.state = { phase: 'ready', current: '0.2.38', latest: null,
                   failure: { stage: 'navigation', code: 'navigation_failed', retryable: true } };
    advance(150);
    eq(el('status').textContent, 'Could not open the app screen', 'navigation failure');
    check(!el('update').hidden && el('manual').hidden, 'retry only');
    eq(el('failure').textContent, 'Navigation · navigation_failed · You can try again', 'navigation line');

    host.state = { phase: 'failed', current: '0.2.38', latest: null,
                   failure: { stage: 'download', code: 'something_new', retryable: true } };
    advance(150);
    eq(el('status').textContent, 'Update failed', 'unknown code falls back to label 9');
  )JS");
}

// The prelude sets navigator.language before the page script runs. 'KO-kr' selects Korean despite
// its case, while 'de-KO' stays English, so a Korean region on another language does not count.
// Failure codes stay untranslated in the Korean failure line.
TEST(UpdatePageScript, KoreanWhenTheBrowserLanguageIsKorean) {
  expect_pass(R"JS(
    advance(0);
    eq(document.documentElement.lang, 'ko', 'lang');
    eq(el('status').textContent, '버전 확인 중', 'checking');
    eq(document.title, '버전 확인 중', 'title');
    eq(el('current-label').textContent, '현재 버전', 'current label');
    eq(el('latest-label').textContent, '최신 버전', 'latest label');
    host.state = { phase: 'failed', current: '0.2.38', latest: '0.3.0',
                   failure: { stage: 'verification', code: 'hash_mismatch', retryable: true } };
    advance(150);
    eq(el('status').textContent, '파일 해시가 다름', 'status');
    eq(el('failure').textContent, '검증 · hash_mismatch · 다시 시도 가능', 'failure line');
    eq(el('update').textContent, '다시 시도', 'retry');
    eq(el('manual').textContent, '직접 받기', 'manual');
    host.state = { phase: 'ready', current: '0.2.38', latest: null, failure: null };
    advance(150);
    eq(el('status').textContent, '앱 여는 중', 'ready');
  )JS",
              "navigator.language = 'KO-kr';");
  // Any other language reads English.
  expect_pass("advance(0); eq(document.documentElement.lang, 'en', 'lang');", "navigator.language = 'de-KO';");
}

// Reads fail for 2900 ms, under the 3 s limit, and one good answer clears them, so the text never
// shows. Later, with failures starting from the required state, 2950 ms is still too early and
// 3250 ms is past the limit. Over 3.2 s, a poll every 150 ms gives about 21 reads, well over 15.
TEST(UpdatePageScript, OnlyALastingReadFailureShowsTheLostConnection) {
  expect_pass(R"JS(
    // Reads fail for 2.9 s, then answer: no lost-connection text at any time.
    let failing = true;
    host.reply = (c) => (failing ? { ok: false, value: null } : { ok: true, value: host.state });
    advance(0);
    for (let t = 0; t < 2900; t += 50) {
      advance(50);
      check(el('communication').hidden, 'still hidden at ' + now);
    }
    failing = false;
    advance(300);
    check(el('communication').hidden, 'hidden after the answer');
    check(count('read_update') > 15, 'polled every 150 ms');

    // Failures lasting 3 s show it and disable the buttons...
    host.state = { phase: 'required', current: '0.2.38', latest: '0.3.0', failure: null };
    advance(150);
    failing = true;
    advance(2950);
    check(el('communication').hidden, 'not yet at 2.95 s');
    advance(300);
    check(!el('communication').hidden, 'shown after 3 s of failures');
    eq(el('communication').textContent, 'The app status is not available yet. Still checking.', 'lost text');
    check(el('update').disabled, 'update disabled while disconnected');
    // ...until the next good answer.
    failing = false;
    advance(150);
    check(el('communication').hidden, 'hidden again');
    check(!el('update').disabled, 'update enabled again');
  )JS");
}

// The hang starts with the read at 150 ms, so the limit falls at 3150 ms: 150 + 2999 is one
// millisecond short, and the next advance reaches it. A count of 2, the reads at 0 and at 150 ms,
// shows that no new read starts while one hangs.
TEST(UpdatePageScript, AReadThatNeverAnswersCountsAfterThreeSeconds) {
  expect_pass(R"JS(
    advance(0);
    host.reply = (c) => 'hang';
    advance(150);  // the poll at 150 ms starts a read that never answers
    advance(2999);
    check(el('communication').hidden, 'before 3 s');
    eq(count('read_update'), 2, 'one read in flight at a time');
    advance(1);
    check(!el('communication').hidden, 'after 3 s');
  )JS");
}

// The read that was started just before the click answers 100 ms later with the stale failed
// state. That answer is dropped, so the status still reads 'Update required', and the next poll's
// read, 50 ms on, applies. The start stays pending for 500 ms, which keeps the button disabled and
// stops a second click. A refused start at once shows the lost-connection text and disables both
// buttons.
TEST(UpdatePageScript, UpdateButtonStartsOnceAndReadsAgain) {
  expect_pass(R"JS(
    host.state = { phase: 'required', current: '0.2.38', latest: '0.3.0', failure: null };
    advance(150);
    // A read in flight when the button is pressed: its answer is dropped.
    const stale = { phase: 'failed', current: '0.2.38', latest: null, failure: null };
    host.reply = (c) => (c === 'start_update' ? { ok: true, value: null, after: 500 }
                                              : { ok: true, value: stale, after: 100 });
    advance(150);
    host.state = { phase: 'downloading', current: '0.2.38', latest: '0.3.0', failure: null };
    el('update').click();
    host.reply = (c) => (c === 'start_update' ? { ok: true, value: null, after: 500 }
                                              : { ok: true, value: host.state });
    check(el('update').disabled, 'disabled while the start is sent');
    el('update').click();
    eq(count('start_update'), 1, 'a second click while pending is ignored');
    advance(100);
    eq(el('status').textContent, 'Update required', 'the older read was dropped');
    advance(50);
    eq(el('status').textContent, 'Downloading', 'reads during the start apply');
    const reads = count('read_update');
    advance(350);
    check(count('read_update') > reads, 'reads go on');
    check(el('update').hidden, 'no button while downloading');

    // A refused start shows the lost-connection text until a read answers.
    host.state = { phase: 'failed', current: '0.2.38', latest: '0.3.0',
                   failure: { stage: 'download', code: 'hash_mismatch', retryable: true } };
    advance(150);
    host.reply = (c) => (c === 'start_update' ? { ok: false, value: null } : 'hang');
    el('update').click();
    check(!el('communication').hidden, 'refused start shows the lost text');
    check(el('update').disabled && el('manual').disabled, 'buttons disabled');
  )JS");
}

// A click on the hidden update button sends nothing. The manual button stays disabled until its
// request answers 200 ms later, so a second click is dropped, and in phase required a click sends
// nothing.
TEST(UpdatePageScript, ManualButtonOnlyInPhaseFailed) {
  expect_pass(R"JS(
    host.state = { phase: 'failed', current: '0.2.38', latest: '0.3.0',
                   failure: { stage: 'installation', code: 'permission_denied', retryable: false } };
    host.reply = (c) => (c === 'download_update_manually' ? { ok: true, value: null, after: 200 }
                                                          : { ok: true, value: host.state });
    advance(150);
    el('update').click();
    eq(count('start_update'), 0, 'hidden update button does nothing');
    el('manual').click();
    check(el('manual').disabled, 'disabled while opening');
    el('manual').click();
    eq(count('download_update_manually'), 1, 'one request');
    advance(200);
    check(!el('manual').disabled, 'enabled again');

    host.state = { phase: 'required', current: '0.2.38', latest: '0.3.0', failure: null };
    advance(150);
    el('manual').click();
    eq(count('download_update_manually'), 1, 'ignored outside phase failed');
  )JS");
}

// For 5 s after pagehide there is no new read and no lost-connection text, so both the polling and
// the 3 s timer have stopped.
TEST(UpdatePageScript, PagehideStopsEverything) {
  expect_pass(R"JS(
    advance(300);
    const reads = count('read_update');
    fire('pagehide');
    advance(5000);
    eq(count('read_update'), reads, 'no reads after pagehide');
    check(el('communication').hidden, 'no lost text after pagehide');
  )JS");
}

}  // namespace
}  // namespace qv
