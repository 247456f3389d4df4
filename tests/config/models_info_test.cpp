// The model listing and its JSON form.
#include "config/models_info.hpp"

#include <gtest/gtest.h>

#include "config/app_config.hpp"

namespace tarnwick {
namespace {

// Builds a model listing from a parsed configuration, writes it as JSON and reads it back, then
// tries reordered, empty and malformed input.
TEST(ModelsInfo, FromConfigAndJsonForm) {
  auto parsed = AppConfig::from_toml_str(
      "default_provider = \"nowhere\"\n"
      "[providers.zeta]\napi_base = \"https://z\"\ndefault_model = \"z1\"\nmodels = [\"z1\", "
      "\"z2\"]\napi_key = \"k\"\n"
      "[providers.alpha]\napi_base = \"https://a\"\ndefault_model = \"a1\"\nmodels = []\n");
  ASSERT_TRUE(parsed) << parsed.error().display();
  ModelsInfo info = ModelsInfo::from_config(parsed->config);
  // The default's name is carried over as written, though no provider called nowhere is
  // configured.
  EXPECT_EQ(info.default_provider, "nowhere");
  std::string text = info.to_json().dump();
  // alpha comes first although zeta was declared first, and neither api_base nor api_key reaches
  // the listing.
  EXPECT_EQ(
      text,
      R"({"default_provider":"nowhere","providers":{"alpha":{"default_model":"a1","models":[]},)"
      R"("zeta":{"default_model":"z1","models":["z1","z2"]}}})");

  EXPECT_EQ(ModelsInfo::from_json(text), info);
  // Providers come back ordered by name; unknown keys are ignored.
  auto reordered = ModelsInfo::from_json(
      R"({"extra":1,"providers":{"zeta":{"models":["z1","z2"],"default_model":"z1"},)"
      R"("alpha":{"default_model":"a1","models":[]}},"default_provider":"nowhere"})");
  EXPECT_EQ(reordered, info);

  // With no providers the member is still written, as an empty object.
  EXPECT_EQ(ModelsInfo::from_config(AppConfig{.default_provider = "p"}).to_json().dump(),
            R"({"default_provider":"p","providers":{}})");
  // A missing member, an array in place of an object, a number among the model names and cut-off
  // text all give the same kind of error.
  for (const char* bad :
       {R"({"providers":{}})", R"({"default_provider":"p","providers":[]})",
        R"({"default_provider":"p","providers":{"a":{"default_model":"m","models":[1]}}})", "{"}) {
    auto result = ModelsInfo::from_json(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_TRUE(result.error().is(CoreError::Kind::JsonError)) << bad;
  }
}

}  // namespace
}  // namespace tarnwick
