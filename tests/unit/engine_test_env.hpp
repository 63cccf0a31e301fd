#pragma once
// Starts the JavaScript engine on the test program's main thread before any
// test runs (include once per test program that builds engines).
#include <gtest/gtest.h>

#include "engine/recipe_engine.hpp"

namespace qv::engine::test {

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { qv::engine::process_init(); }
};

inline ::testing::Environment* const kEngineEnvironment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace qv::engine::test
