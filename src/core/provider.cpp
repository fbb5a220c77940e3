/*
 * Hands out a fixed list of ids one at a time under a lock, and passes a head start's result from
 * the thread that finishes it to the one that takes it.
 */
#include "core/provider.h"

#include <mutex>

namespace garvik::core {

namespace {

class VectorStream final : public ItemStream {
 public:
  explicit VectorStream(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  std::optional<DownloadItem> next() override {
    std::lock_guard lock(mutex_);
    if (next_ >= ids_.size()) return std::nullopt;
    return DownloadItem{std::move(ids_[next_++]), std::nullopt};
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ids_;
  std::size_t next_ = 0;
};

}  // namespace

void ItemHeadStart::finish(std::any result) {
  std::lock_guard lock(mutex_);
  result_ = std::move(result);
  done_ = true;
  finished_.notify_all();
}

std::any ItemHeadStart::take() {
  std::unique_lock lock(mutex_);
  // The predicate lets a take that comes after finish return at once, and ignores spurious
  // wakeups.
  finished_.wait(lock, [&] { return done_; });
  return std::move(result_);
}

std::unique_ptr<ItemStream> id_stream(std::vector<std::string> ids) {
  return std::make_unique<VectorStream>(std::move(ids));
}

}  // namespace garvik::core
