/*
 * Drives NameClaims over real folders on disk, checking both the Kind a call returns and the claim
 * file it leaves, since other writers see only the latter. The first tests build each folder by
 * hand to fix one rule at a time. The last plays a JSON table of scenarios through ScenarioJob,
 * which claims, places files and writes a manifest. The jobs of a scenario share nothing but the
 * folder, so each must have written its manifest before the next is constructed and seeds from it.
 */
#include "core/name_claims.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/manifest_files.h"
#include "core/manifest_reader.h"
#include "core/naming.h"
#include "core/testing/temp_dir.h"
#include "platform/fs/file.h"

namespace garvik::core {
namespace {

using Kind = NameClaims::Claim::Kind;

class NameClaimsTest : public testing::TempDirTest {
 protected:
  // Slot 0 is "<stem>.claim" and slot 1 "<stem>-1.claim". The name is hashed as given, so pass it
  // normalised: "./same.jpg" would lead to another path than "same.jpg".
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
  // The file must be there before B asks: with nothing at the name, A's claim would be void and B
  // would take it over.
  put("same.jpg", "A's image");
  for (const char* spelling : {"same.jpg", "./same.jpg", ".//same.jpg"}) {
    auto other = claims.claim(spelling, "B");
    EXPECT_EQ(other->kind, Kind::held) << spelling;
    EXPECT_EQ(other->holder, "A");
    EXPECT_TRUE(other->holder_in_job);
    // Getting own here also shows that B's refused call just before left A's claim as it was.
    EXPECT_EQ(claims.claim(spelling, "A")->kind, Kind::own) << spelling;
  }
  claims.release("same.jpg", "B");
  EXPECT_EQ(claims.claim("same.jpg", "B")->kind, Kind::held);

  // Another job's instance: the holder is of an earlier run, and the text says so.
  NameClaims later(dir_, {"C"});
  // This instance never saw A's claim being made, so the holder can only come from the folder; A
  // is not among its ids, hence holder_in_job is false.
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
  // "X\n" has one of the two lines a claim needs, so it is void even with the image there, and no
  // manifest names another holder. "X\nn.jpg\n" is whole, so there the presence of n.jpg alone
  // decides between held and taken.
  const Case cases[] = {
      {"cut short by a crash", "X\n", true, Kind::taken},
      {"empty", "", true, Kind::taken},
      {"another's, with nothing at the name", "X\nn.jpg\n", false, Kind::taken},
      {"another's, with its file there", "X\nn.jpg\n", true, Kind::held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Wipes the claim and image of the case before, which would otherwise decide this one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    put(claim_file("n.jpg").lexically_relative(dir_), c.content);
    if (c.file_there) put("n.jpg", "image");
    NameClaims claims(dir_, {});  // a job of its own for each folder
    EXPECT_EQ(claims.claim("n.jpg", "Y")->kind, c.expected);
    // A refusal must leave the holder's bytes untouched, while a takeover must rewrite the same
    // slot.
    EXPECT_EQ(read(claim_file("n.jpg")), c.expected == Kind::held ? c.content : "Y\nn.jpg\n");
  }

  // A claim of another name in the hash's file: the name's own claim goes to the next slot.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  // The claim is whole but for other.jpg, so it is passed over, not taken over, although no
  // other.jpg exists.
  put(claim_file("n.jpg").lexically_relative(dir_), "X\nother.jpg\n");
  NameClaims claims(dir_, {});
  EXPECT_EQ(claims.claim("n.jpg", "Y")->kind, Kind::taken);
  EXPECT_EQ(read(claim_file("n.jpg", 1)), "Y\nn.jpg\n");
  // The lookup has to walk past slot 0 again to find Y's claim in slot 1; stopping early would
  // lose it.
  EXPECT_EQ(claims.claim("n.jpg", "Y")->kind, Kind::own);
}

TEST_F(NameClaimsTest, AFolderWrittenBeforeClaimsIsSeededOnceFromItsManifest) {
  const std::string header =
      "provider,source_id,captured_at,image_type,sequence_id,metadata_path,schemaVersion,panoid,status,stage,"
      "failure_stage,failure_category,lat,lon,year,month,heading,width,height,zoom,filename,depthMapStatus,"
      "depthMapPath,depthMapWidth,depthMapHeight,depthMapError,error\n";
  // Rows are written as raw text so that odd spellings and a broken line can be put in the
  // manifest.
  auto row = [](const char* id, const char* status, const char* file) {
    return std::string("google,") + id + ",,panorama,,,1," + id + "," + status + ",done,,,1,2,2021,05,90,8,8,1," +
           file + ",disabled,,,,,\n";
  };
  // same.jpg goes to B, whose row is newer than A's "./same.jpg"; gone.jpg has no file and gets no
  // claim. D keeps d.jpg because failed rows, even the newest, do not count. The unclosed quote
  // must not swallow the row after it, or e.jpg would stay with E instead of going to F.
  put("download_manifest.csv", header + row("A", "success", "./same.jpg") + row("B", "exists", "same.jpg") +
                                   row("C", "success", "gone.jpg") + row("D", "failed", "d.jpg") +
                                   row("E", "success", "e.jpg") + "google,\"open\n" + row("F", "exists", "e.jpg") +
                                   row("D", "success", "d.jpg") + row("D", "failed", "d.jpg"));
  put("same.jpg", "B's image");
  put("d.jpg", "image");
  put("e.jpg", "F's image");
  NameClaims claims(dir_, {});
  claims.seed_from_manifest();
  // The newest row of a name holds it.
  EXPECT_EQ(claims.claim("same.jpg", "A")->holder, "B");
  EXPECT_EQ(claims.claim("gone.jpg", "E")->kind, Kind::taken);
  EXPECT_EQ(claims.claim("d.jpg", "E")->holder, "D");
  EXPECT_EQ(claims.claim("e.jpg", "E")->holder, "F");

  // Seeding runs once; after it a claim lost while its file is there is made again for the manifest's holder.
  NameClaims next_job(dir_, {});
  std::filesystem::remove(claim_file("same.jpg"));
  next_job.seed_from_manifest();
  // The file and its manifest row are both still there, so a second seeding would have made the
  // claim again.
  EXPECT_FALSE(std::filesystem::exists(claim_file("same.jpg")));
  // The claim call itself looks up the manifest: it writes the lost claim for B and refuses A, who
  // asked.
  EXPECT_EQ(next_job.claim("same.jpg", "A")->holder, "B");
  EXPECT_EQ(read(claim_file("same.jpg")), "B\nsame.jpg\n");
  EXPECT_EQ(next_job.claim("same.jpg", "B")->kind, Kind::own);
  std::filesystem::remove(claim_file("e.jpg"));
  EXPECT_EQ(next_job.claim("e.jpg", "E")->holder, "F");
}


// One job of a shared scenario, played through the claims as a local job makes them: its panoramas are the ones the
// steps name, and at its end the manifest gets a row for each.
class ScenarioJob {
 public:
  ScenarioJob(const std::filesystem::path& dir, const nlohmann::json& steps) : dir_(dir) {
    for (const auto& step : steps) {
      // A panorama may be placed in several steps but gets one manifest row, so its id is kept
      // once, in order of first placing.
      if (step[0] == "place" && std::find(ids_.begin(), ids_.end(), step[1]) == ids_.end()) ids_.push_back(step[1]);
    }
    // Must follow the loop, as NameClaims is given the job's ids when it is constructed.
    start();
  }

