// One running app per user and display: the lock, the hand-over of a later
// launch's arguments, and the deliveries the running app refuses.
#include "app/single_instance.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-instance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    options_.folder = root_ / "run" / "kr.quolvat.desktop";
    options_.display = "x11::99";
    options_.connect_wait = 300ms;
    options_.reply_wait = 2000ms;
    options_.hand_over_wait = 300ms;
    options_.read_wait = 500ms;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Serves deliveries into `deliveries_`, which the serving thread holds: it
  // may outlive the test.
  void serve(PrimaryInstance& primary) {
    primary.serve([d = deliveries_](std::vector<std::string> args) {
      std::lock_guard<std::mutex> l(d->m);
      d->got.push_back(std::move(args));
      d->cv.notify_all();
    });
  }
  std::vector<std::vector<std::string>> delivered(std::size_t at_least = 0) {
    std::unique_lock<std::mutex> l(deliveries_->m);
    deliveries_->cv.wait_for(l, 5s, [&] { return deliveries_->got.size() >= at_least; });
    return deliveries_->got;
  }

  sockaddr_un socket_addr() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (options_.folder / socket_file_name(options_.display)).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
  }
  // Plays a running app: takes the instance lock (its descriptor in `lock`)
  // and, when `listener` is given, listens on the instance socket without
  // serving it.
  void play_running_app(int& lock, int* listener) const {
    fs::create_directories(options_.folder);
    fs::permissions(options_.folder, fs::perms::owner_all);
    lock = open((options_.folder / lock_file_name(options_.display)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    if (!listener) return;
    *listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = socket_addr();
    ASSERT_EQ(bind(*listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(*listener, 8), 0);
  }
  // A connection to the running app's socket (-1 when it fails).
  int connect_to_app() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = socket_addr();
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Sends raw bytes to the socket as a client would; answers what came back.
  std::string raw_delivery(const std::string& bytes) {
    int fd = connect_to_app();
    EXPECT_GE(fd, 0);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string answer;
    char c;
    while (recv(fd, &c, 1, 0) == 1) answer += c;
    close(fd);
    return answer;
  }

  fs::path root_;
  InstanceOptions options_;
  struct Deliveries {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> got;
  };
  std::shared_ptr<Deliveries> deliveries_ = std::make_shared<Deliveries>();
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsArgumentsToTheRunningApp) {
  Claim first = claim_instance(options_, {});
  ASSERT_EQ(first.outcome, ClaimOutcome::Primary);
  ASSERT_TRUE(first.primary);
  EXPECT_EQ(fs::status(options_.folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(options_.folder / socket_file_name(options_.display)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  serve(*first.primary);

  const std::vector<std::string> args = {"quolvat://x?q=1", "--flag", "bytes \xFF"};
  Claim second = claim_instance(options_, args);
  EXPECT_EQ(second.outcome, ClaimOutcome::HandedOver);
  EXPECT_FALSE(second.primary);
  Claim third = claim_instance(options_, {});
  EXPECT_EQ(third.outcome, ClaimOutcome::HandedOver);
  auto got = delivered(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"quolvat://x?q=1", "--flag", "bytes \xEF\xBF\xBD"}));
  EXPECT_EQ(got[1], std::vector<std::string>{});

  // Another display runs its own app.
  InstanceOptions other = options_;
  other.display = "x11::100";
  Claim elsewhere = claim_instance(other, {});
  EXPECT_EQ(elsewhere.outcome, ClaimOutcome::Primary);
}

TEST_F(SingleInstanceTest, TheNextAppTakesOverOnceTheRunningOneEnds) {
  Claim first = claim_instance(options_, {});
  ASSERT_EQ(first.outcome, ClaimOutcome::Primary);
  first.primary.reset();  // the app ended; its socket file stays behind
  EXPECT_TRUE(fs::exists(options_.folder / socket_file_name(options_.display)));
  Claim next = claim_instance(options_, {});
  ASSERT_EQ(next.outcome, ClaimOutcome::Primary);
  serve(*next.primary);
  EXPECT_EQ(claim_instance(options_, {"quolvat://y"}).outcome, ClaimOutcome::HandedOver);
  EXPECT_EQ(delivered(1).at(0), std::vector<std::string>{"quolvat://y"});
}

TEST_F(SingleInstanceTest, AnAppThatHoldsTheLockButDoesNotAnswerIsUnreachable) {
  int lock = -1;
  ASSERT_NO_FATAL_FAILURE(play_running_app(lock, nullptr));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(claim_instance(options_, {"quolvat://x"}).outcome, ClaimOutcome::Unreachable);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  close(lock);
}

TEST_F(SingleInstanceTest, AFolderOthersMayWriteToIsNotUsed) {
  fs::create_directories(options_.folder);
  fs::permissions(options_.folder, fs::perms::owner_all | fs::perms::group_all);
  EXPECT_EQ(claim_instance(options_, {}).outcome, ClaimOutcome::Standalone);
  EXPECT_FALSE(fs::exists(options_.folder / lock_file_name(options_.display)));
  fs::remove(options_.folder);
  fs::create_directories(options_.folder.parent_path());
  fs::create_directory_symlink(root_, options_.folder);
  EXPECT_EQ(claim_instance(options_, {}).outcome, ClaimOutcome::Standalone);
}

TEST_F(SingleInstanceTest, MalformedAndOversizedDeliveriesAreRefused) {
  Claim first = claim_instance(options_, {});
  ASSERT_EQ(first.outcome, ClaimOutcome::Primary);
  serve(*first.primary);
  EXPECT_EQ(raw_delivery("not json"), "");
  EXPECT_EQ(raw_delivery(R"(["a",1])"), "");
  EXPECT_EQ(raw_delivery(R"({"a":"b"})"), "");
  EXPECT_EQ(raw_delivery("[\"" + std::string(kMaxDeliveryBytes, 'a') + "\"]"), "");
  // A sender that never finishes is given up on; the next one is served.
  int stalled = connect_to_app();
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(send(stalled, "[", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(raw_delivery(R"(["quolvat://ok"])"), "1");
  close(stalled);
  auto got = delivered(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::vector<std::string>{"quolvat://ok"});
}

TEST_F(SingleInstanceTest, ADeliveryFromAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Claim first = claim_instance(options_, {});
  ASSERT_EQ(first.outcome, ClaimOutcome::Primary);
  serve(*first.primary);
  // Open the way to the socket, so only the peer check stands between.
  fs::permissions(root_, fs::perms::all);
  fs::permissions(options_.folder.parent_path(), fs::perms::all);
  fs::permissions(options_.folder, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(options_.folder / socket_file_name(options_.display), fs::perms::all);
  const std::string path = (options_.folder / socket_file_name(options_.display)).string();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(11);
    const char msg[] = R"(["quolvat://x?q=intruder"])";
    // The app may refuse the peer before the message goes out: a send that
    // finds the connection closed is that refusal too.
    if (send(fd, msg, sizeof(msg) - 1, MSG_NOSIGNAL) != sizeof(msg) - 1) _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 12);
    shutdown(fd, SHUT_WR);
    char c;
    _exit(recv(fd, &c, 1, 0) == 1 ? 13 : 0);  // closed without an answer
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The running app still serves its own user, and only that delivery arrived.
  EXPECT_EQ(claim_instance(options_, {"quolvat://x?q=mine"}).outcome, ClaimOutcome::HandedOver);
  auto got = delivered(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::vector<std::string>{"quolvat://x?q=mine"});
}

// Whether the other end of `fd` has closed it (its end read, nothing more).
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST_F(SingleInstanceTest, ConnectionsThatSendNothingHoldUpNoDelivery) {
  options_.read_wait = 600s;  // no idle connection is given up for its time
  Claim first = claim_instance(options_, {});
  ASSERT_EQ(first.outcome, ClaimOutcome::Primary);
  serve(*first.primary);
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to_app();
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  options_.hand_over_wait = 60s;
  EXPECT_EQ(claim_instance(options_, {"quolvat://open?q=through"}).outcome, ClaimOutcome::HandedOver);
  auto got = delivered(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::vector<std::string>{"quolvat://open?q=through"});
  // The app reads at most kMaxPendingDeliveries at once: each newer connection
  // closed the one that had waited longest (the launch's made room too).
  const std::size_t closed = idle.size() + 1 - kMaxPendingDeliveries;
  for (std::size_t i = 0; i < idle.size(); ++i) {
    EXPECT_EQ(closed_by_peer(idle[i]), i < closed) << i;
    close(idle[i]);
  }
}

TEST_F(SingleInstanceTest, AnIdleConnectionIsClosedAtItsOwnDeadline) {
  options_.read_wait = 50ms;
  Claim first = claim_instance(options_, {});
  ASSERT_EQ(first.outcome, ClaimOutcome::Primary);
  serve(*first.primary);
  int fd = connect_to_app();
  ASSERT_GE(fd, 0);
  timeval tv{30, 0};  // only a bound on a broken app; the close comes first
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  close(fd);
  EXPECT_EQ(raw_delivery(R"(["quolvat://after"])"), "1");
}

TEST_F(SingleInstanceTest, ALaunchTriesAgainWhenTheRunningAppDoesNotAnswer) {
  // A running app (played here) that drops the first delivery unanswered and
  // takes the second.
  int lock = -1, listener = -1;
  ASSERT_NO_FATAL_FAILURE(play_running_app(lock, &listener));
  std::vector<std::string> received;
  std::thread app([&] {
    for (int i = 0; i < 2; ++i) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::string text;
      char buf[256];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) text.append(buf, static_cast<std::size_t>(n));
      received.push_back(text);
      if (i == 1) send(fd, "1", 1, MSG_NOSIGNAL);
      close(fd);
    }
  });
  options_.hand_over_wait = 60s;
  EXPECT_EQ(claim_instance(options_, {"quolvat://open?q=again"}).outcome, ClaimOutcome::HandedOver);
  app.join();
  EXPECT_EQ(received, (std::vector<std::string>{R"(["quolvat://open?q=again"])", R"(["quolvat://open?q=again"])"}));
  close(listener);
  close(lock);
}

TEST_F(SingleInstanceTest, ALaunchBecomesTheAppWhenTheRunningOneEndsWhileItTries) {
  // A running app (played here) that ends while the launch's first delivery
  // waits for its answer.
  int lock = -1, listener = -1;
  ASSERT_NO_FATAL_FAILURE(play_running_app(lock, &listener));
  std::thread app([&] {
    int fd = accept(listener, nullptr, nullptr);
    close(listener);
    close(lock);
    if (fd >= 0) close(fd);
  });
  options_.hand_over_wait = 60s;
  Claim claim = claim_instance(options_, {"quolvat://x"});
  app.join();
  EXPECT_EQ(claim.outcome, ClaimOutcome::Primary);
  ASSERT_TRUE(claim.primary);
  serve(*claim.primary);
  EXPECT_EQ(claim_instance(options_, {"quolvat://y"}).outcome, ClaimOutcome::HandedOver);
  EXPECT_EQ(delivered(1).at(0), std::vector<std::string>{"quolvat://y"});
}

TEST_F(SingleInstanceTest, AWithdrawnAppLeavesNoFilesAndTheNextStartRuns) {
  Claim first = claim_instance(options_, {});
  ASSERT_EQ(first.outcome, ClaimOutcome::Primary);
  serve(*first.primary);
  first.primary->withdraw();
  EXPECT_FALSE(fs::exists(options_.folder / socket_file_name(options_.display)));
  EXPECT_FALSE(fs::exists(options_.folder / lock_file_name(options_.display)));
  Claim next = claim_instance(options_, {});
  ASSERT_EQ(next.outcome, ClaimOutcome::Primary);
  serve(*next.primary);
  EXPECT_EQ(claim_instance(options_, {"quolvat://z"}).outcome, ClaimOutcome::HandedOver);
  EXPECT_EQ(delivered(1).at(0), std::vector<std::string>{"quolvat://z"});
}

TEST(InstanceNamesTest, EverySpellingOfAnXServerIsOneKey) {
  struct Case {
    const char* display;
    const char* key;
  } cases[] = {
      {":99", ":99"},
      {":99.0", ":99"},
      {":99.1", ":99"},
      {":099", ":99"},
      {"unix:99", ":99"},
      {"unix:99.0", ":99"},
      {"unix/:99", ":99"},
      {"unix/unix:99.2", ":99"},
      {":0", ":0"},
      {":00", ":0"},
      {"localhost:99", "localhost:99"},  // TCP: may be a forwarded server
      {"LocalHost:10.0", "localhost:10"},
      {"tcp/localhost:10", "tcp/localhost:10"},
      {"box.example:3.1", "box.example:3"},
      {"[::1]:5", "[::1]:5"},
      {"node::0", "node::0"},              // DECnet: kept as written
      {"/tmp/launch/org.x:0", "/tmp/launch/org.x:0"},  // a socket path
      {":x", ":x"},
      {":1.", ":1."},
      {"99", "99"},
  };
  for (const auto& c : cases) EXPECT_EQ(x11_display_key(c.display), c.key) << c.display;
}

TEST(InstanceNamesTest, DisplaysGetTheirOwnFiles) {
  EXPECT_EQ(lock_file_name("x11::0"), "instance-7831313a3a30.lock");
  EXPECT_EQ(socket_file_name("x11::0"), "instance-7831313a3a30.sock");
  EXPECT_EQ(lock_file_name(""), "instance-none.lock");
  EXPECT_EQ(socket_file_name("wayland:../x"), "instance-7761796c616e643a2e2e2f78.sock");
  EXPECT_EQ(decode_arguments(encode_arguments({"a", "", "\xC3\xA9"})),
            (std::vector<std::string>{"a", "", "\xC3\xA9"}));
}

}  // namespace
}  // namespace qv::instance
