#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "base/detached_thread.hpp"
#include "platform/os.hpp"
#include "web/utf8.hpp"

namespace qv::instance {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAccepted = '1';

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Hex of the display name: any display text makes a plain file name.
std::string display_tag(std::string_view display) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : display.substr(0, 64)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out.empty() ? "none" : out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The socket's address through the folder's descriptor, so the folder's path
// (which may be long, or be replaced meanwhile) plays no part.
std::optional<sockaddr_un> socket_address(int folder_fd, std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + std::string(name);
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == geteuid();
}

void set_timeouts(int fd, std::chrono::milliseconds wait) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opens the folder (creating it for this user when missing) and accepts it only
// when this user owns it and nobody else may write to it.
int open_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One attempt to hand the arguments to the app listening on the folder's
// socket: connects within `connect_wait`, then waits at most `reply_wait` on
// each send and on the answer. True when the app took them.
bool deliver_once(const sockaddr_un& addr, const InstanceOptions& options, const std::string& payload) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const auto connect_by = Clock::now() + options.connect_wait;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // EAGAIN: the app's queue of connections is full; it drains as the app
    // accepts. Anything else (no socket yet, refused) ends this attempt.
    if (errno != EAGAIN && errno != EINTR) {
      close_fd(fd);
      return false;
    }
    if (Clock::now() >= connect_by) {
      close_fd(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  bool ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  set_timeouts(fd, options.reply_wait);
  char answer = 0;
  ok = ok && peer_is_same_user(fd) && write_all(fd, payload) && ::shutdown(fd, SHUT_WR) == 0 &&
       ::recv(fd, &answer, 1, 0) == 1 && answer == kAccepted;
  close_fd(fd);
  return ok;
}

// Opens the lock file and takes its lock. -1 with `held` set when another
// process holds it; -1 with `held` clear when it cannot be used. A lock file
// that an ending app removed while this process opened it is opened again, so
// two apps never hold locks on two files of the same name.
int take_lock(int folder_fd, const std::string& name, bool& held) {
  held = false;
  for (int tries = 0; tries < 16; ++tries) {
    int fd = ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      held = errno == EWOULDBLOCK;
      ::close(fd);
      return -1;
    }
    struct stat opened{};
    struct stat named{};
    if (::fstat(fd, &opened) == 0 && ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace

std::optional<InstanceOptions> default_instance_options() {
  InstanceOptions o;
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && (*runtime)[0] == '/') {
    o.folder = std::filesystem::path(*runtime) / std::string(config::kIdentifier);
  } else if (auto data = os::data_dir()) {
    o.folder = *data;
  } else {
    return std::nullopt;
  }
  auto display = env("DISPLAY");
  if (!display) return std::nullopt;
  o.display = "x11:" + x11_display_key(*display);
  return o;
}

std::string x11_display_key(std::string_view display) {
  const std::string as_written(display);
  auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  auto lower = [](std::string_view t) {
    std::string out(t);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return as_written;
  std::string_view host = display.substr(0, colon);
  std::string_view rest = display.substr(colon + 1);
  if (!host.empty() && host.back() == ':') return as_written;  // a DECnet node
  std::string_view protocol;
  if (std::size_t slash = host.find('/'); slash != std::string_view::npos) {
    if (slash == 0) return as_written;  // a socket's path
    protocol = host.substr(0, slash);
    host = host.substr(slash + 1);
  }
  const std::size_t dot = rest.find('.');
  std::string_view number = rest.substr(0, dot);
  if (!digits(number) || (dot != std::string_view::npos && !digits(rest.substr(dot + 1)))) return as_written;
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  const std::string p = lower(protocol);
  const std::string h = lower(host);
  if ((p.empty() || p == "unix") && (h.empty() || h == "unix")) return ":" + std::string(number);
  return (p.empty() ? std::string() : p + "/") + h + ":" + std::string(number);
}

std::string lock_file_name(std::string_view display) { return "instance-" + display_tag(display) + ".lock"; }
std::string socket_file_name(std::string_view display) { return "instance-" + display_tag(display) + ".sock"; }

std::string encode_arguments(const std::vector<std::string>& args) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& a : args) array.push_back(web::utf8_decode_lossy(a));
  return array.dump();
}

std::optional<std::vector<std::string>> decode_arguments(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> args;
  args.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    args.push_back(element.get<std::string>());
  }
  return args;
}

struct PrimaryInstance::Shared {
  int folder_fd = -1;
  int lock_fd = -1;
  int listen_fd = -1;
  // Written once to stop the serving thread; it polls the read end.
  int wake_read = -1;
  int wake_write = -1;
  std::chrono::milliseconds read_wait;
  std::string socket_name;
  std::string lock_name;
  ~Shared() {
    close_fd(listen_fd);
    close_fd(lock_fd);
    close_fd(folder_fd);
    close_fd(wake_read);
    close_fd(wake_write);
  }
  void stop() const {
    if (wake_write >= 0) {
      const char byte = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_write, &byte, 1);
    }
  }
};

