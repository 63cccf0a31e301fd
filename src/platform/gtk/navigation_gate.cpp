// The UI's side of the navigation gate: takes the socket-pair ends that a
// webview's pages send it, reads their questions about top-frame navigations
// without blocking, and answers each with the webview's verdict.
#include "platform/gtk/navigation_gate.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace qv::shell::gtk {
namespace {

// Pages that ended closed theirs; a web process that keeps opening more loses
// its oldest.
constexpr std::size_t kMaxGateChannels = 16;

}  // namespace

void NavigationGate::open(WebKitUserMessage* message) {
  GUnixFDList* list = webkit_user_message_get_fd_list(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (list == nullptr || params == nullptr ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(webext::kGateOpenSignature))) {
    return;
  }
  gint32 index = -1;
  g_variant_get(params, webext::kGateOpenSignature, &index);
  int fd = g_unix_fd_list_get(list, index, nullptr);  // a duplicate of our own
  if (fd < 0) return;
  int type = 0, domain = 0;
  socklen_t len = sizeof(int);
  const bool seqpacket = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
  len = sizeof(int);
  const bool unix_domain = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
  if (!seqpacket || !unix_domain || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  if (channels_.size() >= kMaxGateChannels) drop(channels_.front().get());
  auto channel = std::make_unique<Channel>();
  channel->gate = this;
  channel->fd = fd;
  channel->source =
      g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_packet, channel.get());
  channels_.push_back(std::move(channel));
}

void NavigationGate::close_all() {
  while (!channels_.empty()) drop(channels_.front().get());
}

void NavigationGate::drop(Channel* c, bool in_own_callback) {
  if (!in_own_callback) g_source_remove(c->source);
  ::close(c->fd);
  auto it = std::find_if(channels_.begin(), channels_.end(), [c](const auto& g) { return g.get() == c; });
  if (it != channels_.end()) channels_.erase(it);
}

// One question per call: the loop comes back while more are waiting.
gboolean NavigationGate::on_packet(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<Channel*>(data);
  NavigationGate* gate = c->gate;
  std::string packet(webext::kGateReadBytes, '\0');
  // MSG_TRUNC: a longer packet answers its whole length.
  const ssize_t n = ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
  std::optional<webext::ReceivedQuestion> q;
  if (n > 0 && static_cast<std::size_t>(n) < packet.size()) {
    q = webext::read_gate_question(std::string_view(packet.data(), static_cast<std::size_t>(n)));
  }
  if (!q) {  // closed, failed, or not a question of ours
    gate->drop(c, true);
    return G_SOURCE_REMOVE;
  }
  const bool allowed = gate->judge_(q->kind, q->url);
  webext::GateAnswer answer{};
  answer.serial = q->serial;
  answer.verdict = allowed ? webext::kGateAllow : webext::kGateRefuse;
  if (::send(fd, &answer, sizeof(answer), MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(answer))) {
    gate->drop(c, true);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace qv::shell::gtk