  // A restarted job (a resume) claims the images it finds placed for its panoramas before it fetches the rest.
  void restart() {
    // The new instance has forgotten whom this job claimed names for; names_ and placed_ survive
    // and stand for what a resumed job finds in the folder.
    start();
    for (const auto& [panoid, name] : names_) {
      // Claiming again tells the new instance who holds the name, so a claim file lost later can
      // still be made again for the same panorama.
      if (placed_.contains(panoid)) (void)claims_->claim(name, panoid);
    }
  }

  // "placed", or "held by <panoid>".
  std::string place(const std::string& panoid, const std::string& name) {
    auto claim = claims_->claim(name, panoid);
    // The message is returned in place of an outcome, so the caller's comparison with the table
    // fails and shows it.
    if (!claim) return claim.error().message();
    names_[panoid] = name;
    if (claim->kind == NameClaims::Claim::Kind::held) {
      // A panorama placed earlier and now refused must end as failed, so its old success is
      // dropped.
      placed_.erase(panoid);
      return "held by " + claim->holder;
    }
    // Written only once the claim is granted, and also for own, where it replaces the panorama's
    // own image.
    EXPECT_TRUE(platform::fs::write_file(dir_ / name, image(panoid)));
    placed_.insert(panoid);
    return "placed";
  }

  // If A placed a.jpg and B was refused it, A gets a success row with a.jpg, and B a failed row
  // without a filename and an entry in the failed list.
  void end() {
    std::vector<ManifestRow> rows;
    std::vector<std::string> failed;
    for (const auto& id : ids_) {
      ManifestRow row;
      row.provider = "google";
      row.panoid = id;
      row.stage = "done";
      row.status = placed_.contains(id) ? "success" : "failed";
      if (placed_.contains(id)) row.filename = names_[id];
      if (!placed_.contains(id)) failed.push_back(id);
      rows.push_back(std::move(row));
    }
    EXPECT_TRUE(write_manifests(dir_, rows, failed).write_failures.empty());
  }

