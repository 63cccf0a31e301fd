/*
 * Builds the two kinds of engine from the first three packaged texts, adding the six site-flow
 * scripts for the site-flow kind. Also makes three typed calls into script globals through
 * call_for_member. Each call passes its arguments as the addresses of local json values, wrapped
 * in ArgRefs. Each turns the call's result into an optional, which is empty when the call failed
 * or the value has the wrong type.
 */
#include "engine/recipe_engine.hpp"

#include <utility>

#include "engine/engine_build.hpp"
#include "engine/packaged_scripts.hpp"

namespace qv::engine {

using nlohmann::json;
using detail::ArgRefs;
using detail::CallResult;

namespace {

std::vector<std::string_view> recipe_scripts() {
  const PackagedScripts& p = qv::packaged_scripts();
  // The carrier relay text (index 3) is never evaluated into these engines.
  return {p[PackagedScripts::kCarrierRecipes], p[PackagedScripts::kRequestShapes],
          p[PackagedScripts::kRecipeRuntime]};
}

}  // namespace

std::optional<RecipeEngine> new_recipe_engine(const EngineOptions& options) {
  return detail::build_packaged_engine(recipe_scripts(), {}, options);
}

std::optional<RecipeEngine> new_site_flow_engine(const EngineOptions& options) {
  const auto& flows = qv::site_flow_scripts();
  // The site-flow views are copied into a vector, in table order, after the three recipe texts.
  return detail::build_packaged_engine(recipe_scripts(), std::vector<std::string_view>(flows.begin(), flows.end()),
                                       options);
}

std::optional<std::string> build_site_flow_url(RecipeEngine& engine, std::string_view start_location,
                                               std::string_view reference) {
  const json start(std::string{start_location}), ref(std::string{reference});
  const json* const refs[] = {&start, &ref};
  CallResult r = detail::call_for_member(engine, "QUOLVAT_CARRIER_RUNTIME", "buildUrl", ArgRefs(refs));
  // A null, number or object result gives nothing, as does a failed call.
  if (!r.ok || !r.value || !r.value->is_string()) return std::nullopt;
  return r.value->get<std::string>();
}

std::optional<std::optional<json>> call_detail_stage(RecipeEngine& engine, const json& strategy) {
  const json* const refs[] = {&strategy};
  CallResult r = detail::call_for_member(engine, "QUOLVAT_PORTABLE_RECIPE_RUNTIME", "detailStage", ArgRefs(refs));
  if (!r.ok || !r.value) return std::nullopt;
  // Null gives an engaged outer optional holding an empty inner one; any other value is moved out
  // unchanged.
  if (r.value->is_null()) return std::optional<json>();
  return std::optional<json>(std::move(*r.value));
}

std::optional<std::uint64_t> call_serialized_byte_length(RecipeEngine& engine, const json& value) {
  const json* const refs[] = {&value};
  CallResult r =
      detail::call_for_member(engine, "QUOLVAT_PORTABLE_RECIPE_RUNTIME", "serializedByteLength", ArgRefs(refs));
  if (!r.ok || !r.value) return std::nullopt;
  if (r.value->is_number_unsigned()) return r.value->get<std::uint64_t>();
  // A signed integer is accepted only when non-negative: 12 gives 12, while -1 or 1.5 gives
  // nothing.
  if (r.value->is_number_integer() && r.value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(r.value->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace qv::engine
