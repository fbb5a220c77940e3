// Every kind of reply garvik reads from the controller service, taken from the real service through
// service::ControllerClient and read strictly into its view: each field the view names must be in the reply, of its
// kind, so a field the service drops or renames fails here instead of showing as a blank in a console table. The
// client's own (tolerant) view of each reply must say the same.

#include <set>
#include <string>
#include <vector>

#include "platform/json/record.h"
#include "platform/json/tolerant.h"
#include "protocol/controller_views.h"
#include "protocol/run_states.h"
#include "service/service_client.h"
#include "tests/e2e/controller_service.h"
#include "tests/support/fake_streetview.h"

namespace {

using namespace garvik::e2e;
using namespace std::chrono_literals;
namespace json = garvik::platform::json;
namespace protocol = garvik::protocol;
namespace service = garvik::service;

template <class T>
struct ListOf : std::false_type {};
template <class T>
struct ListOf<std::vector<T>> : std::true_type {
  using element = T;
};
template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

// The fields of `T` missing from `value`, as dotted paths ("jobs[].progress.total"); `may_be_absent` names the
// paths a reply leaves out by rule in the state the test put the service in.
template <class T>
void collect_missing(const json::Value& value, const std::string& path, const std::set<std::string>& may_be_absent,
                     std::vector<std::string>& missing) {
  json::for_each_field<T>([&](const auto& field) {
    using Member = typename Unwrapped<typename std::remove_cvref_t<decltype(field)>::member_type>::type;
    const std::string at = path.empty() ? std::string(field.key) : path + "." + std::string(field.key);
    const auto found = value.find(std::string(field.key));
    if (found == value.end()) {
      if (!may_be_absent.contains(at)) missing.push_back(at);
      return;
    }
    if constexpr (json::IsRecord<Member>) {
      if (found->is_object()) collect_missing<Member>(*found, at, may_be_absent, missing);
    } else if constexpr (ListOf<Member>::value) {
      if constexpr (json::IsRecord<typename ListOf<Member>::element>) {
        for (const auto& element : *found) {
          collect_missing<typename ListOf<Member>::element>(element, at + "[]", may_be_absent, missing);
        }
      }
    }
  });
}

// The reply read strictly into its view, or a test failure naming what is missing or of another kind. It must
// also be what the client handed out as the view.
template <class V>
V strict(const service::ControllerReply<V>& reply, const std::set<std::string>& may_be_absent = {}) {
  std::vector<std::string> missing;
  collect_missing<V>(reply.value(), "", may_be_absent, missing);
  EXPECT_TRUE(missing.empty()) << json::Record<V>::name << " lacks " << ::testing::PrintToString(missing) << " in "
                               << reply.value().dump();
  auto read = json::read<V>(reply.value());
  EXPECT_TRUE(read) << json::Record<V>::name << ": " << (read ? "" : read.error().message());
  if (!read) return V{};
  EXPECT_EQ(json::to_value(*read), json::to_value(reply.view())) << json::Record<V>::name;
  return *read;
}

template <class V>
const service::ControllerReply<V>& ok(const service::ControllerClient::Reply<V>& reply) {
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message());
  if (!reply) throw std::runtime_error("no reply");
  return *reply;
}

constexpr service::FailureTexts texts = service::write_call_texts("Service is unavailable: {}");

class ControllerReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("garvik-controller-replies-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    streetview_ = garvik::testing::FakeStreetView::start();
    controller_ = std::make_unique<Controller>(
        dir_ / "controller", std::vector<std::string>{
                                 "GARVIK_AREA_LOOKUP_URL_TEMPLATE=" + streetview_->lookup_url_template(),
                                 "GARVIK_PHOTO_META_URL_TEMPLATE=" + streetview_->metadata_url_template()});
    auto client = service::ControllerClient::over(service::service_http_client(), controller_->url(),
                                                  {.pairing_code = controller_pairing_code, .node_token = {}});
    ASSERT_TRUE(client);
    client_ = std::make_unique<service::ControllerClient>(std::move(*client));
  }
  void TearDown() override {
    controller_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<garvik::testing::FakeStreetView> streetview_;
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<service::ControllerClient> client_;
};

