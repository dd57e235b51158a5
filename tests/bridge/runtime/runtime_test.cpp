/*
 * Checks the metadata that says which kind of owner runs the bridge: the helper's fixed values,
 * their compact and indented JSON forms, how each owner kind is named in JSON and in messages,
 * which spellings the reader accepts, and that the clock reads milliseconds.
 */
#include "bridge/runtime/runtime.h"

#include <gtest/gtest.h>

namespace {

using bridge::runtime::BridgeOwnerKind;
using bridge::runtime::BridgeRuntimeMetadata;

TEST(RuntimeMetadata, HelperDescribesItselfAsTheBackgroundBridgeOfThisBuild) {
  const BridgeRuntimeMetadata helper = bridge::runtime::background_helper_metadata();
  EXPECT_EQ(helper.owner_kind, BridgeOwnerKind::BackgroundHelper);
  EXPECT_EQ(helper.owner_label, "Marl background bridge");
  EXPECT_EQ(helper.build_version, "0.2.0");
  EXPECT_EQ(bridge::runtime::to_compact_json(helper),
            R"({"ownerKind":"backgroundHelper","ownerLabel":"Marl background bridge","buildVersion":"0.2.0"})");
  // The indented form puts each key on its own line with two spaces of indent and a space after
  // each colon, while the compact form has no whitespace at all.
  EXPECT_EQ(bridge::runtime::to_indented_json(helper),
            "{\n  \"ownerKind\": \"backgroundHelper\",\n  \"ownerLabel\": \"Marl background bridge\",\n"
            "  \"buildVersion\": \"0.2.0\"\n}");
}

TEST(RuntimeMetadata, OwnerKindNamesInJsonAndInMessages) {
  struct Case {
    BridgeOwnerKind kind;
    const char* json;
    const char* label;
  } cases[] = {{BridgeOwnerKind::App, "app", "App"},
               {BridgeOwnerKind::BackgroundHelper, "backgroundHelper", "BackgroundHelper"},
               {BridgeOwnerKind::AppOpenCompatibility, "appOpenCompatibility", "AppOpenCompatibility"}};
  for (const auto& c : cases) {
    EXPECT_EQ(json::enum_name(c.kind), c.json);
    EXPECT_EQ(json::display_name(c.kind), c.label);
    // Each kind's JSON name is put into an otherwise fixed record, so a failed read can only be
    // caused by the ownerKind value.
    const std::string text = std::string(R"({"ownerKind":")") + c.json + R"(","ownerLabel":"x","buildVersion":"1"})";
    auto read = json::from_text<BridgeRuntimeMetadata>(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->owner_kind, c.kind);
  }
}

TEST(RuntimeMetadata, OwnerKindReadsTheTaggedFormAndRejectsOtherSpellings) {
  // Besides the plain string, the reader takes an object whose single key is the variant name and
  // whose value is null.
  auto tagged = json::from_text<BridgeRuntimeMetadata>(
      R"({"ownerKind":{"backgroundHelper":null},"ownerLabel":"x","buildVersion":"1"})");
  ASSERT_TRUE(tagged) << tagged.error().message;
  EXPECT_EQ(tagged->owner_kind, BridgeOwnerKind::BackgroundHelper);

  // A kind's display name is not a JSON spelling: matching is case-sensitive, and the error lists
  // every accepted name in declaration order.
  auto capital =
      json::from_text<BridgeRuntimeMetadata>(R"({"ownerKind":"BackgroundHelper","ownerLabel":"x","buildVersion":"1"})");
  ASSERT_FALSE(capital);
  EXPECT_NE(
      capital.error().message.find(
          "unknown variant `BackgroundHelper`, expected one of `app`, `backgroundHelper`, `appOpenCompatibility`"),
      std::string::npos)
      << capital.error().message;

  auto number = json::from_text<BridgeRuntimeMetadata>(R"({"ownerKind":3,"ownerLabel":"x","buildVersion":"1"})");
  EXPECT_FALSE(number);
}

TEST(RuntimeClock, MillisecondsSinceTheEpoch) {
  const json::u128 now = bridge::runtime::unix_time_ms_now();
  // Later than 2020-01-01 and not in seconds or microseconds.
  EXPECT_GT(now, static_cast<json::u128>(1577836800000ULL));
  // A reading in seconds, about a thousandth of the true value, falls under the lower bound, and
  // one in microseconds, a thousand times it, goes over the upper one.
  EXPECT_LT(now, static_cast<json::u128>(4102444800000ULL));
}

}  // namespace
