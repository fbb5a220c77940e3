/*
 * Pins the two JSON forms of a verification report: turned into a value first, its keys come out
 * in ascending order, while a row written straight from its record keeps the declared field order.
 */
#include "core/verification_report.h"

#include <gtest/gtest.h>

namespace garvik::core {
namespace {

namespace json = platform::json;

TEST(VerificationJson, ValueSortsKeysAndTextKeepsOrder) {
  VerificationRow passed{"p1", "a.jpg", "valid", 2048, 1024, 2048, 1024, 123456, ""};
  // The expected width is absent while the expected height is 1024, so each is optional on its
  // own. Absent numbers are written as null and their keys stay.
  VerificationRow missing{"p2", "b.jpg", "missing", std::nullopt, 1024, std::nullopt, std::nullopt, std::nullopt,
                          "file not found"};
  // The numbers fill the record by position: schema version 1, 2 checked, 1 valid, 1 missing.
  VerificationReport report{1, 2, 1, 1, 0, 0, 0, "/out/download_verification_report.json", {passed, missing}};
  EXPECT_EQ(json::write_compact(json::to_value(report)),
            R"({"checked":2,"corrupt":0,"dimensionMismatch":0,"exportedPath":"/out/download_verification_report.json",)"
            R"("missing":1,"nearBlank":0,"rows":[{"actualHeight":1024,"actualWidth":2048,"expectedHeight":1024,)"
            R"("expectedWidth":2048,"fileSize":123456,"filename":"a.jpg","message":"","panoid":"p1","status":"valid"},)"
            R"({"actualHeight":null,"actualWidth":null,"expectedHeight":1024,"expectedWidth":null,"fileSize":null,)"
            R"("filename":"b.jpg","message":"file not found","panoid":"p2","status":"missing"}],"schemaVersion":1,)"
            R"("valid":1})");
  EXPECT_EQ(json::write_compact(missing),
            R"({"panoid":"p2","filename":"b.jpg","status":"missing","expectedWidth":null,"expectedHeight":1024,)"
            R"("actualWidth":null,"actualHeight":null,"fileSize":null,"message":"file not found"})");
}

}  // namespace
}  // namespace garvik::core