TEST_F(ControllerReplies, VersionWorkersAndDistributedJobs) {
  const auto version = client_->version_view();
  ASSERT_TRUE(version);
  auto raw_version = client_->version();
  ASSERT_TRUE(raw_version);
  strict(service::ControllerReply<protocol::ControllerVersionView>(json::Value::parse(raw_version->text())));
  EXPECT_EQ(version->distributed.value_or(protocol::DistributedStatusView{}).protocol_version, "p3.2");

  protocol::RegisterRequest request;
  request.pairing_code = controller_pairing_code;
  request.name = "replies";
  request.capacity.max_workers = 2;
  auto registered = client_->register_worker(request, "register", "refused");
  ASSERT_TRUE(registered) << registered.error().message();

  const auto workers = strict(ok(client_->distributed_workers(texts)));
  ASSERT_EQ(workers.workers.value_or(std::vector<protocol::DistributedWorker>{}).size(), 1u);
  const protocol::DistributedWorker& worker = workers.workers->front();
  EXPECT_EQ(worker.node_id, registered->node_id);
  EXPECT_EQ(worker.state, "idle");
  EXPECT_EQ(worker.protocol_version, "p3.2");
  EXPECT_EQ(worker.capacity.value_or(protocol::WorkerCapacityView{}).max_workers, 2u);

  const auto paused = strict(ok(client_->set_worker_paused(worker.node_id, true, texts)));
  ASSERT_TRUE(paused.worker);
  EXPECT_EQ(paused.worker->state, "paused");
  EXPECT_EQ(strict(ok(client_->set_worker_paused(worker.node_id, false, texts))).worker->state, "idle");

  const json::Value body = {
      {"options", {{"storageMode", "upload-back"}, {"outputDir", (dir_ / "out").string()}, {"overwrite", false},
                   {"name", "replies"}, {"startToken", "replies-token_1"}}},
      {"panoids", {"PanoAAAAAAAAAAAAAAAAAA", "PanoBBBBBBBBBBBBBBBBBB"}},
      {"payload", {{"outputMode", "upload-back"}}},
  };
  // Counts of tasks without imagery appear once a task has failed; none has. A job waits for its folder only while it
  // cannot be reached or written.
  const std::set<std::string> fresh = {"progress.noStreetview", "progress.noMetadata", "waiting"};
  const auto created = strict(ok(client_->create_distributed_job(body, texts)), fresh);
  EXPECT_EQ(created.state, "queued");
  EXPECT_EQ(created.progress.value_or(protocol::ControllerJobProgress{}).total, 2u);
  EXPECT_EQ(created.options.value_or(protocol::DistributedJobOptionsView{}).output_dir, (dir_ / "out").string());
  EXPECT_EQ(created.options.value_or(protocol::DistributedJobOptionsView{}).start_token, "replies-token_1");
  EXPECT_TRUE(created.server_time_millis);

  EXPECT_EQ(strict(ok(client_->distributed_job(created.job_id, texts)), fresh).job_id, created.job_id);
  std::set<std::string> listed;
  for (const auto& path : fresh) listed.insert("jobs[]." + path);
  const auto jobs = strict(ok(client_->distributed_jobs(10, texts)), listed);
  ASSERT_EQ(jobs.jobs.value_or(std::vector<protocol::DistributedJob>{}).size(), 1u);
  const auto cancelled = strict(ok(client_->cancel_distributed_job(created.job_id, texts)), fresh);
  EXPECT_EQ(cancelled.state, "cancelled");
  EXPECT_EQ(cancelled.progress.value_or(protocol::ControllerJobProgress{}).cancelled, 2u);
}

TEST_F(ControllerReplies, AreaJobsAndTheirResult) {
  protocol::AreaMetadataRequest request;
  request.bounds_coordinates = {{-33.86, 151.20}, {-33.87, 151.21}, {-33.88, 151.20}};
  request.crawling_distance_meters = 1000;
  const auto started = strict(ok(client_->start_area_job(request, texts)));
  EXPECT_FALSE(started.job_id.empty());

  protocol::AreaMetadataJob job;
  ASSERT_TRUE(await(
      [&] {
        job = ok(client_->area_job(started.job_id, texts)).view();
        return protocol::is_finished_controller_job_state(job.state);
      },
      20s))
      << job.state;
  const auto finished = strict(ok(client_->area_job(started.job_id, texts)));
  EXPECT_TRUE(finished.state == "completed" || finished.state == "completed_with_errors") << finished.state;
  EXPECT_GT(finished.progress.value_or(protocol::AreaMetadataJobProgress{}).checked_locations.value_or(0), 0u);

  const auto counts = strict(ok(client_->area_result(started.job_id, false, texts)));
  EXPECT_EQ(counts.checked_locations, finished.progress->checked_locations);
  EXPECT_GT(counts.success_results.value_or(0), 0u);
  EXPECT_EQ(counts.unique_pano_ids, finished.progress->unique_pano_ids);

  // Dense enough (thousands of lookups) that the cancel finds it still running, however busy the machine.
  request.crawling_distance_meters = 20;
  const auto second = strict(ok(client_->start_area_job(request, texts)));
  const auto listed = strict(ok(client_->area_jobs(texts)));
  EXPECT_EQ(listed.jobs.value_or(std::vector<protocol::AreaMetadataJob>{}).size(), 2u);
  EXPECT_EQ(strict(ok(client_->cancel_area_job(second.job_id, texts))).state, "cancelled");
  EXPECT_EQ(strict(ok(client_->resume_area_job(second.job_id, texts))).job_id, second.job_id);
}

}  // namespace