namespace {

// A delivery being read: the connection, what came so far, its deadline.
struct Pending {
  int fd = -1;
  std::string text;
  Clock::time_point deadline;
};

// What a pending connection has to say now: still reading, given up on, or a
// complete delivery (the sender ended its side).
enum class ReadState { More, Dropped, Complete };

ReadState read_available(Pending& p) {
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(p.fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadState::More : ReadState::Dropped;
    if (n == 0) return ReadState::Complete;
    if (p.text.size() + static_cast<std::size_t>(n) > kMaxDeliveryBytes) return ReadState::Dropped;
    p.text.append(buf, static_cast<std::size_t>(n));
  }
}

// The serving loop: one poll over the stop signal, the listener and every
// pending delivery. Ends when stopped or when the listener fails.
void serve_loop(int wake_read, int listen_fd, std::chrono::milliseconds read_wait,
                const std::function<void(std::vector<std::string>)>& deliver) {
  std::vector<Pending> pending;
  auto drop = [&pending](std::size_t i) {
    ::close(pending[i].fd);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
  };
  bool accept_paused = false;  // out of descriptors with nothing to close
  while (true) {
    std::vector<pollfd> fds;
    fds.push_back({wake_read, POLLIN, 0});
    fds.push_back({accept_paused ? -1 : listen_fd, POLLIN, 0});
    for (const auto& p : pending) fds.push_back({p.fd, POLLIN, 0});
    int timeout = -1;
    const auto now = Clock::now();
    for (const auto& p : pending) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
      left = std::max<decltype(left)>(left, 0);
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(std::min<decltype(left)>(left, 60000));
    }
    if (accept_paused && (timeout < 0 || timeout > 50)) timeout = 50;
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;  // stopped
    accept_paused = false;

    std::vector<std::vector<std::string>> ready;
    const auto after = Clock::now();
    // Newest first, so erasing keeps the indices of those not yet seen.
    for (std::size_t i = pending.size(); i-- > 0;) {
      const short ev = fds[i + 2].revents;
      ReadState state = ReadState::More;
      if (ev & (POLLIN | POLLHUP | POLLERR)) state = read_available(pending[i]);
      if (state == ReadState::Complete) {
        auto args = decode_arguments(pending[i].text);
        if (args && ::send(pending[i].fd, &kAccepted, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
          ready.push_back(std::move(*args));
        }
        drop(i);
      } else if (state == ReadState::Dropped || after >= pending[i].deadline) {
        drop(i);
      }
    }
    std::reverse(ready.begin(), ready.end());  // in the order they were read

    if (fds[1].revents & POLLIN) {
      while (true) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Make room by giving up the delivery that has waited longest.
            if (pending.empty()) {
              accept_paused = true;
              break;
            }
            drop(0);
            continue;
          }
          return;  // the listener failed
        }
        if (!peer_is_same_user(fd)) {
          ::close(fd);
          continue;
        }
        if (pending.size() >= kMaxPendingDeliveries) drop(0);
        pending.push_back({fd, std::string(), Clock::now() + read_wait});
      }
    }
    for (auto& args : ready) deliver(std::move(args));
  }
  for (auto& p : pending) ::close(p.fd);
}

}  // namespace

