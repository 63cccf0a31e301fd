#pragma once
// The GTK shell as the GTK-tier tests build it: the extension from the build
// folder and a data folder of this test process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/gtk/gtk_shell.hpp"

#ifndef QV_WEBEXT_DIR
#error "QV_WEBEXT_DIR must name the folder of the built web-process extension"
#endif

namespace qv::test {

// `prefix` + this process's id, under the temporary folder.
inline std::filesystem::path gtk_test_data_dir(const std::string& prefix) {
  return std::filesystem::temp_directory_path() / (prefix + std::to_string(getpid()));
}

inline std::unique_ptr<shell::Shell> make_test_gtk_shell(const std::filesystem::path& data, std::string* error) {
  shell::GtkShellOptions options;
  options.extension_dir = QV_WEBEXT_DIR;
  options.data_dir = data;
  return shell::make_gtk_shell(error, options);
}

// Runs `fn` on the UI thread and waits up to 10 s for its answer.
template <typename T>
T on_ui(shell::Shell& s, std::function<T()> fn) {
  auto r = shell::call_on_ui<T>(s, std::move(fn), s.clock().steady_now() + std::chrono::seconds(10));
  EXPECT_TRUE(r.has_value());
  return r.value_or(T{});
}

}  // namespace qv::test
