// Installer download and verification: one install attempt of a 64 MiB
// installer from a loopback server (streamed into the staging folder and
// flushed, size and SHA-256 checked, product checks), beside `sha256sum` of
// the same file in the same run and the bare loopback transfer. Target:
// within 1.2x of sha256sum. The installer is stamped for another product, so
// each attempt ends with product_mismatch right after its verification. The
// server's whole reply is built once, before any timing, and each request
// sends it from that memory: the times are the client's, not the server's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>

#include "lookup/lookup_service.hpp"
#include "net/http_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/update_test_env.hpp"
#include "update/installer.hpp"
#include "update/staging.hpp"

extern char** environ;

namespace {

using namespace qv;
using namespace qv::update;

constexpr std::size_t kSize = 64u << 20;

struct Fixture {
  test::DataRoot root{QV_FAKE_HELPER};
  std::string installer;
  std::unique_ptr<test::LoopbackHttpServer> server;
  Release release;
  std::shared_ptr<UpdateContext> update = make_update_context({}, {}, "https://app.quolvat.kr/mini");
  InflightSites sites;

  Fixture() {
    installer = test::read_file(QV_FAKE_APP_OTHER_0_2_38);
    installer.resize(kSize, 'x');  // still the same stamp: the notes lie at the start
    test::write_file(root.root() / "installer.bin", installer);
    release.ok = true;
    release.version = "0.2.39";
    release.filename = "3VEK_0.2.39_x64-setup.exe";
    release.href = "/downloads/" + release.filename;
    release.bytes = installer.size();
    release.sha256 = sha256_hex(installer);
    test::ReplyChunk reply;
    reply.shared_bytes = std::make_shared<const std::string>(
        test::http_response(200, installer, {{"Content-Type", "application/octet-stream"}}));
    server = std::make_unique<test::LoopbackHttpServer>([reply](const test::ReceivedRequest&) {
      return test::Reply{reply};
    });
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_DownloadAndVerify(benchmark::State& state) {
  Fixture& f = fixture();
  InstallOptions o;
  o.origin = "http://127.0.0.1:" + std::to_string(f.server->port());
  o.executable = f.root.app();
  o.inflight = std::shared_ptr<qv::InflightSites>(std::shared_ptr<void>(), &f.sites);  // the fixture's
  o.end_process = [] {};
  for (auto _ : state) {
    InstallResult r = run_install(*f.update, f.update->state.generation, f.release, o);
    auto* e = std::get_if<UpdateError>(&r);
    if (!e || *e != update_error::kProductMismatch) {
      state.SkipWithError("the attempt did not end at the product check");
      return;
    }
    // The failed staging folder is removed outside the measurement.
    state.PauseTiming();
    {
      std::lock_guard lock(f.update->staging.mutex);
      for (const auto& dir : f.update->staging.folders) remove_staging_dir(dir);
      f.update->staging.folders.clear();
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loopback transfer alone, bytes dropped: what the download costs before
// anything is written or hashed.
void BM_TransferOnly(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string url = "http://127.0.0.1:" + std::to_string(f.server->port()) + f.release.href;
  for (auto _ : state) {
    auto client = http::Client::build(http::ClientOptions{});
    http::Request request = http::get_request(url);
    std::uint64_t got = 0;
    request.on_body = [&](std::string_view bytes) {
      got += bytes.size();
      return true;
    };
    http::Result r = client->send(request);
    if (!r.ok() || got != kSize) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_TransferOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string path = (f.root.root() / "installer.bin").string();
  for (auto _ : state) {
    const char* argv[] = {"/usr/bin/sha256sum", path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("sha256sum did not start");
      return;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