PrimaryInstance::PrimaryInstance(int folder_fd, int lock_fd, int listen_fd, std::chrono::milliseconds read_wait,
                                 std::string lock_name, std::string socket_name)
    : shared_(std::make_shared<Shared>()) {
  shared_->lock_name = std::move(lock_name);
  shared_->socket_name = std::move(socket_name);
  shared_->folder_fd = folder_fd;
  shared_->lock_fd = lock_fd;
  shared_->listen_fd = listen_fd;
  shared_->read_wait = read_wait;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    shared_->wake_read = wake[0];
    shared_->wake_write = wake[1];
  }
}

PrimaryInstance::~PrimaryInstance() {
  // The serving thread ends once it sees the signal; it holds what it uses.
  if (shared_) shared_->stop();
}

void PrimaryInstance::serve(std::function<void(std::vector<std::string>)> deliver) {
  if (shared_->listen_fd < 0 || shared_->wake_read < 0) return;
  const int flags = ::fcntl(shared_->listen_fd, F_GETFL);
  if (flags < 0 || ::fcntl(shared_->listen_fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  auto shared = shared_;
  start_detached([shared, deliver = std::move(deliver)] {
    serve_loop(shared->wake_read, shared->listen_fd, shared->read_wait, deliver);
  });
}

void PrimaryInstance::withdraw() {
  shared_->stop();
  if (!shared_->socket_name.empty()) ::unlinkat(shared_->folder_fd, shared_->socket_name.c_str(), 0);
  ::unlinkat(shared_->folder_fd, shared_->lock_name.c_str(), 0);
}

Claim claim_instance(const InstanceOptions& options, const std::vector<std::string>& args) {
  Claim claim;
  int folder_fd = open_private_folder(options.folder);
  if (folder_fd < 0) return claim;  // Standalone
  const std::string lock_name = lock_file_name(options.display);
  const std::string socket_name = socket_file_name(options.display);
  auto addr = socket_address(folder_fd, socket_name);

  // While another app holds the lock, hand it the arguments; try again until
  // it takes them or the time is up. When it ends meanwhile, this process
  // takes the lock and becomes the running app.
  const std::string payload = encode_arguments(args);
  const auto give_up = Clock::now() + options.hand_over_wait;
  int lock_fd = -1;
  while (true) {
    bool held = false;
    lock_fd = take_lock(folder_fd, lock_name, held);
    if (lock_fd >= 0) break;
    if (!held) {
      close_fd(folder_fd);
      return claim;  // Standalone
    }
    if (addr && deliver_once(*addr, options, payload)) {
      claim.outcome = ClaimOutcome::HandedOver;
      close_fd(folder_fd);
      return claim;
    }
    if (Clock::now() >= give_up) {
      claim.outcome = ClaimOutcome::Unreachable;
      close_fd(folder_fd);
      return claim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // This process is the running app: listen for later launches. When that
  // fails the app still runs, and holds the lock so none starts beside it.
  int listen_fd = addr ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  bool bound = false;
  if (listen_fd >= 0) {
    ::unlinkat(folder_fd, socket_name.c_str(), 0);  // left by an app that ended
    bound = ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0;
    if (!bound || ::fchmodat(folder_fd, socket_name.c_str(), 0600, 0) != 0 || ::listen(listen_fd, 128) != 0) {
      close_fd(listen_fd);
    }
  }
  claim.outcome = ClaimOutcome::Primary;
  claim.primary = std::make_unique<PrimaryInstance>(folder_fd, lock_fd, listen_fd, options.read_wait, lock_name,
                                                    bound ? socket_name : std::string());
  return claim;
}

}  // namespace qv::instance
