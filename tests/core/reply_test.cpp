/*
 * Checks human() size formatting, the escaping done by jsonText, that Result's JSON leaves out an
 * empty note, that wrapCurrent keeps a BodyLimitError findable as a cause, and how quote escapes
 * text.
 */
#include "core/reply.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace folvane {
namespace {

TEST(Human, PicksTheUnitAndRoundsLikePrintf) {
  // Below 1024 bytes sizes are shown in B. KB values are whole and rounded half to even like
  // printf: 1536 is 1.5, giving "2 KB", and 2560 is 2.5, also giving "2 KB". MB and GB get one
  // decimal, and 1048575 is 1023.999 KB, shown as "1024 KB".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},
      {2560, "2 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {1000000, "977 KB"},
      {750000, "732 KB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human(bytes), text) << bytes;
}

TEST(JsonText, EscapesHtmlAndLineSeparators) {
  nlohmann::ordered_json value;
  value["error"] = "a<b>&c\u2028d\u2029e \"q\" \xff";
  // The invalid byte \xff comes out as the UTF-8 bytes of U+FFFD.
  EXPECT_EQ(jsonText(value),
            "{\"error\":\"a\\u003cb\\u003e\\u0026c\\u2028d\\u2029e \\\"q\\\" \xef\xbf\xbd\"}\n");
}

TEST(JsonText, ResultLeavesOutAnEmptyNote) {
  EXPECT_EQ(jsonText(toJson(Result{{"/o/a.pdf"}, "/o", ""})),
            "{\"files\":[\"/o/a.pdf\"],\"dir\":\"/o\"}\n");
  EXPECT_EQ(jsonText(toJson(Result{{}, "/o", "n"})),
            "{\"files\":[],\"dir\":\"/o\",\"note\":\"n\"}\n");
}

TEST(Errors, BodyLimitIsFoundThroughWrapping) {
  try {
    try {
      throw BodyLimitError(1073741824);
    } catch (...) {
      throw wrapCurrent("multipart: ");
    }
  } catch (const Error& wrapped) {
    // The wrapped message is the prefix followed by the cause's own text.
    EXPECT_EQ(wrapped.message(), "multipart: http: request body too large");
    const BodyLimitError* found = findCause<BodyLimitError>(wrapped);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->limit(), 1073741824);
  }
  // A plain Error has no cause, so nothing is found.
  EXPECT_EQ(findCause<BodyLimitError>(Error("plain")), nullptr);
}

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quote("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\x01\"");
  EXPECT_EQ(quote("Ünïcode.pdf"), "\"Ünïcode.pdf\"");
}

}  // namespace
}  // namespace folvane
