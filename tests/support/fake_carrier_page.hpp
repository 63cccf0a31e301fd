#pragma once
// A scripted carrier page for host tests on the fake shell: it plays the page
// half of the document port in one webview. It answers the host's drain
// evaluations with the packets the test queued (the DrainAnswer shape, with
// the document id, URL, restored and closed states of a real page), takes the
// host's reply evaluations apart into (document, sequence, value), and drives
// the page's side of navigation, page loads, popups and window.close() through
// the fake's hooks on its UI thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_shell.hpp"

namespace qv::shell {

class FakeCarrierPage {
 public:
  struct Reply {
    std::uint64_t document = 0;
    std::uint64_t sequence = 0;
    nlohmann::json value;
  };

  // Installs the script handler of `label` (the webview may be created later).
  FakeCarrierPage(FakeShell& shell, std::string label, std::string request_id);

  // A new document: waiting packets are dropped (as at "pagehide").
  void start_document(std::uint64_t document, std::string url);
  // Queues {"kind":"relay","requestId","document","message"}; answers the
  // sequence number (from 1, no gaps).
  std::uint64_t send(const nlohmann::json& message);
  // "pagehide": drains answer null, waiting packets are dropped.
  void close_document();
  // Back from the back-forward cache: every drain answers the restored form.
  void restore_document();
  // The popup observer's snapshot sent with each drain (absent when null).
  void set_observation(nlohmann::json observation);
  // A drain answer given verbatim instead of the computed one (bad input).
  void set_raw_drain_answer(std::optional<std::string> text);

  // What the per-document script answers ("true" unless set; nullopt: it
  // threw).
  void set_install_answer(std::optional<std::string> answer);
  // With a key, drains and replies that carry another key are ignored (a
  // drain answers null).
  void set_key(std::optional<std::string> key);
  // The key argument of every drain so far ("" when it had none).
  std::vector<std::string> drain_keys() const;

  std::vector<Reply> replies() const;
  std::size_t drains() const;
  std::vector<std::string> other_scripts() const;  // neither drain nor reply

  // Through the fake's hooks on its UI thread.
  bool navigate(const std::string& url, bool is_main_frame = true);
  void load(const std::string& url);  // Started, then Finished
  NewWindowResponse open_popup(const std::string& url, std::optional<Size> size = std::nullopt,
                               std::optional<Position> position = std::nullopt);
  WindowEvent close_from_page();

 private:
  std::optional<std::string> answer(const std::string& script);

  FakeShell& shell_;
  std::string label_;
  std::string request_id_;
  mutable std::mutex m_;
  std::uint64_t document_ = 0;
  std::string url_;
  bool closed_ = false;
  bool restored_ = false;
  std::uint64_t next_sequence_ = 0;
  std::map<std::uint64_t, nlohmann::json> waiting_;  // sequence -> packet
  std::vector<std::uint64_t> outbox_;
  nlohmann::json observation_;
  std::optional<std::string> raw_drain_;
  std::vector<Reply> replies_;
  std::size_t drains_ = 0;
  std::vector<std::string> other_;
  std::optional<std::string> key_;
  std::optional<std::string> install_answer_ = std::string("true");
  std::vector<std::string> drain_keys_;
};

}  // namespace qv::shell
