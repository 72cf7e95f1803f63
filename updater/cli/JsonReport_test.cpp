/*
 * Checks that the JSON report stays parsable when texts are not UTF-8, and that unset summary
 * fields come out as null with result "failed".
 */
#include "cli/JsonReport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

// Versions come from files and modules: bytes that are not UTF-8 must not
// end the run or spoil the document.
TEST(JsonReport, TextThatIsNotUtf8_StillGivesAParsableDocument) {
  JsonReport report;
  report.builds("local_builds", 0x40F5849A, {{"700", "2.\xff\xfe"}, {"5", ""}});
  std::string text;
  ASSERT_NO_THROW(text = report.text());
  const nlohmann::json doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["local_builds"]["serial"], "40F5849A");
  // Each of the two invalid bytes becomes its own U+FFFD, encoded as three bytes.
  EXPECT_EQ(doc["local_builds"]["builds"][0]["version"], "2.\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(doc["local_builds"]["builds"][1]["version"], "");
}

TEST(JsonReport, UnknownSummaryValues_AreNull) {
  JsonReport report;
  // A default row has an empty model, both builds 0 and ok false, so only serial and seconds are
  // set.
  SummaryRow row;
  row.serial = 0x2181F0EE;
  row.seconds = 1.5;
  report.modules({row});
  const nlohmann::json doc = nlohmann::json::parse(report.text());
  const nlohmann::json expected = {{"serial", "2181F0EE"}, {"model", nullptr},     {"old_build", nullptr},
                                   {"new_build", nullptr},  {"result", "failed"}, {"seconds", 1.5}};
  EXPECT_EQ(doc["modules"], nlohmann::json::array({expected}));
}

}  // namespace
