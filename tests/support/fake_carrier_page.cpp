#include "support/fake_carrier_page.hpp"

#include <regex>

namespace qv::shell {

using nlohmann::json;

namespace {

const std::string kPort = "window[Symbol.for('3vek.native.document.port')]?.";

}  // namespace

FakeCarrierPage::FakeCarrierPage(FakeShell& shell, std::string label, std::string request_id)
    : shell_(shell), label_(std::move(label)), request_id_(std::move(request_id)) {
  shell_.set_script_handler(label_, [this](const std::string& script) { return answer(script); });
}

void FakeCarrierPage::start_document(std::uint64_t document, std::string url) {
  std::lock_guard g(m_);
  document_ = document;
  url_ = std::move(url);
  closed_ = restored_ = false;
  waiting_.clear();
  outbox_.clear();
  next_sequence_ = 0;
}

std::uint64_t FakeCarrierPage::send(const json& message) {
  std::lock_guard g(m_);
  const std::uint64_t sequence = ++next_sequence_;
  json packet = json::object();
  packet["kind"] = "relay";
  packet["requestId"] = request_id_;
  packet["document"] = document_;
  packet["message"] = message;
  waiting_[sequence] = std::move(packet);
  outbox_.push_back(sequence);
  return sequence;
}

void FakeCarrierPage::close_document() {
  std::lock_guard g(m_);
  closed_ = true;
  waiting_.clear();
  outbox_.clear();
}

void FakeCarrierPage::restore_document() {
  std::lock_guard g(m_);
  restored_ = true;
}

void FakeCarrierPage::set_observation(json observation) {
  std::lock_guard g(m_);
  observation_ = std::move(observation);
}

void FakeCarrierPage::set_raw_drain_answer(std::optional<std::string> text) {
  std::lock_guard g(m_);
  raw_drain_ = std::move(text);
}

std::vector<FakeCarrierPage::Reply> FakeCarrierPage::replies() const {
  std::lock_guard g(m_);
  return replies_;
}

void FakeCarrierPage::set_install_answer(std::optional<std::string> answer) {
  std::lock_guard g(m_);
  install_answer_ = std::move(answer);
}

void FakeCarrierPage::set_key(std::optional<std::string> key) {
  std::lock_guard g(m_);
  key_ = std::move(key);
}

std::vector<std::string> FakeCarrierPage::drain_keys() const {
  std::lock_guard g(m_);
  return drain_keys_;
}

std::size_t FakeCarrierPage::drains() const {
  std::lock_guard g(m_);
  return drains_;
}

std::vector<std::string> FakeCarrierPage::other_scripts() const {
  std::lock_guard g(m_);
  return other_;
}

std::optional<std::string> FakeCarrierPage::answer(const std::string& script) {
  // drain(<document>[, "<key>"]): the key is the one the host holds for the
  // document; a page given a key answers only to it.
  static const std::regex kDrain(
      R"re(^window\[Symbol\.for\('3vek\.native\.document\.port'\)\]\?\.drain\((\d+)(?:, "([0-9a-f]*)")?\) \?\? null$)re");
  std::smatch m;
  std::lock_guard g(m_);
  if (std::regex_match(script, m, kDrain)) {
    ++drains_;
    if (raw_drain_) return raw_drain_;
    const std::uint64_t expected = std::stoull(m[1].str());
    drain_keys_.push_back(m[2].str());
    if (key_ && m[2].str() != *key_) return std::string("null");
    if (restored_) {
      return json{{"document", expected}, {"messages", json::array()}, {"restored", true}, {"url", url_}}.dump();
    }
    if (closed_ || expected != document_) return std::string("null");
    json messages = json::array();
    for (std::uint64_t sequence : outbox_) {
      messages.push_back(json{{"packet", waiting_.at(sequence)}, {"sequence", sequence}});
    }
    outbox_.clear();
    json out{{"document", document_}, {"messages", std::move(messages)}, {"url", url_}};
    if (!observation_.is_null()) out["observation"] = observation_;
    return out.dump();
  }
  if (script.rfind("(function(nativeConfig) {", 0) == 0) {
    // The per-document script: a page that installs it answers true.
    other_.push_back(script);
    return install_answer_;
  }
  if (script.rfind(kPort + "reply(", 0) == 0 && script.size() > kPort.size() + 7 && script.back() == ')') {
    // reply(<document>, <sequence>, <value>): the value is the rest of the text.
    std::string args = script.substr(kPort.size() + 6, script.size() - kPort.size() - 7);
    // A trailing key argument (the value itself never ends in a quote here).
    std::string key;
    if (!args.empty() && args.back() == '"') {
      auto at = args.rfind(", \"");
      if (at != std::string::npos) {
        key = args.substr(at + 3, args.size() - at - 4);
        args.resize(at);
      }
    }
    if (key_ && key != *key_) return std::nullopt;
    auto first = args.find(", ");
    auto second = first == std::string::npos ? first : args.find(", ", first + 2);
    if (second != std::string::npos) {
      Reply r;
      r.document = std::stoull(args.substr(0, first));
      r.sequence = std::stoull(args.substr(first + 2, second - first - 2));
      r.value = json::parse(args.substr(second + 2), nullptr, false);
      // A real page ignores replies to another document or to no waiting packet.
      if (!closed_ && r.document == document_ && waiting_.erase(r.sequence) > 0) replies_.push_back(std::move(r));
    }
    return std::nullopt;
  }
  other_.push_back(script);
  return std::nullopt;
}

bool FakeCarrierPage::navigate(const std::string& url, bool is_main_frame) {
  return shell_.fire_navigation(label_, url, is_main_frame);
}

void FakeCarrierPage::load(const std::string& url) {
  shell_.fire_page_load(label_, url, PageLoadEvent::Started);
  shell_.fire_page_load(label_, url, PageLoadEvent::Finished);
}

NewWindowResponse FakeCarrierPage::open_popup(const std::string& url, std::optional<Size> size,
                                              std::optional<Position> position) {
  NewWindowRequest request;
  request.opener_label = label_;
  request.url = url;
  request.size = size;
  request.position = position;
  return shell_.fire_new_window(std::move(request));
}

WindowEvent FakeCarrierPage::close_from_page() {
  return shell_.fire_window_event(label_, WindowEventKind::CloseRequested);
}

}  // namespace qv::shell
