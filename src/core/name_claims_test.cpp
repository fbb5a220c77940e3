#include "core/name_claims.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace garvik::core {
namespace {

using Kind = NameClaims::Claim::Kind;

class NameClaimsTest : public testing::TempDirTest {
 protected:
  std::filesystem::path claim_file(std::string_view name, int slot = 0) {
    const std::string stem = claim_file_stem(name);
    return claims_folder(dir_) / (slot == 0 ? stem + ".claim" : stem + "-" + std::to_string(slot) + ".claim");
  }
};

// The controller reads and writes the same files, so the hash is pinned to FNV-1a's published values.
TEST(ClaimFileStem, IsFnv1a64InHex) {
  EXPECT_EQ(claim_file_stem(""), "cbf29ce484222325");
  EXPECT_EQ(claim_file_stem("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(claim_file_stem("foobar"), "85944171f73967e8");
}

TEST_F(NameClaimsTest, ANameHasOneHolderUnderEverySpellingAndGoesBackOnlyToItsHolder) {
  NameClaims claims(dir_, {"A", "B"});
  EXPECT_EQ(claims.claim("same.jpg", "A")->kind, Kind::taken);
  EXPECT_EQ(read(claim_file("same.jpg")), "A\nsame.jpg\n");
  put("same.jpg", "A's image");
  for (const char* spelling : {"same.jpg", "./same.jpg", ".//same.jpg"}) {
    auto other = claims.claim(spelling, "B");
    EXPECT_EQ(other->kind, Kind::held) << spelling;
    EXPECT_EQ(other->holder, "A");
    EXPECT_TRUE(other->holder_in_job);
    EXPECT_EQ(claims.claim(spelling, "A")->kind, Kind::own) << spelling;
  }
  claims.release("same.jpg", "B");
  EXPECT_EQ(claims.claim("same.jpg", "B")->kind, Kind::held);

  // Another job's instance: the holder is of an earlier run, and the text says so.
  NameClaims later(dir_, {"C"});
  auto held = later.claim("same.jpg", "C");
  EXPECT_FALSE(held->holder_in_job);
  EXPECT_EQ(shared_file_refusal("same.jpg", *held),
            "same.jpg already holds panorama A of an earlier run into this folder; it was not replaced (put {panoid} "
            "in the naming template so that each panorama gets its own file)");
}

TEST_F(NameClaimsTest, VoidClaimsAreTakenOverAndCollisionsMoveOn) {
  struct Case {
    const char* what;
    std::string content;
    bool file_there;
    Kind expected;
  };
  const Case cases[] = {
      {"cut short by a crash", "X\n", true, Kind::taken},
      {"empty", "", true, Kind::taken},
      {"another's, with nothing at the name", "X\nn.jpg\n", false, Kind::taken},
      {"another's, with its file there", "X\nn.jpg\n", true, Kind::held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    put(claim_file("n.jpg").lexically_relative(dir_), c.content);
    if (c.file_there) put("n.jpg", "image");
    NameClaims claims(dir_, {});  // a job of its own for each folder
    EXPECT_EQ(claims.claim("n.jpg", "Y")->kind, c.expected);
    EXPECT_EQ(read(claim_file("n.jpg")), c.expected == Kind::held ? c.content : "Y\nn.jpg\n");
  }

  // A claim of another name in the hash's file: the name's own claim goes to the next slot.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  put(claim_file("n.jpg").lexically_relative(dir_), "X\nother.jpg\n");
  NameClaims claims(dir_, {});
  EXPECT_EQ(claims.claim("n.jpg", "Y")->kind, Kind::taken);
  EXPECT_EQ(read(claim_file("n.jpg", 1)), "Y\nn.jpg\n");
  EXPECT_EQ(claims.claim("n.jpg", "Y")->kind, Kind::own);
}

TEST_F(NameClaimsTest, AFolderWrittenBeforeClaimsIsSeededOnceFromItsManifest) {
  const std::string header =
      "provider,source_id,captured_at,image_type,sequence_id,metadata_path,schemaVersion,panoid,status,stage,"
      "failure_stage,failure_category,lat,lon,year,month,heading,width,height,zoom,filename,depthMapStatus,"
      "depthMapPath,depthMapWidth,depthMapHeight,depthMapError,error\n";
  auto row = [](const char* id, const char* status, const char* file) {
    return std::string("google,") + id + ",,panorama,,,1," + id + "," + status + ",done,,,1,2,2021,05,90,8,8,1," +
           file + ",disabled,,,,,\n";
  };
  put("download_manifest.csv", header + row("A", "success", "./same.jpg") + row("B", "exists", "same.jpg") +
                                   row("C", "success", "gone.jpg") + row("D", "failed", "d.jpg"));
  put("same.jpg", "B's image");
  put("d.jpg", "image");
  NameClaims claims(dir_, {});
  claims.seed_from_manifest();
  // The newest row of a name holds it.
  EXPECT_EQ(claims.claim("same.jpg", "A")->holder, "B");
  EXPECT_EQ(claims.claim("gone.jpg", "E")->kind, Kind::taken);
  EXPECT_EQ(claims.claim("d.jpg", "E")->kind, Kind::taken);

  // Seeding runs once; after it a claim lost while its file is there is made again for the manifest's holder.
  NameClaims next_job(dir_, {});
  std::filesystem::remove(claim_file("same.jpg"));
  next_job.seed_from_manifest();
  EXPECT_FALSE(std::filesystem::exists(claim_file("same.jpg")));
  EXPECT_EQ(next_job.claim("same.jpg", "A")->holder, "B");
  EXPECT_EQ(read(claim_file("same.jpg")), "B\nsame.jpg\n");
  EXPECT_EQ(next_job.claim("same.jpg", "B")->kind, Kind::own);
}

}  // namespace
}  // namespace garvik::core