  // The check after each scenario reads the panoid back by cutting off the nine characters of
  // "image of ", so the two must change together.
  static std::string image(std::string_view panoid) { return "image of " + std::string(panoid); }

 private:
  void start() {
    claims_ = std::make_unique<NameClaims>(dir_, ids_);
    // Seeding comes before any claim of the job, so that names recorded by earlier runs are
    // already held when it asks for them.
    claims_->seed_from_manifest();
  }

  std::filesystem::path dir_;
  std::vector<std::string> ids_;
  // The name each panorama last asked for, set even when refused; end() uses it only for those in
  // placed_.
  std::map<std::string, std::string> names_;
  std::unordered_set<std::string> placed_;
  std::unique_ptr<NameClaims> claims_;
};

// The controller plays the same table through its uploads: a scenario one side ends otherwise is that side's fault.
TEST_F(NameClaimsTest, EverySharedScenarioEndsWithTheNameHeldAsTheTableSays) {
  using nlohmann::json;
  const auto text = platform::fs::read_file(GARVIK_SHARED_FIXTURES "/name-holders.json");
  ASSERT_TRUE(text);
  const json fixture = json::parse(*text);
  for (const json& scenario : fixture.at("scenarios")) {
    SCOPED_TRACE(scenario.at("name").get<std::string>());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(claims_folder(dir_));
    // Absent parts default to empty objects, so a scenario without "before" starts from a bare
    // folder.
    const json before = scenario.value("before", json::object());
    if (before.contains("manifest")) put("download_manifest.csv", before.at("manifest").get<std::string>());
    const json files = before.value("files", json::object());
    const json claims = before.value("claims", json::object());
    for (const auto& [name, panoid] : files.items()) put(name, ScenarioJob::image(panoid.get<std::string>()));
    for (const auto& [name, claim] : claims.items()) {
      // The table gives the claim's raw text, so it can describe damaged claims as well as whole
      // ones.
      put(claim_file(name).lexically_relative(dir_), claim.get<std::string>());
    }
    // Marks the folder as seeded already, so that the manifest put above makes no claims when a
    // job starts.
    if (before.value("seeded", false)) put(claims_folder(dir_).lexically_relative(dir_) / ".seeded", "");

    for (const json& steps : scenario.at("jobs")) {
      ScenarioJob job(dir_, steps);
      for (const json& step : steps) {
        const std::string kind = step[0];
        if (kind == "place") {
          // A place step reads [kind, panoid, name, expected outcome], the outcome being "placed"
          // or "held by <panoid>".
          EXPECT_EQ(job.place(step[1], step[2]), step[3].get<std::string>()) << step[1] << " places " << step[2];
        } else if (kind == "lose") {
          std::filesystem::remove(claim_file(step[1].get<std::string>()));
        } else if (kind == "damage") {
          // Unlike "lose", the claim file stays but is empty, so the job meets a damaged claim
          // instead of none.
          put(claim_file(step[1].get<std::string>()).lexically_relative(dir_), "");
        } else if (kind == "removeFile") {
          std::filesystem::remove(dir_ / step[1].get<std::string>());
        } else if (kind == "restart") {
          job.restart();
        } else {
          // A retried item runs again in the same job, its claims in hand: nothing changes for them.
          EXPECT_EQ(kind, "retry");
        }
      }
      // Runs before the next job is constructed, whose claims may depend on these rows.
      job.end();
    }

    const std::string manifest = read("download_manifest.csv");
    // read gives "<missing>" for an absent file, which must not be parsed as manifest text.
    const auto recorded = manifest_holders(manifest == "<missing>" ? "" : manifest);
    for (const auto& [name, expected] : scenario.at("after").items()) {
      SCOPED_TRACE(name);
      auto claim_text = platform::fs::read_file(claim_file(name));
      // A missing claim and a damaged one both become null, so the table cannot tell them apart.
      const auto claim = claim_text ? parse_claim_text(*claim_text) : std::nullopt;
      EXPECT_EQ(claim ? json(claim->panoid) : json(), expected.at("claim")) << "claim";
      const std::string file = read(name);
      json file_holder;
      // "image of A" yields "A", a missing file stays null, and other content counts as someone
      // else's.
      if (file.starts_with("image of ")) file_holder = file.substr(9);
      else if (file != "<missing>") file_holder = "someone else";
      EXPECT_EQ(file_holder, expected.at("file")) << "file";
      // The holders are looked up by normalised name, whatever spelling the table uses.
      const auto row = recorded.find(normalize_relative_path(name));
      EXPECT_EQ(row == recorded.end() ? json() : json(row->second), expected.at("row")) << "row";
    }
  }
}

}  // namespace
}  // namespace garvik::core
