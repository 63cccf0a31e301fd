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

// Reads until the peer ends its side; nullopt on an error, a time-out or more
// than `limit` bytes.
std::optional<std::string> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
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

// Sends the arguments to the app listening on the folder's socket.
ClaimOutcome hand_over(int folder_fd, const InstanceOptions& options, const std::vector<std::string>& args) {
  auto addr = socket_address(folder_fd, socket_file_name(options.display));
  if (!addr) return ClaimOutcome::Unreachable;
  const auto give_up = Clock::now() + options.connect_wait;
  int fd = -1;
  while (true) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ClaimOutcome::Unreachable;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) break;
    close_fd(fd);
    // The app holding the lock may still be starting to listen.
    if (Clock::now() >= give_up) return ClaimOutcome::Unreachable;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ClaimOutcome outcome = ClaimOutcome::Unreachable;
  set_timeouts(fd, options.reply_wait);
  char answer = 0;
  if (peer_is_same_user(fd) && write_all(fd, encode_arguments(args)) && ::shutdown(fd, SHUT_WR) == 0 &&
      ::recv(fd, &answer, 1, 0) == 1 && answer == kAccepted) {
    outcome = ClaimOutcome::HandedOver;
  }
  close_fd(fd);
  return outcome;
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
  if (auto wayland = env("WAYLAND_DISPLAY")) {
    o.display = "wayland:" + *wayland;
  } else if (auto x11 = env("DISPLAY")) {
    o.display = "x11:" + *x11;
  }
  return o;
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
  std::chrono::milliseconds read_wait;
  ~Shared() {
    close_fd(listen_fd);
    close_fd(lock_fd);
    close_fd(folder_fd);
  }
};

PrimaryInstance::PrimaryInstance(int folder_fd, int lock_fd, int listen_fd, std::chrono::milliseconds read_wait)
    : shared_(std::make_shared<Shared>()) {
  shared_->folder_fd = folder_fd;
  shared_->lock_fd = lock_fd;
  shared_->listen_fd = listen_fd;
  shared_->read_wait = read_wait;
}

PrimaryInstance::~PrimaryInstance() {
  // Wakes a serving thread's accept; it ends when the listener is gone.
  if (shared_ && shared_->listen_fd >= 0) ::shutdown(shared_->listen_fd, SHUT_RDWR);
}

void PrimaryInstance::serve(std::function<void(std::vector<std::string>)> deliver) {
  auto shared = shared_;
  auto body = [shared, deliver = std::move(deliver)] {
    while (true) {
      int fd = ::accept4(shared->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
            errno == ENOMEM) {
          if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;  // the listener was shut down
      }
      std::optional<std::vector<std::string>> args;
      if (peer_is_same_user(fd)) {
        set_timeouts(fd, shared->read_wait);
        if (auto text = read_to_end(fd, kMaxDeliveryBytes)) args = decode_arguments(*text);
        if (args && !write_all(fd, std::string_view(&kAccepted, 1))) args.reset();
      }
      ::close(fd);
      if (args) deliver(std::move(*args));
    }
  };
  start_detached(std::move(body));
}

Claim claim_instance(const InstanceOptions& options, const std::vector<std::string>& args) {
  Claim claim;
  int folder_fd = open_private_folder(options.folder);
  if (folder_fd < 0) return claim;  // Standalone
  int lock_fd = ::openat(folder_fd, lock_file_name(options.display).c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    close_fd(folder_fd);
    return claim;
  }
  int rc;
  do {
    rc = ::flock(lock_fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const bool held = errno == EWOULDBLOCK;
    close_fd(lock_fd);
    claim.outcome = held ? hand_over(folder_fd, options, args) : ClaimOutcome::Standalone;
    close_fd(folder_fd);
    return claim;
  }

  // This process is the running app: listen for later launches. When that
  // fails the app still runs, and holds the lock so none starts beside it.
  const std::string socket_name = socket_file_name(options.display);
  auto addr = socket_address(folder_fd, socket_name);
  int listen_fd = addr ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (listen_fd >= 0) {
    ::unlinkat(folder_fd, socket_name.c_str(), 0);  // left by an app that ended
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
        ::fchmodat(folder_fd, socket_name.c_str(), 0600, 0) != 0 || ::listen(listen_fd, 128) != 0) {
      close_fd(listen_fd);
    }
  }
  claim.outcome = ClaimOutcome::Primary;
  claim.primary = std::make_unique<PrimaryInstance>(folder_fd, lock_fd, listen_fd, options.read_wait);
  return claim;
}

}  // namespace qv::instance
