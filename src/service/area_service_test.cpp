/*
 * Checks without any network how an area reply becomes a JSON value or an error text, and how a
 * job URL is joined.
 */
#include "service/area_service.h"

#include <gtest/gtest.h>

namespace garvik::service {
namespace {

TEST(ReadAreaServiceReply, StatusFirstThenTheBodyAsJson) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string answer;  // the value written compactly, or the error
  } cases[] = {
      {200, " [] ", "[]"},
      {204, R"({"a":1})", R"({"a":1})"},
      {404, "", "Area metadata server returned 404 Not Found: "},
      {599, "busy", "Area metadata server returned 599 <unknown status code>: busy"},
      {500, "\xff", "Area metadata server returned 500 Internal Server Error: \xef\xbf\xbd"},
      {200, "", "EOF while parsing a value at line 1 column 0"},
      {200, "{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    platform::http::Response reply;
    reply.status = c.status;
    reply.body = c.body;
    auto value = read_area_service_reply(reply);
    // A value is compared by its compact dump, so the body " [] " answers "[]"; a failure is
    // compared by its message. The lone byte 0xff in the 500 case comes out as U+FFFD (ef bf bd),
    // which keeps the message valid UTF-8.
    EXPECT_EQ(value ? value->dump() : value.error().message(), c.answer) << c.status << " " << c.body;
  }
}

TEST(AreaJobUrl, OneSlashBetweenBaseAndPath) {
  EXPECT_EQ(area_job_url("http://127.0.0.1:8787", "j-1", "/result?view=preview"),
            "http://127.0.0.1:8787/v1/area/jobs/j-1/result?view=preview");
}

}  // namespace
}  // namespace garvik::service
